// The reply-head rules of a file transfer on arbitrary heads: never crash, a
// Content-Range that parses is one sane range and reads back the same, a body
// is appended only where the part file ends, a learned size is never below
// where the body starts, and no body takes the file past its known size.
//
// Input: 2 bytes status (big-endian, taken modulo 600), 1 byte of switches,
// 8 bytes offset, 8 bytes Content-Length, 8 bytes known size (each
// big-endian), then the Content-Range text. Switches: 1 asked again, 2 a
// Content-Length is given, 4 a Content-Range is given, 8 the offset is the
// range's first byte, 16 the length is the range's length, 32 the known size
// is 0, 64 the offset is 0, 128 body pieces are 4096 times larger. Each byte
// of the text also gives the size of one piece of the body.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/reply_head.h"

namespace {

void check(bool ok, const char* /*promise*/) {
  if (!ok) __builtin_trap();
}

std::uint64_t take_u64(const std::uint8_t*& data) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | *data++;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlen::download;
  constexpr std::size_t kFixed = 2 + 1 + 8 + 8 + 8;
  if (size < kFixed) return 0;
  const std::uint8_t* p = data;
  const int status = ((p[0] << 8) | p[1]) % 600;
  const std::uint8_t switches = p[2];
  p += 3;
  std::uint64_t offset = take_u64(p);
  std::uint64_t length = take_u64(p);
  std::uint64_t known = take_u64(p);
  const std::string_view text(reinterpret_cast<const char*>(p), size - kFixed);

  // Content-Range: one sane range, and its canonical form reads back the same.
  const auto range = parse_content_range(text);
  if (range) {
    check(range->first <= range->last, "a range does not end before it starts");
    check(!range->total || range->last < *range->total, "a range ends below its total");
    const std::string canonical = "bytes " + std::to_string(range->first) + "-" +
                                  std::to_string(range->last) + "/" +
                                  (range->total ? std::to_string(*range->total) : "*");
    check(parse_content_range(canonical) == range, "a range reads back the same");
  }

  if ((switches & 8) && range) offset = range->first;
  if ((switches & 16) && range) length = range->last - range->first + 1;
  if (switches & 32) known = 0;
  if (switches & 64) offset = 0;
  ReplyHead head;
  head.status = status;
  if (switches & 4) head.content_range = std::string(text);
  if (switches & 2) head.content_length = length;
  const AskedRange asked{offset, (switches & 1) != 0, known};

  const HeadDecision d = judge_reply_head(head, asked);
  const bool success = status >= 200 && status <= 299;
  switch (d.action) {
    case HeadAction::ask_again:
      check(offset > 0 && !asked.asked_again, "only a resumed request is asked again, once");
      check(status == 416 || status == 206, "only a refused or misplaced range is asked again");
      break;
    case HeadAction::fail:
      check(d.message.rfind("HTTP error: ", 0) == 0, "a refused head says so");
      check(!success || status == 206 || ((status == 204 || status == 205) && offset > 0),
            "a success fails only as a misplaced range, or as no content to a resumed request");
      break;
    case HeadAction::take: {
      check(success, "only a success is taken");
      check(d.offset == offset || d.offset == 0, "a body starts at the file's end or at 0");
      if (status == 206) {
        const auto taken = parse_content_range(*head.content_range);
        check(taken.has_value() && taken->first == offset && d.offset == offset,
              "a range is appended only where the file ends");
        check(!head.content_length || *head.content_length == taken->last - taken->first + 1,
              "an appended range is as long as it says");
        if (known == 0 && taken->total) check(d.new_size == taken->total, "the total is learned");
      }
      if (status != 206 && offset > 0) check(d.offset == 0, "a whole file restarts the part file");
      if (d.new_size) {
        check(known == 0, "a known size stands");
        check(*d.new_size > 0 && *d.new_size >= d.offset, "a learned size covers what is kept");
      }
      // The body, in pieces of the sizes the remaining bytes give, never
      // takes the file past its known size.
      const std::uint64_t limit = known != 0 ? known : d.new_size.value_or(0);
      std::uint64_t at = d.offset;
      for (const char c : text) {
        const std::uint64_t piece = static_cast<unsigned char>(c) * ((switches & 128) ? 4096u : 1u);
        const std::uint64_t fit = bytes_that_fit(limit, at, piece);
        check(fit <= piece, "no more than the piece is kept");
        if (limit == 0) check(fit == piece, "an unknown size keeps every piece");
        if (limit != 0 && at <= limit) check(at + fit <= limit, "nothing lands past the size");
        if (fit < piece) break;  // the attempt fails here
        at += fit;
      }
      break;
    }
  }
  return 0;
}
