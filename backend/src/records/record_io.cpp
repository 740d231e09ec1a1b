#include "records/record_io.h"

#include <iterator>
#include <limits>
#include <memory>

#include "records/json_values.h"

namespace vorlen::records {

namespace jv = json_values;

struct Event {
  enum class Type {
    null,
    boolean,
    integer,  // negative
    unsigned_integer,
    floating,
    string,
    start_object,
    key,
    end_object,
    start_array,
    end_array,
  };
  Type type = Type::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* text = nullptr;  // string and key
  std::size_t end = 0;          // bytes of the text consumed when this event's token ends

  [[nodiscard]] bool starts_container() const {
    return type == Type::start_object || type == Type::start_array;
  }
};

namespace {

enum class Step { open, closed, failed };

// Reads the events inside one container, its closing event included.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual Step inner(Reader& reader, const Event& event) = 0;
};

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // ---- used by the kinds ----
  bool fail(std::string message, std::size_t offset) {
    if (!error_) error_ = Error{std::move(message), offset};
    return false;
  }

  // What an "invalid type" or "invalid value" message says was found.
  static std::string found(const Event& e) {
    switch (e.type) {
      case Event::Type::null:
        return jv::found_null();
      case Event::Type::boolean:
        return jv::found_bool(e.boolean);
      case Event::Type::integer:
        return jv::found_integer(e.integer);
      case Event::Type::unsigned_integer:
        return jv::found_unsigned(e.unsigned_integer);
      case Event::Type::floating:
        return jv::found_float(e.floating);
      case Event::Type::string:
        return jv::found_string(*e.text);
      case Event::Type::start_array:
        return "sequence";
      case Event::Type::start_object:
        return "map";
      default:
        return "unexpected value";
    }
  }

  // A scalar is read whole before it is judged; a container is judged at its
  // opening bracket, before it is consumed.
  static std::size_t judged_at(const Event& e) { return e.starts_container() ? e.end - 1 : e.end; }

  bool invalid_type(const Event& e, std::string_view expected) {
    return fail(jv::invalid_type(found(e), expected), judged_at(e));
  }
  bool invalid_value(const Event& e, std::string_view expected) {
    return fail(jv::invalid_value(found(e), expected), judged_at(e));
  }

  // A counted container opens: records, lists, maps and free values nest at
  // most 127 levels; skipped values are not counted.
  bool enter(const Event& e) {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded", e.end);
    return true;
  }
  void leave() { --depth_; }

  void push(std::unique_ptr<Frame> frame) { frames_.push_back(std::move(frame)); }

  // The next event starts a value that `read` reads into `target`.
  void expect(void* target, ReadFn read) { pending_ = Pending{target, read}; }
  void skip_next();

  // Just past the first byte of the token after `offset` (over whitespace
  // and one comma): where an unexpected element is reported.
  [[nodiscard]] std::size_t next_token_position(std::size_t offset) const {
    offset = skip_whitespace(offset);
    if (offset < text_.size() && text_[offset] == ',') offset = skip_whitespace(offset + 1);
    return std::min(offset + 1, text_.size());
  }
  [[nodiscard]] std::size_t skip_whitespace(std::size_t offset) const {
    while (offset < text_.size() && is_whitespace(text_[offset])) ++offset;
    return offset;
  }
  [[nodiscard]] std::size_t previous_end() const { return previous_end_; }

  // ---- driven by the parser ----
  bool on(const Event& e) {
    bool ok = true;
    if (pending_) {
      Pending p = *pending_;
      pending_.reset();
      ok = p.read(*this, p.target, e);
    } else if (!frames_.empty()) {
      switch (frames_.back()->inner(*this, e)) {
        case Step::open:
          break;
        case Step::closed:
          frames_.pop_back();
          break;
        case Step::failed:
          ok = false;
          break;
      }
    } else {
      ok = fail("trailing characters", e.end);
    }
    previous_end_ = e.end;
    if (ok && frames_.empty() && !pending_) {
      done_ = true;
      root_end_ = e.end;
    }
    return ok;
  }

  void track_open(char c) { open_.push_back(c); }
  void track_close() {
    if (!open_.empty()) open_.pop_back();
  }

  void syntax_error(std::size_t position, const std::string& last_token, int id,
                    std::string_view what);

