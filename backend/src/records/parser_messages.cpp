/*
 * Maps the parser's error text to one of a fixed set of messages, keeping no state. The text is
 * split into a context (what was being parsed) and a detail (what went wrong), and the first
 * matching test picks the message. Order matters: bad strings are tested before the contexts
 * because "object key" would otherwise claim them, and the general end-of-input test follows the
 * contexts that word it their own way.
 */
#include "records/parser_messages.h"

namespace vorlen::records {

// The parser says in what it was ("while parsing array - ...") and what it met.
std::string parser_message(int id, std::string_view what, std::string_view last_token,
                           char innermost_open) {
  if (id == 406) return "number out of range";
  std::string_view context, detail = what;
  // 14 is the length of "while parsing ". Without that phrase the context stays empty and the
  // detail is the whole text.
  if (auto at = what.find("while parsing "); at != std::string_view::npos) {
    std::string_view rest = what.substr(at + 14);
    auto dash = rest.find(" - ");
    // With no dash, npos makes this take the whole rest; the detail is then empty and matches none
    // of the tests below.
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
    // For "[1, trux" the last delimiter is the space at 3, so the word starts at 4 with 't',
    // giving "expected ident". Text ending in a delimiter leaves no word and gives "expected
    // value".
    word = word == std::string_view::npos ? 0 : word + 1;
    char c = word < last_token.size() ? last_token[word] : '\0';
    message = (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
  } else if (has("unexpected ']'") && innermost_open == '[') {
    // `[]` is accepted, so a closing bracket where a value belongs followed a comma.
    message = "trailing comma";
  } else {
    message = "expected value";
  }
  return message;
}

}  // namespace vorlen::records
