#pragma once
// The one state shared by every command and background task: two parts, each
// behind its own lock. Locks are held for short in-memory work only, never
// across a request, a sleep or a file write, and never both at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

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

// A value and the mutex that guards it. `lock()` gives a guard that reads
// like a pointer to the value.
template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::mutex& m, T& v) : lock_(m), value_(v) {}
    T* operator->() { return &value_; }
    T& operator*() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked() = default;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

struct AppState {
  Locked<AuthState> auth;
  Locked<DownloadManagerState> downloads;
};

using SharedState = std::shared_ptr<AppState>;

// The default state: signed out, empty queue, one download at a time.
[[nodiscard]] SharedState make_app_state();

}  // namespace vorlen
