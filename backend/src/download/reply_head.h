#pragma once
// What the head of a file's reply means for the part file: whether its body
// is taken and where it goes, whether to ask once more without a range, and
// how long the finished file must be. Pure rules, no I/O, so that the
// transfer and a fuzzer share them.
//
// - 416 to a resumed request: ask once more without a range.
// - A status outside 200..299: fail with "HTTP error: <status text>".
// - 206: appended only when its Content-Range parses, starts exactly at the
//   part file's end and agrees with the Content-Length; otherwise ask once
//   more without a range (a resumed request) or fail.
// - A 204 or 205 to a resumed request: fail, the part file kept as it is.
// - Any other 2xx to a resumed request (200, or a proxy's 203): the whole
//   file, written from byte 0.
// - The file's total, when the item has no size yet: the Content-Range total
//   of a 206, else offset + Content-Length. A resumed reply that stops short
//   of the total then fails the length check instead of passing for whole.
// - The body never takes the file past its known size: the bytes up to the
//   size are kept, the rest is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlen::download {

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*" of a 206.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;              // inclusive
  std::optional<std::uint64_t> total;  // nothing for "*"
  bool operator==(const ContentRange&) const = default;
};

// Nothing unless the text is one satisfied byte range with FIRST <= LAST
// (and LAST < TOTAL when the total is given). The unit is read without
// regard to case; blanks around the value are allowed.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view text);

// The parts of a reply's head that decide what becomes of its body.
struct ReplyHead {
  int status = 0;
  std::optional<std::string> content_range;
  std::optional<std::uint64_t> content_length;  // of this reply's body
};

// The request the reply answers.
struct AskedRange {
  std::uint64_t offset = 0;  // bytes kept in the part file; "Range: bytes=OFFSET-" when > 0
  bool asked_again = false;  // this is the one request without a range after a refused resume
  std::uint64_t size = 0;    // the item's known size; 0: unknown
};

enum class HeadAction { take, ask_again, fail };

struct HeadDecision {
  HeadAction action = HeadAction::fail;
  std::uint64_t offset = 0;               // take: where the body starts in the part file
  std::optional<std::uint64_t> new_size;  // take: the size learned from this reply
  std::string message;                    // fail: the text handed to the retry logic
};

[[nodiscard]] HeadDecision judge_reply_head(const ReplyHead& head, const AskedRange& asked);

// How many bytes of a piece of `piece` bytes may be written when the part
// file already holds `at` bytes: all of them when `size` is 0 (unknown),
// else as many as fit below `size`.
[[nodiscard]] std::uint64_t bytes_that_fit(std::uint64_t size, std::uint64_t at,
                                           std::uint64_t piece);

// "Incomplete: got GOT of SIZE bytes".
[[nodiscard]] std::string length_mismatch(std::uint64_t got, std::uint64_t size);

}  // namespace vorlen::download
