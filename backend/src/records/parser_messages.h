#pragma once
// The parser reports syntax errors in its own words ("syntax error while
// parsing array - unexpected end of input; expected ..."). Every reader of
// ours speaks one fixed set of messages instead; this is the one place that
// maps the parser's words onto them.

#include <string>
#include <string_view>

namespace vorlen::records {

// Where and how the parser stopped.
struct ParserStop {
  int id = 0;                   // the parser's exception id
  std::string_view what;        // and its text
  std::string_view last_token;  // the text it read last
  bool past_end = false;        // it ran into the end of the text
  char innermost_open = '\0';   // the innermost bracket still open: '[', '{' or none
  char last_byte = '\0';        // the last byte before the stop that is not whitespace
};

[[nodiscard]] std::string parser_message(const ParserStop& stop);

}  // namespace vorlen::records
