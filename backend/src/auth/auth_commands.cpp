#include "auth/auth_commands.h"

#include "auth/admin_key.h"
#include "auth/auth_file.h"
#include "auth/login.h"
#include "auth/session.h"
#include "state/home_folder.h"

namespace vorlen {
namespace {

// Stores the studio found for `session_id` only while that session is still
// the current one: a sign-in made meanwhile keeps its own studio.
void store_studio_of(const CommandContext& c, const std::string& session_id) {
  auto info = fetch_studio_info(*c.app.http, session_id);
  if (!info) return;  // the next call tries again
  {
    auto state = c.state->auth.lock();
    if (state->session_id != session_id) return;
    state->studio_info = std::move(*info);
  }
  save_auth_file(c.state->auth, home_folder_of(c));
}

}  // namespace

CommandResult auth_login(const CommandContext& c, const std::string& email,
                         const std::string& password) {
  auto reply = login(*c.app.http, c.state->auth, home_folder_of(c), email, password);
  if (!reply) return fail(std::move(reply.error()));
  return reply_json(*reply);
}

CommandResult auth_logout(const CommandContext& c) {
  change_and_delete_auth_file(c.state->auth, home_folder_of(c), [](AuthState& state) {
    state = AuthState{};  // administrator flag off too
    return true;
  });
  return reply_json({{"success", true}});
}

CommandResult auth_get_state(const CommandContext& c) {
  Locked<AuthState>& auth = c.state->auth;
  if (std::optional<std::string> session_id = current_session_id(auth)) {
    switch (check_session(*c.app.http, *session_id)) {
      case SessionCheck::rejected:
        // Only the session that was checked is dropped; profile, studio and
        // flag stay in memory for the page.
        change_and_delete_auth_file(auth, home_folder_of(c), [&](AuthState& state) {
          if (state.session_id != session_id) return false;
          state.provider.reset();
          state.session_id.reset();
          return true;
        });
        break;
      case SessionCheck::valid: {
        bool needs_studio = false;
        {
          auto state = auth.lock();
          needs_studio = state->session_id == session_id && !state->studio_info;
        }
        if (needs_studio) store_studio_of(c, *session_id);
        break;
      }
      case SessionCheck::undecided:
        break;
    }
  }
  return auth_status_body(snapshot_auth_status(auth));
}

CommandResult set_admin_unlocked(const CommandContext& c, bool unlocked,
                                 const std::optional<std::string>& admin_key) {
  if (unlocked && (!admin_key || !admin_key_matches(c.app.settings->admin_key_hash, *admin_key)))
    return reply_error(kInvalidAdminKey);
  c.state->auth.lock()->admin_unlocked = unlocked;
  save_auth_file(c.state->auth, home_folder_of(c));
  return reply_json(nullptr);
}

}  // namespace vorlen
