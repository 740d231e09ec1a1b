#pragma once
// A request to the service as an operation of the program sees it: sent,
// its status tested, and every way it can fail worded with the operation's
// own texts, e.g. for the catalog:
//
//   no reply                "Catalog request failed: " + the client's description
//   a failing status        "Catalog request failed (404 Not Found): " + the service's text
//   a body that breaks off  "Failed to parse catalog: " + the client's description
//   a body that won't read  "Failed to parse catalog: error decoding response body"
//
// Text from the service (the body of a refusal) is cut to `kServiceTextChars`
// characters on one line: a service can put anything in it, and an error
// ends up on the page and in the state file. The operation's own words
// before it stay whole.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/http_client.h"

namespace vorlen::net {

struct FailureTexts {
  // Before the client's description when no reply came.
  std::string_view no_reply = {};
  // Before the description of a reply whose body could not be read whole or
  // does not decode as what the operation reads.
  std::string_view unreadable = {};
  // The error of a status outside 200 to 299 (ErrorKind::http_status):
  // "{status}" stands for the status ("404 Not Found") and "{body}" for the
  // start of the body as service text; the body of a refusal is read only
  // when "{body}" appears, and then only as far as the text shows it. A
  // refusal whose body breaks off, or declares a length past the request's
  // cap, shows it empty. Empty: every status is a reply, whose body is read
  // for the caller to judge.
  std::string_view refused = {};
};

// The request sent and its status tested as `texts` says.
[[nodiscard]] Result<Response> request_service(const HttpClient& client, const Request& request,
                                               const FailureTexts& texts);

// What request_service does, for a request that runs as an Exchange: its
// handlers, then finish() with what the exchange gave. Not copied or moved
// while its handlers are in use.
class ServiceReply {
 public:
  explicit ServiceReply(const FailureTexts& texts);
  ServiceReply(const ServiceReply&) = delete;
  ServiceReply& operator=(const ServiceReply&) = delete;

  [[nodiscard]] HeadHandler head_handler();
  [[nodiscard]] ChunkHandler chunk_handler();
  [[nodiscard]] Result<Response> finish(Result<StreamResult> result);

 private:
  FailureTexts texts_;
  bool tests_status_;
  bool shows_body_;
  bool refused_ = false;
  Response response_;
};

// The reply's body as JSON; otherwise `unreadable` and the decoding error.
[[nodiscard]] Result<nlohmann::json> json_reply(const Response& response,
                                                const FailureTexts& texts);

// A reply whose body reads as JSON.
struct JsonResponse {
  int status = 0;
  nlohmann::json body;
};

// The request sent, its status tested as `texts` says, and the reply's body
// read as JSON (json_reply).
[[nodiscard]] Result<JsonResponse> request_json(const HttpClient& client, const Request& request,
                                                const FailureTexts& texts);

// The error of a body that does not decode as the operation's record.
[[nodiscard]] Error undecodable_reply(const FailureTexts& texts);

inline constexpr std::size_t kServiceTextChars = 300;

// The start of a text from the service, fit to follow our own words in a
// message: invalid UTF-8 becomes U+FFFD, line breaks and other control
// characters become blanks, and it ends after `kServiceTextChars` characters.
[[nodiscard]] std::string service_text(std::string_view bytes);

}  // namespace vorlen::net
