#include "catalog/catalog_service.h"

#include "auth/session.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/json_body.h"

namespace vorlen {

std::optional<std::string> catalog_session_id(AppState& state) {
  return current_session_id(state.auth);
}

Result<CatalogResponse> fetch_catalog(const net::Session& http, const std::string& session_id,
                                      std::optional<std::uint64_t> studio_id) {
  net::Request request;
  request.url = http.settings().api_base_url + net::endpoints::kCatalog;
  request.session_id = session_id;
  if (studio_id) request.query.emplace_back("studioId", std::to_string(*studio_id));

  auto response = net::perform(http, request);
  if (!response) {
    const Error& error = response.error();
    if (error.status == 0) return fail(error.prefixed("Catalog request failed: "));
    // A failing reply whose body could not be read whole is shown with an empty body.
    if (!net::is_success(error.status)) {
      return fail(
          ErrorKind::http_status,
          "Catalog request failed (" + net::status_text(error.status) + "): ", error.status);
    }
    return fail(error.prefixed("Failed to parse catalog: "));
  }
  if (!net::is_success(response->status)) {
    return fail(ErrorKind::http_status,
                "Catalog request failed (" + net::status_text(response->status) +
                    "): " + net::lossy_text(response->body),
                response->status);
  }
  auto catalog = parse_catalog_response(response->body);
  if (!catalog)
    return fail(ErrorKind::parse, "Failed to parse catalog: " + std::string(net::kDecodingError));
  return std::move(*catalog);
}

CommandResult get_download_catalog(const CommandContext& ctx) {
  auto session = catalog_session_id(*ctx.state);
  if (!session) return reply_error("Not authenticated");
  std::optional<std::uint64_t> studio_id = ctx.state->downloads.lock()->studio_id;
  auto catalog = fetch_catalog(*ctx.app.http, *session, studio_id);
  if (!catalog) return fail(std::move(catalog.error()));
  try {
    return reply_json(catalog_response_to_value(*catalog));
  } catch (const std::exception& e) {
    return reply_error(std::string("Serialization error: ") + e.what());
  }
}

CommandResult get_studios(const CommandContext& ctx, const std::string& search) {
  if (!ctx.state->auth.lock()->admin_unlocked) return reply_error("Administrator mode is required");
  const net::Session& http = *ctx.app.http;
  net::Request request;
  request.url = http.settings().api_base_url + net::endpoints::kSearchStudio;
  request.query.emplace_back("query", search);
  request.follow_redirects = true;  // carries no secret

  // The status is not examined: any answer's body is read as JSON.
  auto response = net::perform(http, request);
  if (!response) {
    const Error& error = response.error();
    return fail(error.prefixed(error.status == 0 ? "Search failed: " : "Parse failed: "));
  }
  auto body = net::parse_json_body(response->body);
  if (!body) return fail(body.error().prefixed("Parse failed: "));
  if (body->is_object()) {
    auto result = body->find("result");
    if (result != body->end()) return reply_json(*result);
  }
  return reply_json(nlohmann::json::array());
}

}  // namespace vorlen
