#pragma once
// What the record reader takes from the JSON library beyond its documented
// interface: the English words of its syntax errors, the id of its "number
// out of range" error, and its lexer. They change with the library's
// version, so they live here alone, and this file's build refuses a version
// they were not checked against.
//
// The parser reports syntax errors in its own words ("syntax error while
// parsing array - unexpected end of input; expected ..."). Every reader of
// ours speaks one fixed set of messages instead; parser_message() maps the
// parser's words onto them.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Whether the parser stopped at a number beyond double range.
[[nodiscard]] bool is_number_out_of_range(const nlohmann::json::exception& error);

// Writes "0" and blanks over every number of the text that is beyond double
// range, so the parser reads past them; the length of the text stays, so do
// all positions. Gives where each such number starts and ends.
std::map<std::size_t, std::size_t> blank_overflowing_numbers(std::string& text);

}  // namespace vorlen::records
