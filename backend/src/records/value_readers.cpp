// Readers per kind of value: strings, enum names, numbers, booleans, lists,
// maps, sets and free values. Records are read by the table-driven reader.

#include <limits>
#include <memory>

#include "records/record_reader.h"

namespace vorlen::records {

namespace {

// Sees either the end of the array or the first event of an element; an element that is itself a
// container opens a frame of its own for the rest of its events.
class ListFrame : public Frame {
 public:
  ListFrame(void* list, const ListInfo& info) : list_(list), info_(info) {}
  Step inner(Reader& r, const Event& e) override {
    if (e.type == Event::Type::end_array) {
      r.leave();
      return Step::closed;
    }
    // Appended before it is read, so the element is filled in its place in the list; a failed read
    // leaves it there.
    void* element = info_.append(list_);
    return info_.read_element(r, element, e) ? Step::open : Step::failed;
  }

 private:
  void* list_;
  const ListInfo& info_;
};

class StringSetFrame : public Frame {
 public:
  explicit StringSetFrame(std::unordered_set<std::string>& set) : set_(set) {}
  Step inner(Reader& r, const Event& e) override {
    if (e.type == Event::Type::end_array) {
      r.leave();
      return Step::closed;
    }
    std::string element;
    if (!read_string(r, element, e)) return Step::failed;
    // A repeated string is no error: the insert ignores it, so a list of "a", "a" gives one
    // element.
    set_.insert(std::move(element));
    return Step::open;
  }

 private:
  std::unordered_set<std::string>& set_;
};

class MapFrame : public Frame {
 public:
  MapFrame(void* map, const MapInfo& info) : map_(map), info_(info) {}
  Step inner(Reader& r, const Event& e) override {
    if (e.type == Event::Type::key) {
      // Only the key is handled here: the value goes to the reader expected for its slot, so the
      // next event in this frame is another key or the end of the object.
      r.expect(info_.slot(map_, std::move(*e.text)), info_.read_value);
      return Step::open;
    }
    r.leave();  // end_object
    return Step::closed;
  }

 private:
  void* map_;
  const MapInfo& info_;
};

// Moves the text out of a string event, so that event must not be read again. Null takes the
// default branch.
nlohmann::json scalar_value(const Event& e) {
  switch (e.type) {
    case Event::Type::boolean:
      return e.boolean;
    case Event::Type::integer:
      return e.integer;
    case Event::Type::unsigned_integer:
      return e.unsigned_integer;
    case Event::Type::floating:
      return e.floating;
    case Event::Type::string:
      return std::move(*e.text);
    default:
      return nullptr;
  }
}

// Builds a free value; every container in it counts against the nesting limit.
class FreeValueFrame : public Frame {
 public:
  explicit FreeValueFrame(nlohmann::json& root) { open_.push_back(&root); }

  Step inner(Reader& r, const Event& e) override {
    switch (e.type) {
      case Event::Type::key:
        key_ = std::move(*e.text);
        return Step::open;
      case Event::Type::start_object:
      case Event::Type::start_array: {
        // Entered before it is added, so a container past the nesting limit fails without joining
        // the value.
        if (!r.enter(e)) return Step::failed;
        open_.push_back(&add(e.type == Event::Type::start_object ? nlohmann::json::object()
                                                                 : nlohmann::json::array()));
        return Step::open;
      }
      case Event::Type::end_object:
      case Event::Type::end_array:
        r.leave();
        open_.pop_back();
        // The root's own end empties the stack: for [[1]] it holds 1, 2, 1, then 0 entries, and
        // only the last closes the frame.
        return open_.empty() ? Step::closed : Step::open;
      default:
        add(scalar_value(e));
        return Step::open;
    }
  }

 private:
  nlohmann::json& add(nlohmann::json value) {
    nlohmann::json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    nlohmann::json& slot = parent[key_];  // a repeated key keeps its later value
    slot = std::move(value);
    return slot;
  }

