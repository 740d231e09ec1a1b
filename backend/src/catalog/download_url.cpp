/*
 * Builds the link lookup and reads its answer, without sending anything itself. The caller runs
 * the request between the two steps and hands the outcome, failed or not, to read_download_url,
 * which passes a failed request's error through unchanged.
 */
#include "catalog/download_url.h"

#include <nlohmann/json.hpp>

#include "net/endpoints.h"
#include "net/service_request.h"

namespace vorlen {

net::Request download_url_request(const net::HttpClient& http, const std::string& session_id,
                                  const std::string& key, std::optional<std::uint64_t> studio_id) {
  net::Request request;
  request.method = "POST";
  request.url = http.settings().api_base_url + net::endpoints::kDownloadUrl;
  request.session_id = session_id;
  // The replace handler puts U+FFFD for ill-formed UTF-8 in the key; the default handler would
  // throw here.
  request.json_body =
      nlohmann::json{{"key", key}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (studio_id) request.query.emplace_back("studioId", std::to_string(*studio_id));
  return request;
}

const net::FailureTexts& download_url_texts() {
  // Static, because callers get a reference that must outlive this call.
  static const net::FailureTexts texts{.no_reply = "URL request failed: ",
                                       .unreadable = "Failed to parse URL response: ",
                                       .refused = "URL request failed ({status}): {body}"};
  return texts;
}

Result<std::string> read_download_url(Result<net::Response> response) {
  if (!response) return fail(std::move(response.error()));
  auto body = net::json_reply(*response, download_url_texts());
  if (!body) return fail(std::move(body.error()));
  if (body->is_object()) {
    auto url = body->find("url");
    // A "url" that is null or a number counts as missing; get<std::string>() would throw on it.
    if (url != body->end() && url->is_string()) return url->get<std::string>();
  }
  return fail(ErrorKind::parse, "URL missing from response");
}

}  // namespace vorlen