  // After the parser stopped: the message, if any, with its position.
  std::optional<std::string> finish(bool parsed) {
    if (!error_ && parsed && done_) {
      std::size_t rest = skip_whitespace(root_end_);
      if (rest == text_.size()) return std::nullopt;
      fail("trailing characters", rest + 1);
    }
    if (!error_) fail("EOF while parsing a value", text_.size());
    return error_->message + position_text(error_->offset);
  }

 private:
  static constexpr int kMaxDepth = 127;

  struct Pending {
    void* target;
    ReadFn read;
  };
  struct Error {
    std::string message;
    std::size_t offset;
  };

  // Line from 1; column = bytes of that line consumed when reading stopped.
  [[nodiscard]] std::string position_text(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    std::string_view before = text_.substr(0, offset);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i)
      if (text_[i] == '\n') ++line;
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
  }

  std::string_view text_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::optional<Pending> pending_;
  std::optional<Error> error_;
  std::vector<char> open_;  // every open bracket, skipped ones included
  int depth_ = 0;
  std::size_t previous_end_ = 0;
  std::size_t root_end_ = 0;
  bool done_ = false;
};

namespace {

// ---- frames --------------------------------------------------------------

// Skips a value of any depth; it is not counted against the nesting limit.
class SkipFrame : public Frame {
 public:
  Step inner(Reader&, const Event& e) override {
    if (e.starts_container()) {
      ++open_;
    } else if (e.type == Event::Type::end_object || e.type == Event::Type::end_array) {
      if (--open_ == 0) return Step::closed;
    }
    return Step::open;
  }

 private:
  int open_ = 1;
};

bool skip_value(Reader& r, void*, const Event& e) {
  if (e.starts_container()) r.push(std::make_unique<SkipFrame>());
  return true;
}

class RecordFrame : public Frame {
 public:
  RecordFrame(void* record, const RecordInfo& info, bool array)
      : record_(record), info_(info), array_(array), seen_(info.fields.size(), false) {}

  Step inner(Reader& r, const Event& e) override {
    return array_ ? inner_array(r, e) : inner_object(r, e);
  }

 private:
  Step inner_object(Reader& r, const Event& e) {
    if (e.type == Event::Type::key) {
      std::optional<std::size_t> index = find(*e.text);
      if (!index) {
        r.skip_next();
        return Step::open;
      }
      const FieldInfo& f = info_.fields[*index];
      // Raised on the second key, before its value.
      if (seen_[*index]) {
        r.fail("duplicate field `" + std::string(f.key) + "`", r.skip_whitespace(e.end));
        return Step::failed;
      }
      seen_[*index] = true;
      r.expect(record_, f.read);
      return Step::open;
    }
    // end_object: fields not met take their presence rule, in declaration order.
    for (std::size_t i = 0; i < info_.fields.size(); ++i) {
      if (!seen_[i] && info_.fields[i].presence == Presence::required) {
        r.fail("missing field `" + std::string(info_.fields[i].key) + "`", e.end);
        return Step::failed;
      }
    }
    r.leave();
    return Step::closed;
  }

  Step inner_array(Reader& r, const Event& e) {
    const std::size_t n = info_.fields.size();
    if (e.type == Event::Type::end_array) {
      // In the array form only a stated default fills a missing element.
      for (std::size_t i = next_; i < n; ++i) {
        if (info_.fields[i].presence != Presence::defaulted) {
          r.fail("invalid length " + std::to_string(i) + ", expected struct " +
                     std::string(info_.name) + " with " + std::to_string(n) + " elements",
                 e.end);
          return Step::failed;
        }
      }
      r.leave();
      return Step::closed;
    }
    if (next_ == n) {
      r.fail("trailing characters", r.next_token_position(r.previous_end()));
      return Step::failed;
    }
    return info_.fields[next_++].read(r, record_, e) ? Step::open : Step::failed;
  }

  // Keys and aliases compare byte for byte.
  [[nodiscard]] std::optional<std::size_t> find(const std::string& key) const {
    for (std::size_t i = 0; i < info_.fields.size(); ++i) {
      const FieldInfo& f = info_.fields[i];
      if (key == f.key || (!f.alias.empty() && key == f.alias)) return i;
    }
    return std::nullopt;
  }

