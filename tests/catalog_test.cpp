// The catalog request and the studio search, against the fake service.

#include <gtest/gtest.h>

#include "catalog/catalog_service.h"
#include "net/http_client.h"
#include "net/service_request.h"
#include "support/command_harness.h"
#include "support/fake_service.h"

namespace vorlen {
namespace {

using nlohmann::json;
using testing::CommandHarness;
using testing::FakeService;
using testing::Reply;
namespace paths = testing::fake_paths;

// Each test gets its own service and a harness built from that service's settings. svc must stay
// declared above h: members are initialised in declaration order, and h's initialiser already
// calls svc.settings().
class CatalogTest : public ::testing::Test {
 protected:
  FakeService svc;
  CommandHarness h{svc.settings()};

  // Writes the session id straight into the state instead of logging in, so the service's request
  // log holds just what the test itself sends.
  void sign_in(const std::string& session = "sid-1") {
    h.state().auth.lock()->session_id = session;
  }
};

TEST_F(CatalogTest, NoSessionSendsNothing) {
  auto a = h.call("get_download_catalog");
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->text, "Not authenticated");
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(CatalogTest, RelaysTheCatalogOfTheSelectedStudioWithSortedKeys) {
  // The blanks must reach the session header unchanged, which is checked on the logged request
  // below.
  sign_in("sid with inner blanks");
  // The reply carries keys the catalog does not have ("extra", "unknown") and leaves most known
  // ones out, so one call covers both dropping and filling in.
  svc.set_reply("GET", paths::catalog,
                Reply::json({{"studio", {{"url", "grace"}, {"id", 7}, {"extra", 1}}},
                             {"stats", {{"total_videos", 3}}},
                             {"unknown", {1, 2}}}));
  auto own = h.call("get_download_catalog");
  ASSERT_TRUE(own->ok) << own->text;
  // The whole text is compared, which pins key order and defaults together: a missing total_bytes
  // or total_files becomes null, while other missing counts such as total_audios become 0.
  EXPECT_EQ(
      own->text,
      R"({"files":null,"playlists":null,"postings":null,"stats":{"audio_bytes":0,"pdf_bytes":0,)"
      R"("total_artworks":0,"total_audios":0,"total_bytes":null,"total_files":null,"total_pdfs":0,)"
      R"("total_playlists":0,"total_postings":0,"total_videos":3,"video_bytes":0},)"
      R"("studio":{"id":7,"name":null,"url":"grace"}})");

  // The first call ran with no studio selected and must send an empty query; this one must name
  // studio 42.
  h.state().downloads.lock()->studio_id = 42;
  ASSERT_TRUE(h.call("get_download_catalog")->ok);

  auto sent = svc.requests_to(paths::catalog);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].raw_query, "");
  EXPECT_EQ(sent[0].header("X-QEB-SESSION"), "sid with inner blanks");
  EXPECT_EQ(sent[1].raw_query, "studioId=42");
}

TEST_F(CatalogTest, FailureTexts) {
  sign_in();
  // An error status is reported with its body after the colon. The 500 reply stops after 10 of its
  // 100 bytes, and none of those ten may show up in the text. Valid JSON of the wrong shape, such
  // as a number for "files", reads the same as a body that is no JSON.
  struct Case {
    Reply reply;
    std::string error;
    bool whole;  // false: the text goes on with the client's description
  } cases[] = {
      {Reply::text("no such studio", 404), "Catalog request failed (404 Not Found): no such studio",
       true},
      {Reply{.status = 500, .body = std::string(100, 'x'), .drop_after = 10},
       "Catalog request failed (500 Internal Server Error): ", true},
      {Reply::text("<html>", 200), "Failed to parse catalog: error decoding response body", true},
      {Reply::json({{"files", 5}}), "Failed to parse catalog: error decoding response body", true},
      {Reply{.status = 200, .body = "{\"studio\":{}}   ", .drop_after = 5},
       "Failed to parse catalog: ", false},
  };
  for (const auto& c : cases) {
    svc.set_reply("GET", paths::catalog, c.reply);
    auto a = h.call("get_download_catalog");
    EXPECT_FALSE(a->ok);
    if (c.whole) {
      EXPECT_EQ(a->text, c.error);
    } else {
      EXPECT_EQ(a->text.substr(0, c.error.size()), c.error) << a->text;
      // A text equal to the prefix would pass the check above, so this asks for some description
      // after it.
      EXPECT_GT(a->text.size(), c.error.size());
    }
  }
  // An empty object is a valid catalog.
  svc.set_reply("GET", paths::catalog, Reply::json(json::object()));
  EXPECT_TRUE(h.call("get_download_catalog")->ok);
}

