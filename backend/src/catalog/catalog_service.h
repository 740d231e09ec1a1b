#pragma once
// The studio's catalog from the library API, and the administrators' studio
// search.

#include <cstdint>
#include <optional>
#include <string>

#include "base/command_result.h"
#include "base/error.h"
#include "net/http_client.h"
#include "records/catalog_records.h"
#include "state/command_context.h"

namespace vorlen {

// A copy of the signed-in session id; nothing when signed out.
[[nodiscard]] std::optional<std::string> catalog_session_id(AppState& state);

// The largest catalog read: a catalog with signed links takes about 700
// bytes a file, so a million files fit.
inline constexpr std::uint64_t kMaxCatalogBytes = std::uint64_t{1} << 30;

// GET /app/download/catalog, for the account's own studio or for `studio_id`.
// A large studio's catalog takes minutes on a slow line: the request has no
// deadline and no rate floor, only the idle time-out, and a cap of
// `kMaxCatalogBytes`.
[[nodiscard]] net::Request catalog_request(const ServiceSettings& settings,
                                           const std::string& session_id,
                                           std::optional<std::uint64_t> studio_id);
[[nodiscard]] Result<CatalogResponse> fetch_catalog(const net::HttpClient& http,
                                                    const std::string& session_id,
                                                    std::optional<std::uint64_t> studio_id);

// Command handlers.
[[nodiscard]] CommandResult get_download_catalog(const CommandContext& ctx);
[[nodiscard]] CommandResult get_studios(const CommandContext& ctx, const std::string& search);

}  // namespace vorlen
