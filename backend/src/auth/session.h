#pragma once
// Small operations on the sign-in state, and the check of a stored session
// against the service.

#include <cstdint>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "records/status_records.h"
#include "state/app_state.h"

namespace vorlen {

// A copy of the session id; nothing when signed out.
[[nodiscard]] std::optional<std::string> current_session_id(Locked<AuthState>& auth);

// Takes the values from the live state; the caller holds the auth lock.
[[nodiscard]] AuthStatus make_auth_status(const AuthState& auth);

// The sign-in status as the page sees it, taken under one hold of the lock.
[[nodiscard]] AuthStatus snapshot_auth_status(Locked<AuthState>& auth);

// Whether the signed-in account may act on `studio_id`: its own studio, or
// any with administrator mode unlocked.
[[nodiscard]] bool may_use_studio(AppState& state, std::uint64_t studio_id);

enum class SessionCheck { valid, rejected, undecided };

// GET of the catalog with the session header; only the status is looked at:
// 2xx valid, 401 or 403 rejected, anything else (or no reply) undecided.
[[nodiscard]] SessionCheck check_session(const net::HttpClient& http,
                                         const std::string& session_id);

}  // namespace vorlen
