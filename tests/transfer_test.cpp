// One resumable file as the program fetches it: an item's run on the
// engine against the fake service, on the engine's clock as the test moves
// it. What lands on disk is compared byte for byte (by SHA-256) with what
// was served.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/engine.h"
#include "download/transfer.h"
#include "records/record_tables.h"
#include "support/bytes.h"
#include "support/command_harness.h"
#include "support/engine_doubles.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/item_run.h"

namespace vorlen::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::eventually;
using testing::FakeClock;
using testing::FakeService;
using testing::FakeTimer;
using testing::LoggedRequest;
using testing::pattern;
using testing::read_all;
using testing::Reply;
using testing::sha256_hex;
using testing::write_all;

Reply partial(const std::string& bytes, std::uint64_t first, std::uint64_t total) {
  Reply r = Reply::text(bytes.substr(first), 206);
  r.content_type = "application/octet-stream";
  r.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" +
                                     std::to_string(total - 1) + "/" + std::to_string(total)}};
  return r;
}

// What one attempt booked.
struct Outcome {
  std::string status;  // "completed", "failed", "paused" or "cancelled"
  std::string error;   // of a failed one
  // The item's size and count as it went back to the queue or failed.
  std::uint64_t size = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t booked = 0;              // bytes booked into the job's counters
  std::uint64_t learned = 0;             // sizes learned, added to the job's total
  std::uint64_t length = 0;              // of a completed file, added to the completed bytes
  std::vector<nlohmann::json> progress;  // the "download" of each progress event
};

class TransferTest : public ::testing::Test {
 protected:
  TransferTest() : h(svc.settings()) {
    download::Engine& engine = download::engine_of(h.state());
    engine.clock().set_timer(timer.hook());
    engine.clock().set_clock(clock.hook());
    h.state().downloads.lock()->download_path = (h.home() / "dl").string();
  }

  // An item of `size` bytes (0: unknown) from `url`, failed for good at its
  // first failure.
  DownloadItem item(std::uint64_t size, std::optional<std::string> url = std::nullopt) const {
    DownloadItem i;
    i.id = "1";
    i.filename = "file.bin";
    i.path = folder.string();
    i.url = url.value_or(svc.base_url() + "/f");
    i.size = size;
    i.max_retries = 1;
    i.status = ItemStatus::queued;
    return i;
  }
  // The item as an attempt left it, for the next one.
  DownloadItem item(const Outcome& left, std::optional<std::string> url = std::nullopt) const {
    DownloadItem i = item(left.size, std::move(url));
    i.downloaded = left.downloaded;
    return i;
  }

  // Runs `i` once as the scheduler would, and reads what it booked.
  Outcome run(DownloadItem i) {
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    {
      auto d = h.state().downloads.lock();
      d->queue.clear();
      d->failed.clear();
      d->completed_paths.clear();
      bytes = d->bytes_downloaded;
      total = d->total_bytes;
      completed = d->completed_bytes;
    }
    const std::size_t events = h.shell().events().size();
    testing::run_item(h, std::move(i));
    Outcome out;
    {
      auto d = h.state().downloads.lock();
      out.booked = d->bytes_downloaded - bytes;
      out.learned = d->total_bytes - total;
      out.length = d->completed_bytes - completed;
      const DownloadItem* left = nullptr;
      if (d->completed_paths.contains(target.string())) {
        out.status = "completed";
      } else if (!d->failed.empty()) {
        left = &d->failed.back();
        out.error = left->error.value_or("");
      } else if (!d->queue.empty()) {
        left = &d->queue.front();
      } else {
        out.status = "cancelled";
      }
      if (left != nullptr) {
        out.status = records::EnumNames<ItemStatus>::names[static_cast<std::size_t>(left->status)];
        out.size = left->size;
        out.downloaded = left->downloaded;
      }
    }
    const auto all = h.shell().events();
    for (std::size_t n = events; n < all.size(); ++n) {
      if (all[n].first == "download-progress")
        out.progress.push_back(nlohmann::json::parse(all[n].second).at("download"));
    }
    return out;
  }
  // Runs it on another thread, for a test that acts while it runs.
  std::future<Outcome> start(DownloadItem i) {
    return std::async(std::launch::async, [this, i] { return run(i); });
  }
  std::uint64_t booked() { return h.state().downloads.lock()->bytes_downloaded; }
  // The bytes booked once the engine has read its clock three times over
  // without booking more: what the attempt has taken between two reads from
  // the connection (the pieces of one read come at one time, each booked
  // before the next reading). Stops waiting once `running` has ended.
  std::uint64_t settled(std::future<Outcome>& running) {
    for (;;) {
      const std::uint64_t readings = clock.readings();
      const std::uint64_t seen = booked();
      while (clock.readings() < readings + 3) {
        if (running.wait_for(1ms) == std::future_status::ready) return booked();
        wake();
      }
      if (booked() == seen) return seen;
    }
  }
  void set_bandwidth_limit(std::uint64_t mbps) {
    h.state().downloads.lock()->bandwidth_limit = mbps;
  }
  // The engine looks at the clock as the test has moved it.
  void wake() { download::engine_of(h.state()).wake(); }

