#pragma once
// The page's four sign-in commands.

#include <optional>
#include <string>

#include "base/command_result.h"
#include "state/command_context.h"

namespace vorlen {

inline constexpr const char* kInvalidAdminKey = "Invalid administrator key";

// The LoginReply, or the sign-in's error message unchanged.
[[nodiscard]] CommandResult auth_login(const CommandContext& c, const std::string& email,
                                       const std::string& password);

// Clears the whole sign-in (administrator flag included) and deletes the
// sign-in file; nothing is sent to the service. Always {"success":true}.
[[nodiscard]] CommandResult auth_logout(const CommandContext& c);

// Checks a stored session first (401/403 signs out but keeps the profile;
// 2xx fetches a missing studio), then replies the AuthStatus. Never fails.
[[nodiscard]] CommandResult auth_get_state(const CommandContext& c);

// Sets the administrator flag only with the key whose digest is configured;
// clearing needs no key. Saves the sign-in file, signed in or not. Replies null.
[[nodiscard]] CommandResult set_admin_unlocked(const CommandContext& c, bool unlocked,
                                               const std::optional<std::string>& admin_key);

}  // namespace vorlen
