#pragma once
// Signing in: the primary sign-in host first, the legacy sign-in on the
// library API when the primary refuses with 401 or 403; then the account's
// studio is looked up with the new session and the sign-in is stored.
// The password goes into the request bodies only: never stored or logged.

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "net/http_client.h"
#include "records/auth_records.h"
#include "state/app_state.h"

namespace vorlen {

// The LoginReply (keys sorted): {"error", "success": false} for a refusal,
// {"profile", "success": true} for a sign-in; an error message when a request
// could not be made or a reply body could not be read. Only a success
// changes the state (and saves the sign-in file).
[[nodiscard]] Result<nlohmann::json> login(const net::HttpClient& http, Locked<AuthState>& auth,
                                           const std::optional<std::filesystem::path>& home,
                                           const std::string& email, const std::string& password);

// The account's studio as the catalog names it for this session.
[[nodiscard]] Result<StudioInfo> fetch_studio_info(const net::HttpClient& http,
                                                   const std::string& session_id);

}  // namespace vorlen
