/*
 * Answers questions about the current sign-in: the first functions read the shared state under its
 * lock, and check_session asks the service without touching that state. Their results are copies
 * and can be outdated once the lock is gone, so a caller that acts on one must compare the session
 * id again under the lock.
 */
#include "auth/session.h"

#include "net/endpoints.h"
#include "net/http_client.h"

namespace vorlen {

std::optional<std::string> current_session_id(Locked<AuthState>& auth) {
  return auth.lock()->session_id;
}

AuthStatus make_auth_status(const AuthState& auth) {
  AuthStatus s;
  s.authenticated = auth.session_id.has_value();
  s.user = auth.user_profile;
  if (auth.studio_info) s.studio = catalog_studio_from(*auth.studio_info);
  s.admin_unlocked = auth.admin_unlocked;
  return s;
}

// The temporary lock lasts until the whole status is built, so its fields belong to one moment.
AuthStatus snapshot_auth_status(Locked<AuthState>& auth) { return make_auth_status(*auth.lock()); }

bool may_use_studio(AppState& state, std::uint64_t studio_id) {
  // One lock covers both tests, so studio and flag come from the same state.
  auto auth = state.auth.lock();
  const bool own = auth->studio_info && auth->studio_info->studio_id == studio_id;
  return own || auth->admin_unlocked;
}

SessionCheck check_session(const net::HttpClient& http, const std::string& session_id) {
  net::Request request;
  request.url = http.settings().api_base_url + net::endpoints::kCatalog;
  request.session_id = session_id;
  auto head = net::perform_head(http, request);  // the body is never read
  // No reply, or a status such as 500, says nothing about the session, so being offline does not
  // sign the user out.
  if (!head) return SessionCheck::undecided;
  if (net::is_success(head->status)) return SessionCheck::valid;
  if (head->status == 401 || head->status == 403) return SessionCheck::rejected;
  return SessionCheck::undecided;
}

}  // namespace vorlen
