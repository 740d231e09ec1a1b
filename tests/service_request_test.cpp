// Service text in error messages: cut short, on one line, whole characters;
// and a refusal read no further than its message shows. The texts of each
// operation are tested with the operation.

#include "net/service_request.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_service.h"

namespace vorlen {
namespace {

using testing::FakeService;
using testing::Reply;
using namespace std::string_literals;

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ServiceText, OneShortLineOfWholeCharacters) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Not Found", "Not Found"},
      {"empty", "", ""},
      {"line breaks and controls", "a\r\nb\tc\0d\x7F"s + "e\x1B[0m", "a  b c d e [0m"},
      {"C1 control, line and paragraph separators",
       "a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       "a b c d"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3",
       "a" + replacement + "b" + replacement},
      {"exactly the limit", std::string(300, 'a'), std::string(300, 'a')},
      {"one past the limit", std::string(301, 'a'), std::string(300, 'a')},
      {"two-byte characters count once", times(e_acute, 400), times(e_acute, 300)},
      {"the last character stays whole", std::string(299, 'a') + euro + "b",
       std::string(299, 'a') + euro},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::service_text(c.in), c.out);
  }
}

// A refusal that runs on past the body cap still shows its start: only that
// much of it is read, not the whole body.
TEST(ServiceRequest, ARefusalIsReadOnlyAsFarAsItsTextShows) {
  FakeService svc;
  net::HttpClient http(svc.settings());
  svc.set_reply("GET", "/r",
                Reply{.status = 503,
                      .body = std::string(net::kMaxBodyBytes + 1, 'x'),
                      .content_type = "text/plain",
                      .chunked = true});
  net::Request request;
  request.url = svc.base_url() + "/r";
  const net::FailureTexts texts{.no_reply = "R failed: ",
                                .unreadable = "R unreadable: ",
                                .refused = "R failed ({status}): {body}"};
  auto result = net::request_service(http, request, texts);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::http_status);
  EXPECT_EQ(result.error().status, 503);
  EXPECT_EQ(result.error().message,
            "R failed (503 Service Unavailable): " + std::string(net::kServiceTextChars, 'x'));
}

}  // namespace
}  // namespace vorlen