  // Every piece is reported, so that the last report holds the attempt's
  // final count: more than the 200 ms between two reports pass at each
  // reading of the clock.
  void report_every_piece() { clock.set_step(250ms); }

  FakeService svc;
  FakeTimer timer;
  FakeClock clock;  // still unless a test moves it
  CommandHarness h;
  const fs::path folder = h.home() / "dl" / "S";
  const fs::path target = folder / "file.bin";
  const fs::path part = folder / "file.bin.part";
  const std::string data = pattern(50'000);
};

// The count that the last progress report of `out` gave.
std::uint64_t last_count(const Outcome& out) {
  return out.progress.empty() ? 0 : out.progress.back().at("downloaded").get<std::uint64_t>();
}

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
  report_every_piece();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    if (c.part_bytes > 0) {
      write_all(part, c.part_bytes <= n ? d.substr(0, c.part_bytes)
                                        : d + std::string(c.part_bytes - n, 'z'));
    }
    svc.clear_requests();
    svc.set_handler("GET", "/f", c.serve);
    const Outcome out = run(item(c.size));
    ASSERT_EQ(out.status, "completed") << out.error;
    EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(d));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(last_count(out), n);
    auto sent = svc.requests_to("/f");
    ASSERT_EQ(sent.size(), c.ranges_sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].header("Range"), c.ranges_sent[i]);
    EXPECT_FALSE(sent[0].header("Accept-Encoding").has_value());
    EXPECT_FALSE(sent[0].header("X-QEB-SESSION").has_value());
  }
}

TEST_F(TransferTest, SizeLearnedFromResumedLength) {
  write_all(part, data.substr(0, 1000));
  svc.set_reply("GET", "/f", Reply::file(data));
  const Outcome out = run(item(0));
  ASSERT_EQ(out.status, "completed") << out.error;
  EXPECT_EQ(out.learned, data.size());
  ASSERT_FALSE(out.progress.empty());
  EXPECT_EQ(out.progress.back().at("size"), data.size());
}

