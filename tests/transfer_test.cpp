// One resumable file against the fake service: what lands on disk is
// compared byte for byte (by SHA-256) with what was served.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "download/transfer.h"
#include "support/bytes.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using download::FileCounters;
using download::Halt;
using download::TransferHooks;
using download::TransferOutcome;
using testing::FakeService;
using testing::LoggedRequest;
using testing::pattern;
using testing::read_all;
using testing::Reply;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_all;

// Time moves only when read (by `step`) or slept.
class FakeClock final : public download::TransferClock {
 public:
  explicit FakeClock(std::uint64_t start, std::uint64_t step = 0) : now_(start), step_(step) {}
  std::uint64_t now_ms() override { return now_ += step_; }
  void sleep_ms(std::uint64_t ms) override {
    sleeps.push_back(ms);
    now_ += ms;
  }
  std::vector<std::uint64_t> sleeps;

 private:
  std::uint64_t now_;
  std::uint64_t step_;
};

Reply partial(const std::string& bytes, std::uint64_t first, std::uint64_t total) {
  Reply r = Reply::text(bytes.substr(first), 206);
  r.content_type = "application/octet-stream";
  r.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                     std::to_string(total - 1) + "/" + std::to_string(total)}};
  return r;
}

class TransferTest : public ::testing::Test {
 protected:
  download::TransferResult run(FileCounters& counters, const TransferHooks& hooks = {}) {
    return download::run_transfer(http, svc.base_url() + "/f", target, counters, hooks, clock);
  }
  fs::path part() const { return download::part_path_of(target); }

