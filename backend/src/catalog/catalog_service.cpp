#include "catalog/catalog_service.h"

#include "auth/session.h"
#include "net/exchange.h"
#include "net/json_body.h"

namespace vorlen {

std::optional<std::string> catalog_session_id(AppState& state) {
  return current_session_id(state.auth);
}

tl::expected<CatalogResponse, std::string> fetch_catalog(const ServiceSettings& settings,
                                                         const std::string& session_id,
                                                         std::optional<std::uint64_t> studio_id) {
  net::Request request;
  request.url = settings.api_base_url + "/app/download/catalog";
  request.session_id = session_id;
  if (studio_id) request.query.emplace_back("studioId", std::to_string(*studio_id));

  net::Exchange ex = net::exchange(settings, request, /*read_failed_body=*/true);
  if (!ex.head) return tl::unexpected("Catalog request failed: " + ex.error->message);
  if (!net::is_success(ex.head->status)) {
    // A body that could not be read whole is shown as empty.
    std::string body = ex.error ? std::string() : net::lossy_text(ex.body);
    return tl::unexpected("Catalog request failed (" + net::status_text(ex.head->status) +
                          "): " + body);
  }
  if (ex.error) return tl::unexpected("Failed to parse catalog: " + ex.error->message);
  auto catalog = parse_catalog_response(ex.body);
  if (!catalog)
    return tl::unexpected("Failed to parse catalog: " + std::string(net::kDecodingError));
  return std::move(*catalog);
}

CommandResult get_download_catalog(const CommandContext& ctx) {
  auto session = catalog_session_id(*ctx.state);
  if (!session) return reply_error("Not authenticated");
  std::optional<std::uint64_t> studio_id = ctx.state->downloads.lock()->studio_id;
  auto catalog = fetch_catalog(*ctx.app.settings, *session, studio_id);
  if (!catalog) return reply_error(catalog.error());
  try {
    return reply_json(catalog_response_to_value(*catalog));
  } catch (const std::exception& e) {
    return reply_error(std::string("Serialization error: ") + e.what());
  }
}

CommandResult get_studios(const CommandContext& ctx, const std::string& search) {
  if (!ctx.state->auth.lock()->admin_unlocked) return reply_error("Administrator mode is required");
  const ServiceSettings& settings = *ctx.app.settings;
  net::Request request;
  request.url = settings.api_base_url + "/app/searchStudio";
  request.query.emplace_back("query", search);

  // The status is not examined: any answer's body is read as JSON.
  net::Exchange ex = net::exchange(settings, request, /*read_failed_body=*/true);
  if (!ex.head) return reply_error("Search failed: " + ex.error->message);
  if (ex.error) return reply_error("Parse failed: " + ex.error->message);
  auto body = net::parse_json_body(ex.body);
  if (!body) return reply_error("Parse failed: " + body.error());
  if (body->is_object()) {
    auto result = body->find("result");
    if (result != body->end()) return reply_json(*result);
  }
  return reply_json(nlohmann::json::array());
}

}  // namespace vorlen