// A resumed reply that ends before the file's total (its Content-Range
// says so) is not booked complete: the attempt fails on the length, keeps
// what arrived, and the next one resumes from there.
TEST_F(TransferTest, ResumeShortOfTheTotalIsNotComplete) {
  const std::uint64_t n = data.size();
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "no Content-Length" : "with Content-Length");
    fs::remove(target);
    write_all(part, data.substr(0, 20'000));
    Reply short_reply = partial(data, 20'000, n);
    short_reply.body.resize(15'000);
    short_reply.headers = {{"Content-Range", "bytes 20000-34999/" + std::to_string(n)}};
    short_reply.chunked = chunked;
    svc.set_reply("GET", "/f", short_reply);
    const Outcome out = run(item(0));
    EXPECT_EQ(out.status, "failed");
    EXPECT_EQ(out.error, "Incomplete: got 35000 of " + std::to_string(n) + " bytes");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_all(part), data.substr(0, 35'000));
    EXPECT_EQ(out.learned, n);
    EXPECT_EQ(out.size, n);

    svc.clear_requests();
    svc.set_reply("GET", "/f", Reply::file(data));
    const Outcome again = run(item(out));
    ASSERT_EQ(again.status, "completed") << again.error;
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
    fs::remove(part);
    if (c.part_bytes) write_all(part, endless.substr(0, c.part_bytes));
    svc.set_reply("GET", "/f", c.reply);
    const Outcome out = run(item(c.size));
    EXPECT_EQ(out.status, "failed");
    const std::string tail = " of " + std::to_string(c.kept) + " bytes";
    EXPECT_EQ(out.error.rfind("Incomplete: got ", 0), 0u) << out.error;
    EXPECT_TRUE(out.error.ends_with(tail)) << out.error;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(read_all(part), endless.substr(0, c.kept));
    EXPECT_EQ(out.booked, c.kept - c.part_bytes);
    EXPECT_EQ(out.downloaded, c.kept);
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
    fs::remove(part);
    if (c.part_bytes) write_all(part, data.substr(0, c.part_bytes));
    svc.set_reply("GET", "/f", c.reply);
    const Outcome out = run(item(c.size));
    EXPECT_EQ(out.status, "failed");
    if (c.expected.back() == '*')
      EXPECT_EQ(out.error.rfind(c.expected.substr(0, c.expected.size() - 1), 0), 0u) << out.error;
    else
      EXPECT_EQ(out.error, c.expected);
    EXPECT_FALSE(fs::exists(target));
  }
  // A broken stream keeps what arrived for the next attempt.
  EXPECT_EQ(read_all(part), data.substr(0, 20'000));
}

TEST_F(TransferTest, LocalFailureTexts) {
  // The folder goes while the reply is on its way: the file cannot be made.
  svc.set_handler("GET", "/f", [&](const LoggedRequest&) {
    fs::remove_all(folder);
    return Reply::file(data);
  });
  EXPECT_EQ(run(item(data.size())).error, "Failed to open file: No such file or directory");
  // A folder with content stands at the target: the rename fails, the part stays.
  svc.set_reply("GET", "/f", Reply::file(data));
  fs::create_directories(target / "inside");
  const Outcome blocked = run(item(data.size()));
  EXPECT_EQ(blocked.error.rfind("Rename error: ", 0), 0u) << blocked.error;
  EXPECT_EQ(sha256_hex(read_all(part)), sha256_hex(data));
  // Nothing listens: the request itself fails.
  const Outcome refused = run(item(0, "http://127.0.0.1:1/f"));
  EXPECT_EQ(refused.error.rfind("Request failed: ", 0), 0u) << refused.error;
}

// A file that arrives whole within the write buffer takes its name in one
// step: no part file is made while it arrives, and whatever held the name
// is replaced as a rename would replace it, a link as a link.
TEST_F(TransferTest, SmallFileTakesItsNameInOneStep) {
  const fs::path outside = h.home() / "outside.txt";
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
         fs::create_directories(folder);
         fs::create_symlink(outside, target);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target);
    c.before();
    // Half of it, then a pause until the test has looked: one service per
    // case, as a held reply goes out for good once released.
    FakeService halves;
    Reply held = Reply::file(data);
    held.hold_after = data.size() / 2;
    halves.set_reply("GET", "/f", held);
    const std::uint64_t before = booked();
    auto running = start(item(data.size(), halves.base_url() + "/f"));
    EXPECT_TRUE(eventually([&] { return booked() - before == data.size() / 2; }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    halves.release_held();
    const Outcome out = running.get();
    ASSERT_EQ(out.status, "completed") << out.error;
    EXPECT_EQ(out.length, data.size());
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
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
  FakeService first_piece;
  Reply held{.body = big, .content_type = "x/y", .piece_size = 65'536};
  held.hold_after = 65'536;
  first_piece.set_reply("GET", "/f", held);
  auto running = start(item(big.size(), first_piece.base_url() + "/f"));
  ASSERT_TRUE(eventually([&] { return booked() == 65'536; }));
  fs::create_directory(part);
  first_piece.release_held();
  const Outcome failed = running.get();
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error.rfind("Failed to open file: ", 0), 0u) << failed.error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));

  fs::remove(part);
  report_every_piece();
  const Outcome again = run(item(failed, first_piece.base_url() + "/f"));
  ASSERT_EQ(again.status, "completed") << again.error;
  EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(big));
  EXPECT_EQ(last_count(again), big.size());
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
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    fs::remove(target);
    fs::remove(part);
    const std::uint64_t before = booked();
    auto running = start(item(big.size()));
    ASSERT_TRUE(eventually([&] { return booked() - before >= 100'000; }));
    {
      auto d = h.state().downloads.lock();
      (cancel ? d->cancelled : d->paused) = true;
    }
    const Outcome stopped = running.get();
    {
      auto d = h.state().downloads.lock();
      d->cancelled = false;
      d->paused = false;
    }
    EXPECT_EQ(stopped.status, cancel ? "cancelled" : "paused");
    const std::string kept = read_all(part);
    EXPECT_EQ(kept.size(), stopped.booked);
    if (!cancel) {
      EXPECT_EQ(kept.size(), stopped.downloaded);
    }
    EXPECT_EQ(kept, big.substr(0, kept.size()));
    EXPECT_LT(kept.size(), big.size());

    svc.clear_requests();
    const Outcome resumed = run(item(big.size()));
    ASSERT_EQ(resumed.status, "completed") << resumed.error;
    EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(big));
    EXPECT_EQ(svc.requests_to("/f").at(0).header("Range"),
              "bytes=" + std::to_string(kept.size()) + "-");
  }
}

// On a slow line what arrived more than a second ago is on disk, not only in
// the write buffer: a killed program loses seconds of data at most.
TEST_F(TransferTest, SlowLineReachesTheDiskEverySecond) {
  constexpr std::size_t kFirst = 40'000;
  const std::string body = pattern(400'000, 5);
  FakeService slow;
  Reply held{.body = body, .content_type = "x/y", .piece_size = 16'384};
  held.hold_after = kFirst;
  slow.set_reply("GET", "/f", held);
  const FakeClock::TimePoint still = clock.now();
  auto running = start(item(body.size(), slow.base_url() + "/f"));
  ASSERT_TRUE(eventually([&] { return booked() == kFirst; }));
  clock.set(still + 1s);
  wake();
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(part, ec) == kFirst;
  }));
  slow.release_held();
  const Outcome out = running.get();
  ASSERT_EQ(out.status, "completed") << out.error;
  EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(body));
}

// The first piece is reported at once, later ones only once more than
// 200 ms have passed since the last report: here the pieces after a pause
// all come at one moment, 200 or 201 ms after the first.
TEST_F(TransferTest, ProgressFirstPieceThenSpaced) {
  constexpr std::size_t kFirst = 10'000;
  struct Case {
    std::chrono::milliseconds pause;
    std::size_t reports;
  };
  for (const Case& c : {Case{200ms, 1}, Case{201ms, 2}}) {
    SCOPED_TRACE(c.pause.count());
    FakeService pieces;  // one per case: a held reply goes out for good once released
    Reply held{.body = data, .content_type = "x/y", .piece_size = 1000, .piece_delay = 1ms};
    held.hold_after = kFirst;
    pieces.set_reply("GET", "/f", held);
    fs::remove(target);
    const std::uint64_t before = booked();
    auto running = start(item(data.size(), pieces.base_url() + "/f"));
    ASSERT_TRUE(eventually([&] { return booked() - before == kFirst; }));
    clock.advance(c.pause);
    pieces.release_held();
    const Outcome out = running.get();
    ASSERT_EQ(out.status, "completed") << out.error;
    ASSERT_EQ(out.progress.size(), c.reports);
    EXPECT_LE(out.progress[0].at("downloaded").get<std::uint64_t>(), kFirst);
    if (c.reports == 2) {
      EXPECT_GT(out.progress[1].at("downloaded").get<std::uint64_t>(), kFirst);
    }
  }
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
           {1, 1, 100'000'000, 5000},    // far ahead: one hold is 5 s at most
           {0, 1000, 1'000'000'000, 0},  // no limit
           {8, 500, 1'048'576, 500},     // 1 MiB/s: 1 MiB after 0.5 s waits 0.5 s
       }) {
    EXPECT_EQ(download::throttle_delay_ms(c.limit, c.elapsed_ms, c.bytes), c.delay)
        << c.limit << " " << c.elapsed_ms << " " << c.bytes;
  }
}

// The limited attempt is held until its average meets the limit: receiving
// goes on once the engine's clock reaches the time at which the bytes so far
// make the limit's rate, not before, and not much later.
TEST_F(TransferTest, ThrottleHoldsTheAverage) {
  constexpr std::uint64_t kRate = 131'072;  // 1 Mbit/s in bytes per second
  constexpr std::size_t kFirst = 16'384;
  const std::string body = pattern(400'000, 3);
  FakeService fast;
  Reply held{.body = body, .content_type = "x/y", .piece_size = 16'384};
  held.hold_after = kFirst;
  fast.set_reply("GET", "/f", held);
  set_bandwidth_limit(1);
  // The head and the first piece arrive at `head_at`, when nothing is expected yet.
  const FakeClock::TimePoint head_at = clock.now();
  auto running = start(item(body.size(), fast.base_url() + "/f"));
  ASSERT_TRUE(eventually([&] { return booked() == kFirst; }));
  clock.advance(1ms);
  fast.release_held();
  ASSERT_TRUE(eventually([&] { return booked() > kFirst; }));

  // Each time, the clock moves to just short of where the average meets the
  // limit, where receiving stays held, and then there (a millisecond at a
  // time past that while nothing comes).
  std::uint64_t taken = settled(running);
  int held_short = 0;
  while (running.wait_for(0ms) != std::future_status::ready) {
    const auto meets = head_at + std::chrono::milliseconds((taken * 1000 + kRate - 1) / kRate);
    if (clock.now() < meets - 2ms) {
      clock.set(meets - 2ms);
      EXPECT_EQ(settled(running), taken);
      ++held_short;
    }
    clock.set(std::max(meets, clock.now() + 1ms));
    taken = settled(running);
  }
  EXPECT_GT(held_short, 0);
  const Outcome out = running.get();
  ASSERT_EQ(out.status, "completed") << out.error;
  EXPECT_EQ(sha256_hex(read_all(target)), sha256_hex(body));
  const auto on_the_clock =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - head_at).count();
  const double ideal_ms = static_cast<double>(body.size()) / kRate * 1000.0;
  EXPECT_LT(static_cast<double>(on_the_clock), ideal_ms * 1.05);
}

}  // namespace
}  // namespace vorlen::download