TEST(CatalogTransport, RefusedConnection) {
  ServiceSettings settings;
  {
    // The settings are copied out before the service is destroyed at the end of this block. The
    // call below therefore has nobody to connect to and fails without any status to report.
    FakeService gone;
    settings = gone.settings();
  }
  CommandHarness h{settings};
  h.state().auth.lock()->session_id = "sid";
  auto a = h.call("get_download_catalog");
  EXPECT_FALSE(a->ok);
  // rfind with position 0 tests only the start of the text, so this means "begins with".
  EXPECT_EQ(a->text.rfind("Catalog request failed: ", 0), 0u) << a->text;
  EXPECT_GT(a->text.size(), std::string("Catalog request failed: ").size());
}

// A large studio's catalog runs far past the small replies' cap, and takes
// minutes on a slow line: its request reads it whole, bound by no deadline
// or floor, and hands it to the catalog reader.
TEST(CatalogSize, ALargeStudiosCatalogIsReadWhole) {
  FakeService svc;
  net::HttpClient http(svc.settings());
  const std::string link =
      "https://grace.studios.vorlen.example/m/v.mp4?Signature=" + std::string(700, 's');
  const net::Request request = catalog_request(svc.settings(), "sid", 7);
  EXPECT_FALSE(request.total_timeout);
  EXPECT_FALSE(request.rate_floor);
  ASSERT_TRUE(request.max_body_bytes);
  // The link is 755 characters long, so the cap must allow at least 1,000,000 * 805 = 805,000,000
  // bytes.
  EXPECT_GE(*request.max_body_bytes, 1'000'000 * (link.size() + 50));  // a million such files

  std::string body = R"({"files":[)";
  // Growing until the body passes kMaxBodyBytes keeps the test meaningful if that constant
  // changes.
  for (std::size_t i = 0; body.size() <= net::kMaxBodyBytes; ++i) {
    if (i > 0) body += ',';
    body += R"({"key":"k/)" + std::to_string(i) + R"(","url":")" + link + R"(","size":1})";
  }
  body += "]}";
  svc.set_reply("GET", paths::catalog, Reply{.body = body});
  // Sent without the catalog reader, so only the transport's own limits can fail here.
  auto read = net::request_service(http, request, {});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->body.size(), body.size());

  // Reading so much takes the reader minutes in a sanitizer build: this
  // one is no catalog, and the reader stops at its first value. What
  // matters is that it got that far.
  svc.set_reply(
      "GET", paths::catalog,
      Reply{.body = R"({"files":5,"more":")" + std::string(net::kMaxBodyBytes, 'm') + R"("})"});
  auto catalog = fetch_catalog(http, "sid", std::nullopt);
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message, "Failed to parse catalog: error decoding response body");
}

TEST_F(CatalogTest, StudioSearchNeedsAdministratorMode) {
  // The mode is checked before anything is sent, so the request log stays empty.
  auto a = h.call("get_studios", {{"search", ""}});
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->text, "Administrator mode is required");
  EXPECT_TRUE(svc.requests().empty());
}

// nested(3) is "[[[]]]". The object in nested_result adds one level, so nested_result(126) is 127
// deep and just passes, while 127 makes 128 and fails.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string nested_result(int levels) { return R"({"result":)" + nested(levels) + "}"; }

TEST_F(CatalogTest, StudioSearchRepliesTheResultWhateverTheStatus) {
  h.state().auth.lock()->admin_unlocked = true;
  // A missing "result" gives an empty list even with a 404, but an explicit null is relayed as
  // null. The 100,000 level reply must end in the same parse error as the one that is a single
  // level too deep.
  struct Case {
    Reply reply;
    bool ok;
    std::string text;
  } cases[] = {
      {Reply::json({{"result", {{{"id", 1}, {"organization", "A"}, {"url", "a"}}}}}), true,
       R"([{"id":1,"organization":"A","url":"a"}])"},
      {Reply::json({{"nothing", 1}}, 404), true, "[]"},
      {Reply::json({{"result", nullptr}}), true, "null"},
      {Reply::json(json::array({1, 2})), true, "[]"},
      {Reply::text("<html>", 200), false, "Parse failed: error decoding response body"},
      // Replies nest at most 127 levels, the body itself the first.
      {Reply::text(nested_result(126), 200), true, nested(126)},
      {Reply::text(nested_result(127), 200), false, "Parse failed: error decoding response body"},
      {Reply::text(nested_result(100'000), 200), false,
       "Parse failed: error decoding response body"},
  };
  for (const auto& c : cases) {
    svc.set_reply("GET", paths::search_studio, c.reply);
    auto a = h.call("get_studios", {{"search", "grace church & co"}});
    EXPECT_EQ(a->ok, c.ok) << a->text;
    EXPECT_EQ(a->text, c.text);
  }
  auto sent = svc.requests_to(paths::search_studio);
  ASSERT_FALSE(sent.empty());
  // Blanks become plus signs and the ampersand is escaped; left bare, it would end the query value
  // and start another parameter.
  EXPECT_EQ(sent[0].raw_query, "query=grace+church+%26+co");
  EXPECT_FALSE(sent[0].header("X-QEB-SESSION").has_value());
}

}  // namespace
}  // namespace vorlen
