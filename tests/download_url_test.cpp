// The link lookup by storage key against the fake library API.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/download_url.h"
#include "net/service_request.h"
#include "support/fake_service.h"

namespace vorlen {
namespace {

using testing::FakeService;
using testing::Reply;
namespace paths = testing::fake_paths;

// The lookup of a run (ItemRun::look_up) made at once: the program's request
// with session "sid", sent through its client, and the link read from the
// reply as the run reads it.
Result<std::string> look_up(const net::HttpClient& http, const std::string& key,
                            std::optional<std::uint64_t> studio_id) {
  return read_download_url(net::request_service(
      http, download_url_request(http, "sid", key, studio_id), download_url_texts()));
}

TEST(DownloadUrl, SendsKeySessionAndStudio) {
  FakeService svc;
  net::HttpClient http(svc.settings());
  svc.set_reply("POST", paths::download_url, Reply::json({{"url", "https://x.example/a"}}));
  auto link = look_up(http, "k/1.mp4", 42);
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(*link, "https://x.example/a");
  const auto sent = svc.requests_to(paths::download_url).at(0);
  EXPECT_EQ(sent.header("X-QEB-SESSION"), "sid");
  EXPECT_EQ(sent.param("studioId"), "42");
  EXPECT_EQ(sent.json(), (nlohmann::json{{"key", "k/1.mp4"}}));
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  ASSERT_TRUE(look_up(http, "k", std::nullopt));
  EXPECT_FALSE(svc.requests_to(paths::download_url).at(1).param("studioId"));
}

TEST(DownloadUrl, ReplyTable) {
  FakeService svc;
  net::HttpClient http(svc.settings());
  // A refusal's page runs on for megabytes and lines: the error keeps the
  // start of it, on one line.
  const std::string page = "<html>\r\n<body>\n" + std::string(4 << 20, 'x') + "\n</body>";
  const std::string page_start = "<html>  <body> " + std::string(285, 'x');
  struct Case {
    Reply reply;
    std::string expected;  // link, or the error text
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {Reply::json({{"url", ""}}), "", true},
           {Reply::json({{"url", 5}}), "URL missing from response", false},
           {Reply::json(nlohmann::json::array()), "URL missing from response", false},
           {Reply::text("not json"), "Failed to parse URL response: error decoding response body",
            false},
           {Reply::text("gone", 410), "URL request failed (410 Gone): gone", false},
           {Reply::text(page, 500), "URL request failed (500 Internal Server Error): " + page_start,
            false},
       }) {
    svc.set_reply("POST", paths::download_url, c.reply);
    auto link = look_up(http, "k", std::nullopt);
    EXPECT_EQ(link.has_value(), c.ok);
    EXPECT_EQ(link ? *link : link.error().message, c.expected);
  }
  ServiceSettings nowhere = svc.settings();
  nowhere.api_base_url = "http://127.0.0.1:1";
  auto refused = look_up(net::HttpClient(nowhere), "k", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("URL request failed: ", 0), 0u);
}

}  // namespace
}  // namespace vorlen
