#include "catalog/download_url.h"

#include <nlohmann/json.hpp>

#include "net/endpoints.h"
#include "net/json_body.h"

namespace vorlen {

Result<std::string> fetch_download_url(const net::Session& http, const std::string& session_id,
                                       const std::string& key,
                                       std::optional<std::uint64_t> studio_id) {
  net::Request request;
  request.method = "POST";
  request.url = http.settings().api_base_url + net::endpoints::kDownloadUrl;
  request.session_id = session_id;
  request.json_body =
      nlohmann::json{{"key", key}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (studio_id) request.query.emplace_back("studioId", std::to_string(*studio_id));

  auto response = net::perform(http, request);
  if (!response) {
    const Error& error = response.error();
    if (error.status == 0) return fail(error.prefixed("URL request failed: "));
    // A refusal whose body broke off is shown with an empty body.
    if (!net::is_success(error.status)) {
      return fail(ErrorKind::http_status,
                  "URL request failed (" + net::status_text(error.status) + "): ", error.status);
    }
    return fail(error.prefixed("Failed to parse URL response: "));
  }
  if (!net::is_success(response->status)) {
    return fail(ErrorKind::http_status,
                "URL request failed (" + net::status_text(response->status) +
                    "): " + net::lossy_text(response->body),
                response->status);
  }
  auto body = net::parse_json_body(response->body);
  if (!body) return fail(ErrorKind::parse, "Failed to parse URL response: " + body.error().message);
  if (body->is_object()) {
    auto url = body->find("url");
    if (url != body->end() && url->is_string()) return url->get<std::string>();
  }
  return fail(ErrorKind::parse, "URL missing from response");
}

}  // namespace vorlen
