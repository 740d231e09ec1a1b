/*
 * Turns catalog text, sizes and paths into values the planner can use, answering bad input with a
 * replacement, zero, a default or nothing instead of an error. The character filters share one
 * loop that hands over each character with its original bytes, so what is kept is copied and never
 * re-encoded. Ill-formed bytes arrive as a negative code point, which the letter and space tests
 * refuse. Names and slugs are cut to length last, once replacing and joining have settled their
 * size.
 */
#include "catalog/names.h"

#include <charconv>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorlen {
namespace {

// Calls f(code point, its bytes) for each character; an ill-formed sequence
// comes as a negative code point.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    UChar32 c;
    // Moves i past at least one byte even on ill-formed input, so the loop ends and the pieces
    // cover the text without gaps.
    U8_NEXT(s, i, n, c);
    f(c, text.substr(start, i - start));
  }
}

bool is_letter_or_digit(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t n = max_bytes;
  // text[n] is the first byte left out; a continuation byte there means the
  // cut would split a character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

std::string replace_unsafe_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](UChar32 c, std::string_view bytes) {
    if (is_letter_or_digit(c) || c == '-' || c == '.' || c == '_')
      out.append(bytes);
    else
      out.push_back('_');
  });
  return out;
}

std::string sanitize_name(std::string_view text) {
  const std::string replaced = replace_unsafe_chars(text);
  std::string out;
  out.reserve(replaced.size());
  for (char c : replaced) {
    // Underscores already in the text collapse with the new ones: "a__b" and "a?&b" both give
    // "a_b", so different titles can end up with the same name.
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out.push_back(c);
  }
  // "." would name the folder itself, ".." its parent; any other leading "."
  // would make a hidden file or folder.
  if (out == "." || out == "..")
    out = "_";
  else if (out.starts_with('.'))
    out.insert(0, 1, '_');
  // Cutting after the "_" is put in front keeps that byte within the limit.
  return cut_utf8(out, max_name_bytes);
}

std::string mend_written_name(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  // Here ".." becomes "_..", not "_" as in sanitize_name. Separators are not replaced, so the path
  // must be split into components first.
  if (text.starts_with('.')) out.push_back('_');
  for_each_char(text, [&](UChar32 c, std::string_view bytes) {
    if (c < 0 || u_charType(c) == U_CONTROL_CHAR)
      out.push_back('_');
    else
      out.append(bytes);
  });
  return out;
}

std::string keep_slug_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](UChar32 c, std::string_view bytes) {
    if (is_letter_or_digit(c) || is_white_space(c) || c == '-') out.append(bytes);
  });
  return out;
}

std::string link_slug(std::string_view title) {
  const std::string kept = keep_slug_chars(title);
  std::string slug;
  bool in_space = false;
  for_each_char(kept, [&](UChar32 c, std::string_view bytes) {
    if (is_white_space(c)) {
      in_space = true;
      return;
    }
    // The "_" is written only when a further character follows, so spaces at either end leave
    // none. "Hi & bye" loses its "&", and the two spaces left give "Hi_bye".
    if (in_space && !slug.empty()) slug.push_back('_');
    in_space = false;
    slug.append(bytes);
  });
  return cut_utf8(slug, max_slug_bytes);
}

std::string quality_text(const std::optional<std::string>& quality) {
  if (!quality || quality->empty()) return "unknown";
  if (*quality == "h") return "high";
  if (*quality == "l") return "low";
  if (*quality == "m") return "medium";
  return *quality;
}

std::uint64_t media_size(const std::optional<nlohmann::json>& size) {
  if (!size) return 0;
  const nlohmann::json& v = *size;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached by values stored as signed, which includes the negative ones; those count as 0.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    // One plus sign is accepted: "+12" is 12, but "++12" and "+" are 0.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    for (char c : s)
      if (c < '0' || c > '9') return 0;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // A number beyond 64 bits, such as 18446744073709551616, sets ec and gives 0 rather than a
    // wrapped value.
    if (ec != std::errc() || end != s.data() + s.size()) return 0;
    return n;
  }
  // fractional numbers, booleans, arrays, objects
  return 0;
}

std::string artwork_extension(std::string_view artwork_path) {
  std::string_view p = artwork_path;
  while (!p.empty() && is_separator(p.back())) p.remove_suffix(1);
  std::size_t start = p.size();
  while (start > 0 && !is_separator(p[start - 1])) --start;
  // Only the last component is searched, so "art.v2/cover" gives ".jpg" and not ".v2/cover".
  const std::string_view last = p.substr(start);
  const auto dot = last.rfind('.');
  // A dot at the very start marks a hidden name, not an extension: ".png" gives ".jpg". Letter
  // case is kept, so "a/b.PNG/" gives ".PNG".
  if (last == ".." || dot == std::string_view::npos || dot == 0) return ".jpg";
  std::string extension(".");
  extension.append(last.substr(dot + 1));
  return extension;
}

bool is_host_label(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  // Refusing dots, slashes and colons keeps the text from adding a host level, path or port to the
  // address it is put in.
  for (char c : text)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

std::optional<std::vector<std::string>> relative_components(std::string_view path) {
  if (path.empty() || is_separator(path.front())) return std::nullopt;  // root, UNC, device
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') return std::nullopt;  // drive
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    const std::string_view part = path.substr(i, j - i);
    // Refuses the whole path instead of resolving it: "a/../b" gives nothing, although it would
    // stay below the folder.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    // Steps over the separator; a doubled one yields an empty part next time, so "a//./b\c" gives
    // a, b and c.
    i = j + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace vorlen