  // Containers not yet ended, outermost first. The pointers stay good because only the innermost
  // container grows, and everything inside it has already ended.
  std::vector<nlohmann::json*> open_;
  // One key is enough: add() uses it when the value starts, before a nested object's first key
  // replaces it.
  std::string key_;
};

}  // namespace

// ---- kinds ---------------------------------------------------------------

bool is_null(const Event& e) { return e.type == Event::Type::null; }
bool is_string(const Event& e) { return e.type == Event::Type::string; }
bool is_unsigned(const Event& e) { return e.type == Event::Type::unsigned_integer; }
bool is_object(const Event& e) { return e.type == Event::Type::start_object; }

bool read_string(Reader& r, std::string& out, const Event& e) {
  if (e.type != Event::Type::string) return r.invalid_type(e, "a string");
  out = std::move(*e.text);
  return true;
}

// Matches the whole text, case included, and gives its position in names; index is left alone on
// failure.
bool read_name(Reader& r, std::size_t& index, std::span<const std::string_view> names,
               const Event& e) {
  if (e.type != Event::Type::string) return r.invalid_type(e, "a string");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*e.text == names[i]) {
      index = i;
      return true;
    }
  }
  std::string message = "unknown variant `" + *e.text + "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message += '`';
    message += names[i];
    message += '`';
  }
  return r.fail(std::move(message), Reader::judged_at(e));
}

bool read_u64(Reader& r, std::uint64_t& out, const Event& e) {
  if (e.type == Event::Type::unsigned_integer) {
    out = e.unsigned_integer;
    return true;
  }
  // A negative number is of the right kind but out of range, so -1 is an invalid value while 1.5
  // is an invalid type.
  if (e.type == Event::Type::integer) return r.invalid_value(e, "u64");
  // A fraction, an exponent or more than 64 bits make a floating-point number.
  return r.invalid_type(e, "u64");
}

bool read_u32(Reader& r, std::uint32_t& out, const Event& e) {
  if (e.type == Event::Type::unsigned_integer) {
    // 4294967295 still fits; 4294967296 is refused here, since the cast below would turn it into
    // 0.
    if (e.unsigned_integer > std::numeric_limits<std::uint32_t>::max())
      return r.invalid_value(e, "u32");
    out = static_cast<std::uint32_t>(e.unsigned_integer);
    return true;
  }
  if (e.type == Event::Type::integer) return r.invalid_value(e, "u32");
  return r.invalid_type(e, "u32");
}

bool read_bool(Reader& r, bool& out, const Event& e) {
  if (e.type != Event::Type::boolean) return r.invalid_type(e, "a boolean");
  out = e.boolean;
  return true;
}

// Takes integers too; beyond 2^53 the cast may round, so 9007199254740993 is stored as
// 9007199254740992.
bool read_f64(Reader& r, double& out, const Event& e) {
  switch (e.type) {
    case Event::Type::floating:
      out = e.floating;
      return true;
    case Event::Type::integer:
      out = static_cast<double>(e.integer);
      return true;
    case Event::Type::unsigned_integer:
      out = static_cast<double>(e.unsigned_integer);
      return true;
    default:
      return r.invalid_type(e, "f64");
  }
}

bool read_free_value(Reader& r, nlohmann::json& out, const Event& e) {
  if (e.type == Event::Type::start_object || e.type == Event::Type::start_array) {
    // The empty container must be in place first: add() looks at the parent to tell arrays from
    // objects. The frame points at out, which must outlive it.
    out = e.type == Event::Type::start_object ? nlohmann::json::object() : nlohmann::json::array();
    return r.open(e, std::make_unique<FreeValueFrame>(out));
  }
  out = scalar_value(e);
  return true;
}

// True means only that the array has begun; its elements are read later, as their events reach the
// frame.
bool read_list(Reader& r, void* list, const ListInfo& info, const Event& e) {
  if (e.type != Event::Type::start_array) return r.invalid_type(e, "a sequence");
  return r.open(e, std::make_unique<ListFrame>(list, info));
}

bool read_map(Reader& r, void* map, const MapInfo& info, const Event& e) {
  if (e.type != Event::Type::start_object) return r.invalid_type(e, "a map");
  return r.open(e, std::make_unique<MapFrame>(map, info));
}

bool read_string_set(Reader& r, std::unordered_set<std::string>& out, const Event& e) {
  if (e.type != Event::Type::start_array) return r.invalid_type(e, "a sequence");
  // A set that already holds strings is replaced, not added to.
  out.clear();
  return r.open(e, std::make_unique<StringSetFrame>(out));
}

}  // namespace vorlen::records
