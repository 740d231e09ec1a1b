// The update check: version comparison, the four outcomes of the fetch,
// and the opener.

#include <gtest/gtest.h>

#include <limits>

#include "update/update_check.h"

namespace vorlen {
namespace {

// Parsing splits on dots and turns each piece into a number. A piece that is not plain digits,
// with at most one leading plus, or that does not fit 64 bits, counts as 0 instead of failing the
// whole string.
TEST(UpdateVersions, PartsAndComparisonAgainstOwnVersion) {
  using Parts = std::vector<std::uint64_t>;
  // Empty pieces keep their place as 0, so "1..2" has three parts and the empty string still gives
  // one.
  EXPECT_EQ(parse_version_parts("1.0.9"), (Parts{1, 0, 9}));
  EXPECT_EQ(parse_version_parts("1..2"), (Parts{1, 0, 2}));
  EXPECT_EQ(parse_version_parts(".1."), (Parts{0, 1, 0}));
  EXPECT_EQ(parse_version_parts(""), (Parts{0}));
  // Leading zeros and a single plus are accepted, but a second plus spoils the piece: "++4"
  // becomes 0.
  EXPECT_EQ(parse_version_parts("007.+3.++4"), (Parts{7, 3, 0}));
  EXPECT_EQ(parse_version_parts("-1.+.1 "), (Parts{0, 0, 0}));
  // The largest 64-bit value is kept; one more becomes 0 and is not clamped to the maximum.
  EXPECT_EQ(parse_version_parts("18446744073709551615.18446744073709551616"),
            (Parts{std::numeric_limits<std::uint64_t>::max(), 0}));

  struct Case {
    const char* latest;
    int against_own;  // compare_versions(latest, "1.0.9")
  } cases[] = {
      {"1.0.10", 1},
      {"1.0.9", 0},
      {"1.1", 1},
      {"2", 1},
      {"1.0.9.7", 0},
      {"V2.0.0", -1},
      {"1.0.10-beta", -1},
      {"+1.+1.0", 1},
      {"1..10", 1},
      {"0.0.0", -1},
      {"1.0.8", -1},
      {"18446744073709551616.0.0", -1},
      {"18446744073709551615", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_versions(c.latest, "1.0.9"), c.against_own) << c.latest;
  // Parts compare as numbers; as text, "9" would sort after "10".
  EXPECT_EQ(compare_versions("1.0.9", "1.0.10"), -1);
}

}  // namespace
}  // namespace vorlen

#include "support/command_harness.h"
#include "support/fake_service.h"

namespace vorlen {
namespace {

using nlohmann::json;
using testing::CommandHarness;
using testing::FakeService;
using testing::Reply;

// svc must stay declared before h and latest, because both are initialised from its settings.
class UpdateFetch : public ::testing::Test {
 protected:
  FakeService svc;
  CommandHarness h{svc.settings()};
  std::string latest = testing::fake_paths::update_latest(svc.settings().program_id);
  // The file name is appended unescaped, so a space in it stays a space in the expected link.
  std::string link(const std::string& file) {
    return svc.settings().update_base_url + "/api/programs/download/" + svc.settings().program_id +
           "/" + file;
  }
};

TEST_F(UpdateFetch, CheckOutcomes) {
  struct Case {
    Reply reply;
    bool ok;
    // Empty means the full update answer is compared as JSON, since its link depends on the fake
    // service's base URL.
    std::string text;
  } cases[] = {
      {Reply::json(
           {{"version", "1.0.10"}, {"notes", "Faster"}, {"files", {{"win", "setup 1.exe"}}}}),
       true, ""},
      {Reply::json({{"version", "1.0.9"}, {"files", {{"win", "x.exe"}}}}), true,
       R"({"available":false,"currentVersion":"1.0.9"})"},
      {Reply::json({{"version", 2}}), true, R"({"available":false,"currentVersion":"1.0.9"})"},
      {Reply::json(json::array({"2.0.0"})), true,
       R"({"available":false,"currentVersion":"1.0.9"})"},
      {Reply::json({{"version", "2"}, {"files", {{"win", 5}}}}), true,
       R"({"available":true,"currentVersion":"1.0.9","downloadUrl":"","latestVersion":"2","notes":""})"},
      {Reply::json({{"version", "9"}}, 404), true,
       R"({"available":false,"currentVersion":"1.0.9"})"},
      {Reply::text("oops", 500), true, R"({"available":false,"currentVersion":"1.0.9"})"},
      {Reply::text("<html>", 200), false, "Parse failed: error decoding response body"},
  };
  // A failed status (404, 500) reads as no update, even with a newer version in the body; only a
  // successful reply that is not JSON is an error.
  for (auto& c : cases) {
    svc.set_reply("GET", latest, c.reply);
    auto a = h.call("check_for_update");
    EXPECT_EQ(a->ok, c.ok) << a->text;
    if (c.text.empty()) {
      EXPECT_EQ(a->json(), (json{{"available", true},
                                 {"currentVersion", "1.0.9"},
                                 {"latestVersion", "1.0.10"},
                                 {"notes", "Faster"},
                                 {"downloadUrl", link("setup 1.exe")}}));
    } else {
      EXPECT_EQ(a->text, c.text);
    }
  }
  // No sign-in header ever goes to the update host.
  for (const auto& r : svc.requests()) EXPECT_FALSE(r.header("X-QEB-SESSION").has_value());
  EXPECT_TRUE(h.shell().opened().empty());
}

TEST_F(UpdateFetch, SlowHostCountsAsNoReplyOrUnreadable) {
  // A host that never answers within the total limit is "no reply".
  svc.set_reply("GET", latest,
                Reply{.status = 200, .body = "{}", .head_delay = std::chrono::seconds(11)});
  // The 30 seconds passed here exceed the 11-second delay, leaving room for the command to reach
  // its own limit first.
  auto a = h.call("check_for_update", json::object(), std::chrono::seconds(30));
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->text, R"({"available":false,"currentVersion":"1.0.9"})");
}

// The version is not consulted here: "0.1" still opens, while "9" without files fails. Unlike the
// check, a 404 is reported as an error.
TEST_F(UpdateFetch, OpenDownloadOutcomes) {
  struct Case {
    Reply reply;
    std::string error;  // empty: opened
  } cases[] = {
      {Reply::json({{"version", "0.1"}, {"files", {{"win", "a b.exe"}}}}), ""},
      {Reply::json({{"version", "9"}}), "No download URL for this platform"},
      {Reply::json("just a string"), "No download URL for this platform"},
      {Reply::json({{"files", {{"win", 1}}}}), "No download URL for this platform"},
      {Reply::text("gone", 404), "Could not fetch update info"},
      {Reply::text("<html>", 200), "Parse failed: error decoding response body"},
  };
  // Only the first case opens anything, which is why the list checked after the loop holds exactly
  // one link.
  for (auto& c : cases) {
    svc.set_reply("GET", latest, c.reply);
    auto a = h.call("open_update_download");
    if (c.error.empty()) {
      EXPECT_TRUE(a->ok) << a->text;
      EXPECT_EQ(a->text, "true");
    } else {
      EXPECT_FALSE(a->ok);
      EXPECT_EQ(a->text, c.error);
    }
  }
  // Up to date or not, the latest build's link is handed over as is, once.
  EXPECT_EQ(h.shell().opened(), std::vector<std::string>{link("a b.exe")});

  // This must follow the check of opened links above, which expects a single entry.
  svc.set_reply("GET", latest, Reply::json({{"files", {{"win", "a.exe"}}}}));
  h.shell().open_error = "no browser";
  auto a = h.call("open_update_download");
  EXPECT_EQ(a->text, "Failed to open URL: no browser");
}

TEST(UpdateTransport, UnreachableHost) {
  ServiceSettings settings;
  {
    // The service is destroyed at the end of this block, while the copied settings live on and
    // point at an address it no longer serves.
    FakeService gone;
    settings = gone.settings();
  }
  CommandHarness h{settings};
  // The same connection failure is hidden by the check, which answers "no update", but reported by
  // the opener.
  auto check = h.call("check_for_update");
  EXPECT_TRUE(check->ok);
  EXPECT_EQ(check->text, R"({"available":false,"currentVersion":"1.0.9"})");
  auto open = h.call("open_update_download");
  EXPECT_FALSE(open->ok);
  // Only the prefix is compared, as the rest is the transport's own message.
  EXPECT_EQ(open->text.rfind("Request failed: ", 0), 0u) << open->text;
}

}  // namespace
}  // namespace vorlen