  void* record_;
  const RecordInfo& info_;
  bool array_;
  std::vector<bool> seen_;
  std::size_t next_ = 0;
};

class ListFrame : public Frame {
 public:
  ListFrame(void* list, const ListInfo& info) : list_(list), info_(info) {}
  Step inner(Reader& r, const Event& e) override {
    if (e.type == Event::Type::end_array) {
      r.leave();
      return Step::closed;
    }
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
        if (!r.enter(e)) return Step::failed;
        open_.push_back(&add(e.type == Event::Type::start_object ? nlohmann::json::object()
                                                                 : nlohmann::json::array()));
        return Step::open;
      }
      case Event::Type::end_object:
      case Event::Type::end_array:
        r.leave();
        open_.pop_back();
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

  std::vector<nlohmann::json*> open_;
  std::string key_;
};

}  // namespace

void Reader::skip_next() { expect(nullptr, &skip_value); }

// ---- kinds ---------------------------------------------------------------

bool is_null(const Event& e) { return e.type == Event::Type::null; }

bool read_string(Reader& r, std::string& out, const Event& e) {
  if (e.type != Event::Type::string) return r.invalid_type(e, "a string");
  out = std::move(*e.text);
  return true;
}

bool read_u64(Reader& r, std::uint64_t& out, const Event& e) {
  if (e.type == Event::Type::unsigned_integer) {
    out = e.unsigned_integer;
    return true;
  }
  if (e.type == Event::Type::integer) return r.invalid_value(e, "u64");
  // A fraction, an exponent or more than 64 bits make a floating-point number.
  return r.invalid_type(e, "u64");
}

bool read_u32(Reader& r, std::uint32_t& out, const Event& e) {
  if (e.type == Event::Type::unsigned_integer) {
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
    if (!r.enter(e)) return false;
    out = e.type == Event::Type::start_object ? nlohmann::json::object() : nlohmann::json::array();
    r.push(std::make_unique<FreeValueFrame>(out));
    return true;
  }
  out = scalar_value(e);
  return true;
}

bool read_record(Reader& r, void* record, const RecordInfo& info, const Event& e) {
  if (!e.starts_container()) return r.invalid_type(e, "struct " + std::string(info.name));
  if (!r.enter(e)) return false;
  info.reset(record);
  r.push(std::make_unique<RecordFrame>(record, info, e.type == Event::Type::start_array));
  return true;
}

bool read_list(Reader& r, void* list, const ListInfo& info, const Event& e) {
  if (e.type != Event::Type::start_array) return r.invalid_type(e, "a sequence");
  if (!r.enter(e)) return false;
  r.push(std::make_unique<ListFrame>(list, info));
  return true;
}

bool read_map(Reader& r, void* map, const MapInfo& info, const Event& e) {
  if (e.type != Event::Type::start_object) return r.invalid_type(e, "a map");
  if (!r.enter(e)) return false;
  r.push(std::make_unique<MapFrame>(map, info));
  return true;
}

bool read_string_set(Reader& r, std::unordered_set<std::string>& out, const Event& e) {
  if (e.type != Event::Type::start_array) return r.invalid_type(e, "a sequence");
  if (!r.enter(e)) return false;
  out.clear();
  r.push(std::make_unique<StringSetFrame>(out));
  return true;
}

// ---- syntax errors ---------------------------------------------------------

// The parser's own words are mapped onto a fixed set of messages. The parser
// says in what it was ("while parsing array - ...") and what it met.
void Reader::syntax_error(std::size_t position, const std::string& last_token, int id,
                          std::string_view what) {
  std::size_t offset = std::min(position, text_.size());
  if (id == 406) {
    fail("number out of range", offset);
    return;
  }
  std::string_view context, detail = what;
  if (auto at = what.find("while parsing "); at != std::string_view::npos) {
    std::string_view rest = what.substr(at + 14);
    auto dash = rest.find(" - ");
    context = rest.substr(0, dash);
    detail = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 3);
  }
  auto has = [&](std::string_view s) { return detail.find(s) != std::string_view::npos; };
  const bool eof = has("unexpected end of input");
  const bool lexer = has("; last read: ");

  std::string message;
  const bool reads_string = context == "value" || context == "object key";
  if (lexer && reads_string && has("invalid string:")) {
    if (has("missing closing quote"))
      message = "EOF while parsing a string";
    else if (has("control character"))
      message = "control character (\\u0000-\\u001F) found while parsing a string";
    else if (has("surrogate"))
      message = "lone leading surrogate in hex escape";
    else if (has("ill-formed UTF-8"))
      message = "invalid unicode code point";
    else
      message = "invalid escape";
  } else if (context == "array") {
    message = eof ? "EOF while parsing a list" : "expected `,` or `]`";
  } else if (context == "object") {
    message = eof ? "EOF while parsing an object" : "expected `,` or `}`";
  } else if (context == "object separator") {
    message = eof ? "EOF while parsing an object" : "expected `:`";
  } else if (context == "object key") {
    // `{}` is accepted, so a closing brace here came after a comma.
    if (eof)
      message = "EOF while parsing an object";
    else if (has("unexpected '}'"))
      message = "trailing comma";
    else
      message = "key must be a string";
  } else if (eof) {
    message = "EOF while parsing a value";
  } else if (lexer && has("invalid number")) {
    message = "invalid number";
  } else if (lexer && has("invalid literal")) {
    // The parser's last-read text may begin with earlier tokens.
    std::size_t word = last_token.find_last_of(" \t\n\r:,[{");
    word = word == std::string::npos ? 0 : word + 1;
    char c = word < last_token.size() ? last_token[word] : '\0';
    message = (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
  } else if (has("unexpected ']'") && !open_.empty() && open_.back() == '[') {
    // `[]` is accepted, so a closing bracket where a value belongs followed a comma.
    message = "trailing comma";
  } else {
    message = "expected value";
  }
  fail(std::move(message), offset);
}

