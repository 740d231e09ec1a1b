// The rules for the head of a file's reply: which replies are appended to the
// part file, which restart it, and what length the finished file must have.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "download/reply_head.h"

namespace vorlen::download {
namespace {

using download::AskedRange;
using download::ContentRange;
using download::HeadAction;
using download::judge_reply_head;
using download::parse_content_range;
using download::ReplyHead;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ContentRange, Table) {
  struct Case {
    std::string text;
    std::optional<ContentRange> range;
  };
  const std::vector<Case> cases = {
      {"bytes 1048576-2097151/3145728", ContentRange{1048576, 2097151, 3145728}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"Bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"  bytes \t 5-9/10 ", ContentRange{5, 9, 10}},
      {"bytes 18446744073709551614-18446744073709551614/18446744073709551615",
       ContentRange{kMax - 1, kMax - 1, kMax}},
      // not one satisfied range
      {"", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes ", std::nullopt},
      {"bytes5-9/10", std::nullopt},
      {"bytes=5-9/10", std::nullopt},
      {"items 5-9/10", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 5-9", std::nullopt},
      {"bytes 5-/10", std::nullopt},
      {"bytes -5-9/10", std::nullopt},
      {"bytes 5 - 9/10", std::nullopt},
      {"bytes 5-9/10x", std::nullopt},
      {"bytes 5-9/10, 12-13/20", std::nullopt},
      {"bytes 9-5/10", std::nullopt},   // ends before it starts
      {"bytes 5-10/10", std::nullopt},  // ends at or past the total
      {"bytes 0-0/0", std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt},  // beyond 64 bits
      {"bytes 1-18446744073709551616/*", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.text), c.range) << c.text;
}

TEST(ReplyHeadRules, Table) {
  struct Case {
    const char* name;
    ReplyHead head;
    AskedRange asked;
    HeadAction action;
    std::uint64_t offset;  // for take
    std::optional<std::uint64_t> new_size;
    std::string message;  // for fail
  };
  const auto with_range = [](int status, std::string range, std::optional<std::uint64_t> length) {
    return ReplyHead{status, std::move(range), length};
  };
  const std::vector<Case> cases = {
      {"whole file", {200, {}, 100}, {0, false, 0}, HeadAction::take, 0, 100, ""},
      {"whole file, size known", {200, {}, 100}, {0, false, 70}, HeadAction::take, 0, {}, ""},
      {"whole file, no length", {200, {}, {}}, {0, false, 0}, HeadAction::take, 0, {}, ""},
      {"range ignored", {200, {}, 100}, {40, false, 0}, HeadAction::take, 0, 100, ""},
      // Only a 206 carries a range: any other 2xx (a proxy's 203, say) is the
      // whole file and must not be appended to the part file.
      {"range ignored, other 2xx", {203, {}, 100}, {40, false, 0}, HeadAction::take, 0, 100, ""},
      // A reply with no body must not empty the part file it answers.
      {"resumed, no content",
       {204, {}, {}},
       {40, false, 0},
       HeadAction::fail,
       0,
       {},
       "HTTP error: 204 No Content (the reply carries no file)"},
      {"resumed, reset content",
       {205, {}, 0},
       {40, true, 0},
       HeadAction::fail,
       0,
       {},
       "HTTP error: 205 Reset Content (the reply carries no file)"},
      {"resumed",
       with_range(206, "bytes 40-99/100", 60),
       {40, false, 0},
       HeadAction::take,
       40,
       100,
       ""},
      // The range's total, not offset + length: a reply that stops short of
      // the file's end must not pass for the whole file.
      {"resumed short of the total",
       with_range(206, "bytes 40-59/100", 20),
       {40, false, 0},
       HeadAction::take,
       40,
       100,
       ""},
      {"total unknown",
       with_range(206, "bytes 40-99/*", 60),
       {40, false, 0},
       HeadAction::take,
       40,
       100,
       ""},
      {"total and length unknown",
       with_range(206, "bytes 40-99/*", {}),
       {40, false, 0},
       HeadAction::take,
       40,
       {},
       ""},
      {"unasked range from 0",
       with_range(206, "bytes 0-49/100", 50),
       {0, false, 0},
       HeadAction::take,
       0,
       100,
       ""},
      {"length beyond 64 bits",
       with_range(206, "bytes 10-18446744073709551615/*", kMax - 9),
       {10, false, 0},
       HeadAction::take,
       10,
       {},
       ""},
      // Never appended: asked once more without a range, or failed.
      {"starts elsewhere",
       with_range(206, "bytes 30-99/100", 70),
       {40, false, 0},
       HeadAction::ask_again,
       0,
       {},
       ""},
      {"no Content-Range", {206, {}, 60}, {40, false, 0}, HeadAction::ask_again, 0, {}, ""},
      {"length disagrees with the range",
       with_range(206, "bytes 40-99/100", 50),
       {40, false, 0},
       HeadAction::ask_again,
       0,
       {},
       ""},
      {"unasked range elsewhere",
       with_range(206, "bytes 10-99/100", 90),
       {0, false, 0},
       HeadAction::fail,
       0,
       {},
       "HTTP error: 206 Partial Content (the reply does not start at byte 0)"},
      {"unasked range of another length",
       with_range(206, "bytes 0-99/100", 50),
       {0, false, 0},
       HeadAction::fail,
       0,
       {},
       "HTTP error: 206 Partial Content (the reply's length does not match its range)"},
      {"416 to a resume", {416, {}, 0}, {40, false, 0}, HeadAction::ask_again, 0, {}, ""},
      {"416 again",
       {416, {}, 0},
       {40, true, 0},
       HeadAction::fail,
       0,
       {},
       "HTTP error: 416 Range Not Satisfiable"},
      {"416 unasked",
       {416, {}, 0},
       {0, false, 0},
       HeadAction::fail,
       0,
       {},
       "HTTP error: 416 Range Not Satisfiable"},
      {"server error",
       {500, {}, 2},
       {40, false, 0},
       HeadAction::fail,
       0,
       {},
       "HTTP error: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = judge_reply_head(c.head, c.asked);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.message, c.message);
    if (c.action != HeadAction::take) continue;
    EXPECT_EQ(d.offset, c.offset);
    EXPECT_EQ(d.new_size, c.new_size);
  }
}

TEST(ReplyHeadRules, BytesThatFit) {
  struct Case {
    std::uint64_t size, at, piece, fit;
  };
  for (const auto& c : std::vector<Case>{
           {0, 5, 10, 10},     // size unknown: all of it
           {100, 90, 10, 10},  // ends on the size
           {100, 95, 10, 5},   // runs past: the part below the size
           {100, 100, 10, 0},  // already whole
           {100, 150, 10, 0},  // already longer
           {kMax, kMax - 1, 10, 1},
       }) {
    EXPECT_EQ(download::bytes_that_fit(c.size, c.at, c.piece), c.fit)
        << c.size << " " << c.at << " " << c.piece;
  }
}

}  // namespace
}  // namespace vorlen::download
