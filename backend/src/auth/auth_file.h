#pragma once
// The sign-in file in the home folder: the saved sign-in, restored at start.
//
// The file holds the session id, so it is created readable by its owner only
// and written whole (temporary file, then rename). Saves and deletions take
// turns on one writer lock of this module, and a save copies the state inside
// its turn: the file always ends with the newest state, never an older copy.

#include <filesystem>
#include <functional>
#include <optional>

#include "state/app_state.h"

namespace vorlen {

inline constexpr const char* kAuthFileName = ".vorlen-downloader-auth.json";

// The home folder joined with the file name; without a home folder, the
// bare name (the current folder).
[[nodiscard]] std::filesystem::path auth_file_path(
    const std::optional<std::filesystem::path>& home);

// Fills the sign-in state from the sign-in file. A missing file leaves the
// defaults; an unreadable or invalid one leaves them too and is moved aside
// as ".bad". The file's tokens are dropped. Administrator mode is restored
// only when the build has an administrator key (`admin_key_configured`): a
// file cannot unlock what no key could. Reports nothing.
void load_auth_file(Locked<AuthState>& auth, const std::optional<std::filesystem::path>& home,
                    bool admin_key_configured);

// Writes the file from a copy of the sign-in state, tokens null, mode 0600.
// Creates no folder. A failure is logged to standard error; the sign-in
// holds for this run all the same.
void save_auth_file(Locked<AuthState>& auth, const std::optional<std::filesystem::path>& home);

// Runs `change` on the sign-in state under the auth lock and, when it returns
// true, deletes the file (a missing file is fine; a failure is logged to
// standard error), all in one writer turn: a
// save of the state from before the change cannot land after the deletion,
// and a sign-in stored after the change is saved after it.
void change_and_delete_auth_file(Locked<AuthState>& auth,
                                 const std::optional<std::filesystem::path>& home,
                                 const std::function<bool(AuthState&)>& change);

}  // namespace vorlen