// ---- the parser's side ---------------------------------------------------

namespace {

// Walks the text for the parser and keeps how far it has read.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *cursor_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** cursor_;
};

class SaxHandler {
 public:
  using json = nlohmann::json;

  SaxHandler(Reader& reader, std::string_view text) : reader_(reader), text_(text) {
    cursor_ = text.data();
  }
  const char** cursor() { return &cursor_; }

  bool null() { return emit(Event{.type = Event::Type::null}); }
  bool boolean(bool v) { return emit(Event{.type = Event::Type::boolean, .boolean = v}); }
  bool number_integer(json::number_integer_t v) {
    // Only negative numbers arrive here, so 0 was written "-0": a float.
    if (v == 0) return number(Event{.type = Event::Type::floating, .floating = -0.0});
    return number(Event{.type = Event::Type::integer, .integer = v});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return number(Event{.type = Event::Type::unsigned_integer, .unsigned_integer = v});
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return number(Event{.type = Event::Type::floating, .floating = v});
  }
  bool string(json::string_t& v) { return emit(Event{.type = Event::Type::string, .text = &v}); }
  bool binary(json::binary_t&) { return emit(Event{.type = Event::Type::null}); }
  bool start_object(std::size_t) {
    reader_.track_open('{');
    return emit(Event{.type = Event::Type::start_object});
  }
  bool key(json::string_t& v) { return emit(Event{.type = Event::Type::key, .text = &v}); }
  bool end_object() {
    reader_.track_close();
    return emit(Event{.type = Event::Type::end_object});
  }
  bool start_array(std::size_t) {
    reader_.track_open('[');
    return emit(Event{.type = Event::Type::start_array});
  }
  bool end_array() {
    reader_.track_close();
    return emit(Event{.type = Event::Type::end_array});
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    reader_.syntax_error(position, last_token, ex.id, ex.what());
    return false;
  }

 private:
  [[nodiscard]] std::size_t consumed() const {
    return static_cast<std::size_t>(cursor_ - text_.data());
  }

  bool emit(Event e) {
    e.end = consumed();
    return reader_.on(e);
  }

  // The parser reads one byte past a number to see where it ends, except at
  // the end of the text.
  bool number(Event e) {
    std::size_t at = consumed();
    bool at_end = at == text_.size() && at > 0 && text_[at - 1] >= '0' && text_[at - 1] <= '9';
    e.end = at_end ? at : at - 1;
    return reader_.on(e);
  }

  Reader& reader_;
  std::string_view text_;
  const char* cursor_;
};

}  // namespace

std::optional<std::string> read_text_into(std::string_view text, void* target, ReadFn read) {
  Reader reader(text);
  // A byte-order mark is not whitespace.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    reader.fail("expected value", 1);
    return reader.finish(false);
  }
  reader.expect(target, read);
  SaxHandler handler(reader, text);
  const char* begin = text.data();
  CountingIterator first(begin, handler.cursor());
  CountingIterator last(begin + text.size(), handler.cursor());
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json,
                                       /*strict=*/false);
  } catch (const std::exception& ex) {
    reader.fail(ex.what(), text.size());
  }
  return reader.finish(parsed);
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorlen::records
