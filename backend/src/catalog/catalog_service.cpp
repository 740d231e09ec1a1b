/*
 * Fetches a studio's catalog and serves two commands over the library API. The catalog command
 * copies the session id and then the selected studio out of the shared state, and passes both
 * through request, download and parsing before the records become JSON again for the page. The
 * studio search depends on unlocked administrator mode, sends no session id and passes on part of
 * the answer as it came. Failures of either request go back to the page as the command's error.
 */
#include "catalog/catalog_service.h"

#include "auth/session.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/service_request.h"

namespace vorlen {

std::optional<std::string> catalog_session_id(AppState& state) {
  return current_session_id(state.auth);
}

net::Request catalog_request(const ServiceSettings& settings, const std::string& session_id,
                             std::optional<std::uint64_t> studio_id) {
  net::Request request;
  request.url = settings.api_base_url + net::endpoints::kCatalog;
  request.session_id = session_id;
  if (studio_id) request.query.emplace_back("studioId", std::to_string(*studio_id));
  request.max_body_bytes = kMaxCatalogBytes;
  request.total_timeout.reset();
  request.rate_floor.reset();
  return request;
}

Result<CatalogResponse> fetch_catalog(const net::HttpClient& http, const std::string& session_id,
                                      std::optional<std::uint64_t> studio_id) {
  const net::Request request = catalog_request(http.settings(), session_id, studio_id);
  const net::FailureTexts texts{.no_reply = "Catalog request failed: ",
                                .unreadable = "Failed to parse catalog: ",
                                .refused = "Catalog request failed ({status}): {body}"};
  auto response = net::request_service(http, request, texts);
  if (!response) return fail(std::move(response.error()));
  auto catalog = parse_catalog_response(response->body);
  // The parser's own error is dropped; the failure is built from the texts alone.
  if (!catalog) return fail(net::undecodable_reply(texts));
  return std::move(*catalog);
}

CommandResult get_download_catalog(const CommandContext& ctx) {
  auto session = catalog_session_id(*ctx.state);
  if (!session) return reply_error("Not authenticated");
  // The id is copied and the temporary from lock() ends with this statement, so the downloads
  // state is not held during a download that may take minutes.
  std::optional<std::uint64_t> studio_id = ctx.state->downloads.lock()->studio_id;
  auto catalog = fetch_catalog(*ctx.app.http, *session, studio_id);
  if (!catalog) return fail(std::move(catalog.error()));
  // Building the value and writing it both happen inside the try, so a standard exception from
  // either becomes an error reply.
  try {
    return reply_json(catalog_response_to_value(*catalog));
  } catch (const std::exception& e) {
    return reply_error(std::string("Serialization error: ") + e.what());
  }
}

CommandResult get_studios(const CommandContext& ctx, const std::string& search) {
  if (!ctx.state->auth.lock()->admin_unlocked) return reply_error("Administrator mode is required");
  const net::HttpClient& http = *ctx.app.http;
  net::Request request;
  request.url = http.settings().api_base_url + net::endpoints::kSearchStudio;
  request.query.emplace_back("query", search);
  request.follow_redirects = true;  // carries no secret

  // No refusal text: any answer's body is read as JSON.
  const net::FailureTexts texts{.no_reply = "Search failed: ", .unreadable = "Parse failed: "};
  auto reply = net::request_json(http, request, texts);
  if (!reply) return fail(std::move(reply.error()));
  const nlohmann::json& body = reply->body;
  // Only an object with "result" is passed on, whatever that value is: {"result": null} replies
  // null, while {} or a bare list replies [].
  if (body.is_object()) {
    auto result = body.find("result");
    if (result != body.end()) return reply_json(*result);
  }
  return reply_json(nlohmann::json::array());
}

}  // namespace vorlen
