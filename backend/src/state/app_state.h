#pragma once
// The one state shared by every command and background task: two parts, each
// behind its own lock. Locks are held for short in-memory work only, never
// across a request, a sleep or a file write, and never both at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/locked.h"
#include "records/auth_records.h"
#include "records/download_records.h"

namespace vorlen {

struct AuthState {
  std::optional<std::string> provider;    // "qeb" or "zend"
  std::optional<std::string> session_id;  // signed in exactly when present
  std::optional<UserProfile> user_profile;
  std::optional<StudioInfo> studio_info;
  bool admin_unlocked = false;
};

struct DownloadManagerState {
  std::vector<DownloadItem> queue;
  std::vector<std::string> active;
  std::vector<DownloadItem> failed;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::unordered_set<std::string> completed_paths;
  std::optional<std::uint64_t> studio_id;
  std::optional<std::string> download_path;
  std::uint64_t max_concurrent = 1;
  std::uint64_t bandwidth_limit = 0;  // megabits per second, 0 = none
  bool paused = false;
  bool cancelled = false;
};

struct AppState {
  Locked<AuthState> auth;
  Locked<DownloadManagerState> downloads;
};

using SharedState = std::shared_ptr<AppState>;

// The default state: signed out, empty queue, one download at a time.
[[nodiscard]] SharedState make_app_state();

}  // namespace vorlen
