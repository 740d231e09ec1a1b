#pragma once
// The sign-in file in the home folder: the saved sign-in, restored at start.

#include <filesystem>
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
// as ".bad". The file's tokens are dropped. Reports nothing.
void load_auth_file(Locked<AuthState>& auth, const std::optional<std::filesystem::path>& home);

}  // namespace vorlen
