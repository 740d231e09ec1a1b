// Feeds the text through the parser and turns its callbacks into events for
// the reader, each with the offset where its token ends, so that every
// message can say where reading stopped.

#include <algorithm>
#include <iterator>
#include <map>

#include "records/parser_library.h"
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

  // `blanked`: numbers beyond double range that were written over with "0"
  // and blanks, by where they start and end.
  SaxHandler(Reader& reader, std::string_view text,
             const std::map<std::size_t, std::size_t>& blanked)
      : reader_(reader), text_(text), blanked_(blanked) {
    cursor_ = text.data();
  }
  const char** cursor() { return &cursor_; }

  bool null() { return emit(Event{.type = Event::Type::null}); }
  bool boolean(bool v) { return emit(Event{.type = Event::Type::boolean, .boolean = v}); }
  bool number_integer(json::number_integer_t v) {
    // Only negative numbers arrive here, so 0 was written "-0": a float.
    if (v == 0) return number(Event{.type = Event::Type::floating, .floating = -0.0}, true);
    return number(Event{.type = Event::Type::integer, .integer = v});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return number(Event{.type = Event::Type::unsigned_integer, .unsigned_integer = v}, v == 0);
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
                   const nlohmann::json::exception& ex) {
    // A skipped value only has to be well-formed: a number beyond double
    // range in it is read again without its digits (see read_text_into).
    if (is_number_out_of_range(ex) && reader_.skipping()) overflow_in_skipped_ = true;
    ParserStop stop{.id = ex.id,
                    .what = ex.what(),
                    .last_token = last_token,
                    .past_end = position > text_.size(),
                    .innermost_open = reader_.innermost_open(),
                    .last_byte = last_byte_before(position)};
    reader_.fail(parser_message(stop), std::min(position, text_.size()));
    return false;
  }

  [[nodiscard]] bool overflow_in_skipped() const { return overflow_in_skipped_; }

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
  // `zero_integer`: the number was written "0" or "-0". The parser ends such a
  // number before a digit and starts another one there, so "01" could pass
  // for two numbers; it is no JSON number at all.
  bool number(Event e, bool zero_integer = false) {
    std::size_t at = consumed();
    bool at_end = at == text_.size() && at > 0 && is_digit(text_[at - 1]);
    if (zero_integer && at_end)
      at_end = text_[at - 1] == '0' && (at == 1 || !is_digit(text_[at - 2]));
    e.end = at_end ? at : at - 1;
    if (zero_integer && e.end < text_.size() && is_digit(text_[e.end]))
      return reader_.fail("invalid number", e.end + 1);
    if (auto it = blanked_.find(e.end - 1); it != blanked_.end() && !reader_.skipping())
      return reader_.fail("number out of range", it->second);
    return reader_.on(e);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  [[nodiscard]] char last_byte_before(std::size_t position) const {
    std::size_t at = std::min(position, text_.size());
    while (at > 0 && is_whitespace(text_[at - 1])) --at;
    return at > 0 ? text_[at - 1] : '\0';
  }

  Reader& reader_;
  std::string_view text_;
  const std::map<std::size_t, std::size_t>& blanked_;
  const char* cursor_;
  bool overflow_in_skipped_ = false;
};

struct Pass {
  std::optional<std::string> error;
  bool overflow_in_skipped = false;
};

Pass read_once(std::string_view text, void* target, ReadFn read,
               const std::map<std::size_t, std::size_t>& blanked) {
  Reader reader(text);
  // A byte-order mark is not whitespace.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    reader.fail("expected value", 1);
    return {reader.finish(false)};
  }
  reader.expect(target, read);
  SaxHandler handler(reader, text, blanked);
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
  return {reader.finish(parsed), handler.overflow_in_skipped()};
}

}  // namespace

std::optional<std::string> read_text_into(std::string_view text, void* target, ReadFn read) {
  static const std::map<std::size_t, std::size_t> none;
  Pass pass = read_once(text, target, read, none);
  if (!pass.error || !pass.overflow_in_skipped) return pass.error;
  // Rare: read once more with such numbers blanked. Those that are not
  // skipped are still refused, where they stand.
  std::string copy(text);
  const auto blanked = blank_overflowing_numbers(copy);
  return read_once(copy, target, read, blanked).error;
}

}  // namespace vorlen::records
