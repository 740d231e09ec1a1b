#include "records/parser_library.h"

#include <algorithm>
#include <cmath>

namespace vorlen::records {
namespace {

// The texts and the lexer below were checked against these versions of the
// library only (the record and dispatch tests pin every message). Another
// version stops the build here: run those tests against it, then widen the
// range.
constexpr int version_number(int major, int minor, int patch) {
  return major * 10000 + minor * 100 + patch;
}
constexpr int kJsonVersion = version_number(
    NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
static_assert(kJsonVersion >= version_number(3, 11, 2) && kJsonVersion <= version_number(3, 11, 2),
              "nlohmann/json outside 3.11.2 to 3.11.2: check the parser messages against it");

// The parser's id for a number beyond double range.
constexpr int kNumberOutOfRange = 406;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether `text` ends with two \u escapes: a leading surrogate was followed by
// a second escape (that is no trailing one), not by something else.
bool ends_with_two_escapes(std::string_view text) {
  if (text.size() < 12) return false;
  std::string_view tail = text.substr(text.size() - 12);
  for (std::size_t at : {0u, 6u}) {
    if (tail[at] != '\\' || tail[at + 1] != 'u') return false;
    for (std::size_t i = at + 2; i < at + 6; ++i)
      if (!is_hex(tail[i])) return false;
  }
  return true;
}

std::string string_message(const ParserStop& stop, std::string_view detail) {
  auto has = [&](std::string_view s) { return detail.find(s) != std::string_view::npos; };
  if (has("missing closing quote") || stop.past_end) return "EOF while parsing a string";
  if (has("control character"))
    return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("must be followed by U+DC00"))
    return ends_with_two_escapes(stop.last_token) ? "lone leading surrogate in hex escape"
                                                  : "unexpected end of hex escape";
  if (has("surrogate")) return "lone leading surrogate in hex escape";
  if (has("ill-formed UTF-8")) return "invalid unicode code point";
  return "invalid escape";
}

// A literal the parser could not read: true, false and null misspelt are
// "expected ident", anything else is no value at all.
std::string literal_message(const ParserStop& stop) {
  if (stop.past_end) return "EOF while parsing a value";
  // The last byte read is the one that broke the literal; the parser's
  // last-read text may begin with earlier tokens.
  std::string_view read = stop.last_token;
  if (!read.empty()) read.remove_suffix(1);
  std::size_t word = read.find_last_of(" \t\n\r:,[{");
  word = word == std::string_view::npos ? 0 : word + 1;
  const char c = word < read.size() ? read[word] : '\0';
  return (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
}

}  // namespace

// The parser says in what it was ("while parsing array - ...") and what it met.
std::string parser_message(const ParserStop& stop) {
  if (stop.id == kNumberOutOfRange) return "number out of range";
  std::string_view context, detail = stop.what;
  if (auto at = stop.what.find("while parsing "); at != std::string_view::npos) {
    std::string_view rest = stop.what.substr(at + 14);
    auto dash = rest.find(" - ");
    context = rest.substr(0, dash);
    detail = dash == std::string_view::npos ? std::string_view{} : rest.substr(dash + 3);
  }
  auto has = [&](std::string_view s) { return detail.find(s) != std::string_view::npos; };
  const bool eof = has("unexpected end of input");
  const bool lexer = has("; last read: ");

  const bool reads_string = context == "value" || context == "object key";
  if (lexer && reads_string && has("invalid string:")) return string_message(stop, detail);
  if (context == "array") return eof ? "EOF while parsing a list" : "expected `,` or `]`";
  if (context == "object") return eof ? "EOF while parsing an object" : "expected `,` or `}`";
  if (context == "object separator") return eof ? "EOF while parsing an object" : "expected `:`";
  if (context == "object key") {
    // `{}` is accepted, so a closing brace here came after a comma.
    if (eof) return "EOF while parsing an object";
    return has("unexpected '}'") ? "trailing comma" : "key must be a string";
  }
  if (eof) {
    // Right after an opening bracket the list itself is unfinished.
    return stop.last_byte == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
  }
  if (lexer && has("invalid number")) return "invalid number";
  if (lexer && has("invalid literal")) return literal_message(stop);
  // `[]` is accepted, so a closing bracket where a value belongs followed a comma.
  if (has("unexpected ']'") && stop.innermost_open == '[') return "trailing comma";
  return "expected value";
}

bool is_number_out_of_range(const nlohmann::json::exception& error) {
  return error.id == kNumberOutOfRange;
}

std::map<std::size_t, std::size_t> blank_overflowing_numbers(std::string& text) {
  using Input = decltype(nlohmann::detail::input_adapter(text.data(), text.data()));
  using Token = nlohmann::detail::lexer_base<nlohmann::json>::token_type;
  nlohmann::detail::lexer<nlohmann::json, Input> lexer(
      nlohmann::detail::input_adapter(text.data(), text.data() + text.size()), false);
  std::map<std::size_t, std::size_t> blanked;
  for (;;) {
    const Token token = lexer.scan();
    if (token == Token::end_of_input || token == Token::parse_error) break;
    if (token != Token::value_float || std::isfinite(lexer.get_number_float())) continue;
    const std::size_t end = lexer.get_position().chars_read_total;
    const std::size_t start = end - lexer.get_token_string().size();
    blanked.emplace(start, end);
  }
  for (const auto& [start, end] : blanked) {
    text[start] = '0';
    std::fill(text.begin() + static_cast<std::ptrdiff_t>(start) + 1,
              text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
  }
  return blanked;
}

}  // namespace vorlen::records