  FakeService svc;
  net::Session http{svc.settings()};
  TempDir dir;
  fs::path target = dir.path() / "file.bin";
  FakeClock clock{1'700'000'000'000, 1};
  const std::string data = pattern(50'000);
};

TEST_F(TransferTest, ResumeTable) {
  const std::string& d = data;
  const std::uint64_t n = d.size();
  struct Case {
    const char* name;
    std::uint64_t part_bytes;  // of the right content; more than n appends garbage
    std::uint64_t size;
    std::function<Reply(const LoggedRequest&)> serve;
    std::vector<std::optional<std::string>> ranges_sent;  // Range of each request
  };
  const std::vector<Case> cases = {
      {"range honoured",
       20'000,
       n,
       [&](const LoggedRequest&) { return Reply::file(d); },
       {"bytes=20000-"}},
      {"range ignored",
       20'000,
       n,
       [&](const LoggedRequest&) { return Reply{.body = d, .content_type = "x/y"}; },
       {"bytes=20000-"}},
      {"wrong content-range",
       20'000,
       n,
       [&](const LoggedRequest& r) {
         return r.header("Range") ? partial(d, 10'000, n) : Reply::file(d);
       },
       {"bytes=20000-", std::nullopt}},
      {"416 once",
       20'000,
       n,
       [&](const LoggedRequest& r) {
         return r.header("Range") ? Reply::text("", 416) : Reply::file(d);
       },
       {"bytes=20000-", std::nullopt}},
      {"part as long as size",
       n,
       n,
       [&](const LoggedRequest&) { return Reply::file(d); },
       {std::nullopt}},
      {"part longer than size",
       n + 7,
       n,
       [&](const LoggedRequest&) { return Reply::file(d); },
       {std::nullopt}},
      {"size 0 without length",
       20'000,
       0,
       [&](const LoggedRequest& r) {
         Reply reply = r.header("Range") ? partial(d, 20'000, n) : Reply::file(d);
         reply.chunked = true;
         return reply;
       },
       {"bytes=20000-"}},
      {"no part file", 0, 0, [&](const LoggedRequest&) { return Reply::file(d); }, {std::nullopt}},
      {"length disagrees with the range",
       20'000,
       0,
       [&](const LoggedRequest& r) {
         if (!r.header("Range")) return Reply::file(d);
         Reply reply = partial(d, 20'000, n);  // names 30,000 bytes, sends 15,000
         reply.body.resize(15'000);
         return reply;
       },
       {"bytes=20000-", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    if (c.part_bytes > 0) {
      write_all(part(), c.part_bytes <= n ? d.substr(0, c.part_bytes)
                                          : d + std::string(c.part_bytes - n, 'z'));
    }
    svc.clear_requests();
    svc.set_handler("GET", "/f", c.serve);
    FileCounters counters{c.size, 0};
    auto result = run(counters);
    ASSERT_EQ(result.outcome, TransferOutcome::completed) << result.message;
    EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(d));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(counters.downloaded, n);
    auto sent = svc.requests_to("/f");
    ASSERT_EQ(sent.size(), c.ranges_sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].header("Range"), c.ranges_sent[i]);
    EXPECT_FALSE(sent[0].header("Accept-Encoding").has_value());
    EXPECT_FALSE(sent[0].header("X-QEB-SESSION").has_value());
  }
}

TEST_F(TransferTest, SizeLearnedFromResumedLength) {
  write_all(part(), data.substr(0, 1000));
  svc.set_reply("GET", "/f", Reply::file(data));
  std::uint64_t learned = 0;
  FileCounters counters{0, 0};
  auto result = run(counters, {.size_learned = [&](std::uint64_t s) { learned = s; }});
  ASSERT_EQ(result.outcome, TransferOutcome::completed) << result.message;
  EXPECT_EQ(learned, data.size());
  EXPECT_EQ(counters.size, data.size());
}

// A resumed reply that ends before the file's total (its Content-Range
// says so) is not booked complete: the attempt fails on the length, keeps
// what arrived, and the next one resumes from there.
TEST_F(TransferTest, ResumeShortOfTheTotalIsNotComplete) {
  const std::uint64_t n = data.size();
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "with Content-Length");
    fs::remove(target);
    write_all(part(), data.substr(0, 20'000));
    Reply short_reply = partial(data, 20'000, n);
    short_reply.body.resize(15'000);
    short_reply.headers = {{"Content-Range", "bytes 20000-34999/" + std::to_string(n)}};
    short_reply.chunked = chunked;
    svc.set_reply("GET", "/f", short_reply);
    std::uint64_t learned = 0;
    FileCounters counters{0, 0};
    auto result = run(counters, {.size_learned = [&](std::uint64_t s) { learned = s; }});
    EXPECT_EQ(result.outcome, TransferOutcome::failed);
    EXPECT_EQ(result.message, "Incomplete: got 35000 of " + std::to_string(n) + " bytes");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_all(part()), data.substr(0, 35'000));
    EXPECT_EQ(learned, n);
    EXPECT_EQ(counters.size, n);

    svc.clear_requests();
    svc.set_reply("GET", "/f", Reply::file(data));
    auto again = run(counters);
    ASSERT_EQ(again.outcome, TransferOutcome::completed) << again.message;
    EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(data));
    EXPECT_EQ(svc.requests_to("/f").at(0).header("Range"), "bytes=35000-");
  }
}

// A body that runs on past the known size (the catalog's, or the total the
// reply names) is cut there: no byte beyond it reaches the disk.
TEST_F(TransferTest, BodyPastTheKnownSizeStopsThere) {
  const std::string endless = pattern(2'000'000, 9);
  struct Case {
    const char* name;
    std::uint64_t part_bytes;
    std::uint64_t size;  // the item's size before the attempt
    Reply reply;
    std::uint64_t kept;  // the part file's length afterwards
  };
  Reply runs_on{.body = endless, .content_type = "x/y", .chunked = true, .piece_size = 16'384};
  Reply range_runs_on = runs_on;
  range_runs_on.status = 206;
  range_runs_on.body = endless.substr(20'000);
  range_runs_on.headers = {{"Content-Range", "bytes 20000-49999/50000"}};
  const std::vector<Case> cases = {
      {"size from the catalog", 0, 1000, runs_on, 1000},
      {"total from the reply", 20'000, 0, range_runs_on, 50'000},
      {"size ends inside the first piece", 0, 20'000, runs_on, 20'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part());
    if (c.part_bytes) write_all(part(), endless.substr(0, c.part_bytes));
    svc.set_reply("GET", "/f", c.reply);
    FileCounters counters{c.size, 0};
    std::uint64_t booked = 0;
    auto result = run(counters, {.booked = [&](std::uint64_t b) { booked += b; }});
    EXPECT_EQ(result.outcome, TransferOutcome::failed);
    const std::string tail = " of " + std::to_string(c.kept) + " bytes";
    EXPECT_EQ(result.message.rfind("Incomplete: got ", 0), 0u) << result.message;
    EXPECT_TRUE(result.message.ends_with(tail)) << result.message;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_all(part()), endless.substr(0, c.kept));
    EXPECT_EQ(booked, c.kept - c.part_bytes);
    EXPECT_EQ(counters.downloaded, c.kept);
  }
}

TEST_F(TransferTest, FailureTexts) {
  struct Case {
    const char* name;
    Reply reply;
    std::uint64_t size;
    std::uint64_t part_bytes;
    std::string expected;  // whole text, or prefix when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"status", Reply::text("no", 500), 0, 0, "HTTP error: 500 Internal Server Error"},
      {"416 twice", Reply::text("", 416), 0, 10, "HTTP error: 416 Range Not Satisfiable"},
      {"416 without range", Reply::text("", 416), 0, 0, "HTTP error: 416 Range Not Satisfiable"},
      {"206 unasked", partial(data, 100, data.size()), 0, 0, "HTTP error: 206 Partial Content*"},
      {"one byte long", Reply::file(pattern(1001)), 1000, 0, "Incomplete: got 1001 of 1000 bytes"},
      {"short", Reply::file(pattern(999)), 1000, 0, "Incomplete: got 999 of 1000 bytes"},
      {"dropped", Reply{.body = data, .piece_size = 8192, .drop_after = 20'000}, 0, 0,
       "Stream error: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part());
    if (c.part_bytes) write_all(part(), data.substr(0, c.part_bytes));
    svc.set_reply("GET", "/f", c.reply);
    FileCounters counters{c.size, 0};
    auto result = run(counters);
    EXPECT_EQ(result.outcome, TransferOutcome::failed);
    if (c.expected.back() == '*')
      EXPECT_EQ(result.message.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u)
          << result.message;
    else
      EXPECT_EQ(result.message, c.expected);
    EXPECT_FALSE(fs::exists(target));
  }
  // A broken stream keeps what arrived for the next attempt.
  EXPECT_EQ(read_all(part()), data.substr(0, 20'000));
}

TEST_F(TransferTest, LocalFailureTexts) {
  svc.set_reply("GET", "/f", Reply::file(data));
  FileCounters counters;
  // The folder is missing: the part file cannot be opened.
  auto missing = download::run_transfer(http, svc.base_url() + "/f", dir.path() / "nope" / "x",
                                        counters, {}, clock);
  EXPECT_EQ(missing.message, "Failed to open file: No such file or directory");
  // A folder with content stands at the target: the rename fails, the part stays.
  fs::create_directories(target / "inside");
  auto blocked = run(counters);
  EXPECT_EQ(blocked.message.rfind("Rename error: ", 0), 0u) << blocked.message;
  EXPECT_EQ(sha256_hex(read_all(part())), sha256_hex(data));
  // Nothing listens: the request itself fails.
  auto refused = download::run_transfer(http, "http://127.0.0.1:1/f", target, counters, {}, clock);
  EXPECT_EQ(refused.message.rfind("Request failed: ", 0), 0u) << refused.message;
}

// A file that arrives whole within the write buffer takes its name in one
// step: no part file is made for it, and whatever held the name is replaced
// as a rename would replace it, a link as a link.
TEST_F(TransferTest, SmallFileTakesItsNameInOneStep) {
  const fs::path outside = dir.path() / "outside.txt";
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}},
      {"an older file", [&] { write_all(target, "old"); }},
      {"a link to a file elsewhere",
       [&] {
         write_all(outside, "keep");
         fs::create_symlink(outside, target);
       }},
  };
  svc.set_reply("GET", "/f", Reply::file(data));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    c.before();
    FileCounters counters{data.size(), 0};
    bool part_seen = false;
    TransferHooks hooks{.booked = [&](std::uint64_t) {
      part_seen = part_seen || fs::exists(fs::symlink_status(part()));
    }};
    auto result = run(counters, hooks);
    ASSERT_EQ(result.outcome, TransferOutcome::completed) << result.message;
    EXPECT_EQ(result.length, data.size());
    EXPECT_FALSE(part_seen);
    EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(data));
  }
  EXPECT_EQ(read_all(outside), "keep");
}

// The part file cannot be made once the first bytes must reach the disk
// (here a folder took its name meanwhile; a full disk does the same): the
// attempt fails, and the next one, which starts from the first byte, counts
// only what it gets, not also what the failed one received.
TEST_F(TransferTest, PartFileThatCannotBeMadeCountsNoByte) {
  const std::string big = pattern(3'000'000, 3);
  svc.set_reply("GET", "/f", Reply{.body = big, .content_type = "x/y", .piece_size = 65'536});
  FileCounters counters{big.size(), 0};
  TransferHooks hooks{.booked = [&](std::uint64_t) {
    std::error_code ec;
    fs::create_directory(part(), ec);
  }};
  auto failed = run(counters, hooks);
  EXPECT_EQ(failed.outcome, TransferOutcome::failed);
  EXPECT_EQ(failed.message.rfind("Failed to open file: ", 0), 0u) << failed.message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

  fs::remove(part());
  auto again = run(counters);
  ASSERT_EQ(again.outcome, TransferOutcome::completed) << again.message;
  EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(big));
  EXPECT_EQ(counters.downloaded, big.size());
}

// Pause or cancel set while pieces arrive: the piece in hand is dropped,
// everything before it is on disk, and the next attempt resumes exactly there.
TEST_F(TransferTest, PauseAndCancelLoseNoByte) {
  const std::string big = pattern(400'000, 7);
  svc.set_reply("GET", "/f",
                Reply{.body = big,
                      .content_type = "application/octet-stream",
                      .ranges = true,
                      .piece_size = 16'384,
                      .piece_delay = 2ms});
  for (Halt halt : {Halt::pause, Halt::cancel}) {
    SCOPED_TRACE(halt == Halt::pause ? "pause" : "cancel");
    fs::remove(target);
    FileCounters counters{big.size(), 0};
    std::uint64_t booked = 0;
    TransferHooks hooks{
        .halt = [&] { return booked >= 100'000 ? halt : Halt::none; },
        .booked = [&](std::uint64_t n) { booked += n; },
    };
    auto stopped = run(counters, hooks);
    EXPECT_EQ(stopped.outcome,
              halt == Halt::pause ? TransferOutcome::paused : TransferOutcome::cancelled);
    const std::string kept = read_all(part());
    EXPECT_EQ(kept.size(), counters.downloaded);
    EXPECT_EQ(kept, big.substr(0, kept.size()));
    EXPECT_LT(kept.size(), big.size());

    auto resumed = run(counters);
    ASSERT_EQ(resumed.outcome, TransferOutcome::completed) << resumed.message;
    EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(big));
  }
}

// On a slow line what arrived more than a second ago is on disk, not only in
// the write buffer: a killed program loses seconds of data at most.
TEST_F(TransferTest, SlowLineReachesTheDiskEverySecond) {
  const std::string body = pattern(400'000, 5);
  svc.set_reply("GET", "/f", Reply{.body = body, .content_type = "x/y", .piece_size = 16'384});
  FakeClock slow(1'700'000'000'000, 300);  // 300 ms pass per reading
  FileCounters counters;
  std::uint64_t booked = 0;
  std::uint64_t largest_lag = 0;
  TransferHooks hooks{.booked = [&](std::uint64_t n) {
    booked += n;
    std::error_code ec;
    const std::uint64_t on_disk = fs::file_size(part(), ec);
    largest_lag = std::max(largest_lag, booked - (ec ? 0 : on_disk));
  }};
  auto result = download::run_transfer(http, svc.base_url() + "/f", target, counters, hooks, slow);
  ASSERT_EQ(result.outcome, TransferOutcome::completed) << result.message;
  EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(body));
  // A reading or two per piece: at most a few pieces wait in the buffer.
  EXPECT_LE(largest_lag, 4u * 16'384u);
}

TEST_F(TransferTest, ProgressFirstPieceThenSpaced) {
  svc.set_reply("GET", "/f",
                Reply{.body = data, .content_type = "x/y", .piece_size = 1000, .piece_delay = 1ms});
  FakeClock slow(1'700'000'000'000, 30);  // 30 ms pass per reading
  std::vector<std::uint64_t> at;
  FileCounters counters;
  auto result =
      download::run_transfer(http, svc.base_url() + "/f", target, counters,
                             {.progress = [&](double) { at.push_back(slow.now_ms()); }}, slow);
  ASSERT_EQ(result.outcome, TransferOutcome::completed) << result.message;
  ASSERT_GE(at.size(), 2u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], 200u);
}

// The throttle and the progress spacing read the steady clock, never the
// wall clock: a step of the wall clock would lift the throttle (the elapsed
// time jumps) or hold back progress events (it runs backwards).
TEST(Throttle, ClockIsTheSteadyClock) {
  auto steady_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = steady_ms();
  const std::uint64_t now = download::steady_clock().now_ms();
  const std::uint64_t after = steady_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Throttle, DelayTable) {
  struct Case {
    std::uint64_t limit, elapsed_ms, bytes, delay;
  };
  for (const auto& c : std::vector<Case>{
           {1, 1000, 262'144, 1000},     // twice the rate after one second
           {1, 1000, 131'072, 0},        // on the rate
           {1, 1000, 100'000, 0},        // behind
           {1, 0, 10'000'000, 0},        // at the start nothing is expected yet
           {1, 1, 100'000'000, 5000},    // far ahead: one sleep is 5 s at most
           {0, 1000, 1'000'000'000, 0},  // no limit
           {8, 500, 1'048'576, 500},     // 1 MiB/s: 1 MiB after 0.5 s waits 0.5 s
       }) {
    EXPECT_EQ(download::throttle_delay_ms(c.limit, c.elapsed_ms, c.bytes), c.delay)
        << c.limit << " " << c.elapsed_ms << " " << c.bytes;
  }
}

// On a fake clock the limited attempt sleeps until its average meets the
// limit: 400,000 bytes at 1 Mbit/s take about three seconds.
TEST_F(TransferTest, ThrottleHoldsTheAverage) {
  const std::string body = pattern(400'000, 3);
  svc.set_reply("GET", "/f", Reply{.body = body, .content_type = "x/y", .piece_size = 16'384});
  FakeClock fake(1'700'000'000'000, 1);
  FileCounters counters;
  auto result = download::run_transfer(http, svc.base_url() + "/f", target, counters,
                                       {.bandwidth_limit = [] { return 1u; }}, fake);
  ASSERT_EQ(result.outcome, TransferOutcome::completed) << result.message;
  std::uint64_t slept = 0;
  for (auto s : fake.sleeps) slept += s;
  const double ideal_ms = 400'000.0 / 131'072.0 * 1000.0;
  EXPECT_GT(static_cast<double>(slept), ideal_ms * 0.8);
  EXPECT_LT(static_cast<double>(slept), ideal_ms * 1.05);
}

}  // namespace
}  // namespace vorlen
