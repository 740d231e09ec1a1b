#include "download/reply_head.h"

#include <algorithm>
#include <limits>

#include "net/http_client.h"

namespace vorlen::download {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Leading decimal digits of `text` (at least one), taken off it; nothing on
// overflow.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

HeadDecision fail(std::string message) {
  HeadDecision d;
  d.action = HeadAction::fail;
  d.message = std::move(message);
  return d;
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
  text = trimmed(text);
  constexpr std::string_view unit = "bytes";
  if (text.size() <= unit.size()) return std::nullopt;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != unit[i])
      return std::nullopt;
  }
  text.remove_prefix(unit.size());
  if (text.empty() || !is_blank(text.front())) return std::nullopt;
  text = trimmed(text);

  ContentRange range;
  const auto first = take_number(text);
  if (!first || !take(text, '-')) return std::nullopt;
  const auto last = take_number(text);
  if (!last || !take(text, '/')) return std::nullopt;
  range.first = *first;
  range.last = *last;
  if (!take(text, '*')) {
    range.total = take_number(text);
    if (!range.total) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  if (range.first > range.last) return std::nullopt;
  if (range.total && range.last >= *range.total) return std::nullopt;
  return range;
}

HeadDecision judge_reply_head(const ReplyHead& head, const AskedRange& asked) {
  const bool resumed = asked.offset > 0;
  const bool may_ask_again = resumed && !asked.asked_again;
  HeadDecision d;
  d.action = HeadAction::ask_again;
  if (head.status == 416 && may_ask_again) return d;
  if (!net::is_success(head.status)) return fail("HTTP error: " + net::status_text(head.status));

  d.action = HeadAction::take;
  d.offset = asked.offset;
  std::optional<std::uint64_t> total;
  if (head.status == 206) {
    // Appending is right only when the reply starts where the file ends and
    // its body is as long as the range it names.
    const auto range = head.content_range ? parse_content_range(*head.content_range) : std::nullopt;
    std::string wrong;
    if (!range || range->first != asked.offset)
      wrong = "the reply does not start at byte " + std::to_string(asked.offset);
    else if (head.content_length && *head.content_length != range->last - range->first + 1)
      wrong = "the reply's length does not match its range";
    if (!wrong.empty()) {
      if (may_ask_again) {
        d.action = HeadAction::ask_again;
        d.offset = 0;
        return d;
      }
      return fail("HTTP error: " + net::status_text(head.status) + " (" + wrong + ")");
    }
    total = range->total;
  } else if (resumed) {
    // A 204 or 205 carries no body at all: taking it as the whole file would
    // empty the part file. Keep the bytes and let the retry ask again.
    if (head.status == 204 || head.status == 205)
      return fail("HTTP error: " + net::status_text(head.status) + " (the reply carries no file)");
    // Only a 206 is a range: any other success (a proxy's 203 too) is the
    // whole file, written from byte 0.
    d.offset = 0;
  }
  if (!total && head.content_length &&
      *head.content_length <= std::numeric_limits<std::uint64_t>::max() - d.offset)
    total = d.offset + *head.content_length;
  if (asked.size == 0 && total && *total > 0) d.new_size = total;
  return d;
}

std::uint64_t bytes_that_fit(std::uint64_t size, std::uint64_t at, std::uint64_t piece) {
  if (size == 0) return piece;
  if (at >= size) return 0;
  return std::min(piece, size - at);
}

std::string length_mismatch(std::uint64_t got, std::uint64_t size) {
  return "Incomplete: got " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
}

}  // namespace vorlen::download
