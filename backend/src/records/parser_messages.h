#pragma once
// The parser reports syntax errors in its own words ("syntax error while
// parsing array - unexpected end of input; expected ..."). Every reader of
// ours speaks one fixed set of messages instead; this is the one place that
// maps the parser's words onto them.

#include <string>
#include <string_view>

namespace vorlen::records {

// `id` and `what` are the parser's exception id and text, `last_token` the
// text it read last, `innermost_open` the innermost bracket open when it
// stopped ('[', '{' or '\0').
[[nodiscard]] std::string parser_message(int id, std::string_view what, std::string_view last_token,
                                         char innermost_open);

}  // namespace vorlen::records
