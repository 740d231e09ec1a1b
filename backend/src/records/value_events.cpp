// Feeds an already parsed value to the reader as the events the parser gives
// for its text, so a command's arguments are read by the same rules as
// records.

#include <vector>

#include "records/record_reader.h"

namespace vorlen::records {

namespace {

// Over a value in member order (ordered_json) or in sorted order (json).
template <class Json>
class ValueWalker {
 public:
  explicit ValueWalker(Reader& reader) : reader_(reader) {}

  // Walks the containers on a stack of its own, so that deep nesting reaches
  // the reader's limit rather than the end of the thread's stack.
  bool walk(const Json& root) {
    if (!open(root)) return false;
    while (!stack_.empty()) {
      Open& top = stack_.back();
      if (top.next == top.container->end()) {
        const bool object = top.container->is_object();
        stack_.pop_back();
        if (!emit(Event{.type = object ? Event::Type::end_object : Event::Type::end_array}))
          return false;
        continue;
      }
      const auto at = top.next++;
      if (top.container->is_object()) {
        std::string key = at.key();
        if (!emit(Event{.type = Event::Type::key, .text = &key})) return false;
      }
      if (!open(*at)) return false;  // may move `top`
    }
    return true;
  }

 private:
  struct Open {
    const Json* container;
    typename Json::const_iterator next;
  };

  // Emits the value's first event; a container is then walked from the stack.
  bool open(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        if (!emit(Event{.type = Event::Type::start_object})) return false;
        stack_.push_back(Open{&v, v.begin()});
        return true;
      case Json::value_t::array:
        if (!emit(Event{.type = Event::Type::start_array, .size = v.size()})) return false;
        stack_.push_back(Open{&v, v.begin()});
        return true;
      case Json::value_t::boolean:
        return emit(Event{.type = Event::Type::boolean, .boolean = v.template get<bool>()});
      case Json::value_t::number_unsigned:
        return emit(Event{.type = Event::Type::unsigned_integer,
                          .unsigned_integer = v.template get<std::uint64_t>()});
      case Json::value_t::number_integer: {
        // Parsed text holds every number without a minus sign as unsigned,
        // so a signed zero was written "-0", which the parser reads as a
        // floating-point number. A value built in code may hold any integer
        // as signed.
        const auto i = v.template get<std::int64_t>();
        if (i == 0) return emit(Event{.type = Event::Type::floating, .floating = -0.0});
        if (i > 0)
          return emit(Event{.type = Event::Type::unsigned_integer,
                            .unsigned_integer = static_cast<std::uint64_t>(i)});
        return emit(Event{.type = Event::Type::integer, .integer = i});
      }
      case Json::value_t::number_float:
        return emit(Event{.type = Event::Type::floating, .floating = v.template get<double>()});
      case Json::value_t::string: {
        std::string text = v.template get<std::string>();
        return emit(Event{.type = Event::Type::string, .text = &text});
      }
      default:  // null; binary and discarded values never come from text
        return emit(Event{.type = Event::Type::null});
    }
  }

  bool emit(const Event& e) { return reader_.on(e); }

  Reader& reader_;
  std::vector<Open> stack_;
};

template <class Json>
std::optional<std::string> read_walked(const Json& value, void* target, ReadFn read) {
  Reader reader({}, Origin::value);
  reader.expect(target, read);
  const bool walked = ValueWalker<Json>(reader).walk(value);
  return reader.finish(walked);
}

}  // namespace

std::optional<std::string> read_value_into(const nlohmann::ordered_json& value, void* target,
                                           ReadFn read) {
  return read_walked(value, target, read);
}

std::optional<std::string> read_value_into(const nlohmann::json& value, void* target, ReadFn read) {
  return read_walked(value, target, read);
}

}  // namespace vorlen::records
