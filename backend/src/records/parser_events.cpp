// Feeds the text through the parser and turns its callbacks into events for
// the reader, each with the offset where its token ends, so that every
// message can say where reading stopped.

#include <iterator>

#include "records/record_reader.h"

namespace vorlen::records {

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

}  // namespace vorlen::records
