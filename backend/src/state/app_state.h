#pragma once
// The one state shared by every command and background task: two parts, each
// behind its own lock, and the ledger of the state files. The auth and
// download locks are held for short in-memory work only, never across a
// request, a sleep or a file write, and never both at once. The ledger
// lets one save write at a time (its `writing` flag, held across the copy
// of the state and the write and flush of the temporary file with the lock
// released); its lock itself is held for its own counters and, of all file
// work, only for the rename that puts a written file in place or the
// deletion of a state file, so the newest snapshot always lands last, and
// never while the download lock is held. (The sign-in file has a writer
// lock of its own, outside this state, held across its write.)

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/locked.h"
#include "records/auth_records.h"
#include "records/download_records.h"
#include "state/download_queue.h"

namespace vorlen {

struct AuthState {
  std::optional<std::string> provider;    // "qeb" or "zend"
  std::optional<std::string> session_id;  // signed in exactly when present
  std::optional<UserProfile> user_profile;
  std::optional<StudioInfo> studio_info;
  bool admin_unlocked = false;
};

// The saver's marks (download/state_store.h) that must change in the same
// hold of the download lock as the state they picture.
struct SaveMarks {
  std::uint64_t snapshot_seq = 0;  // orders state snapshots: the newest wins
  bool periodic_running = false;   // a periodic save is scheduled
};

struct DownloadManagerState {
  DownloadQueue queue;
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
  SaveMarks saves;
  // The engine's bookkeeping (job generation, running items) is the
  // engine's own, guarded by this same lock (download/engine.h).
};

// The books of the state file saver (download/state_store.h): one save under
// way at a time, which save requests have been served, and which snapshot
// each state file last received (or the deletion that ended it). `mutex` is
// never held while the download lock is taken.
struct StateSaver {
  std::mutex mutex;
  std::condition_variable changed;  // a save ended, or a reset served the requests
  std::uint64_t asked = 0;          // save requests so far
  std::uint64_t served = 0;         // every request up to here has been served
  std::uint64_t voided = 0;         // requests up to here came before a reset
  bool writing = false;             // a save is under way
  bool deferred_due = false;        // a coalesced save is scheduled
  std::chrono::steady_clock::time_point next_deferred{};  // no coalesced save starts before
  std::map<std::string, std::uint64_t> last_seq;          // by state file
#ifdef VORLEN_TEST_BUILD
  // Test builds: runs after each hold of the download lock in which a save
  // copies the state (`last` for the hold that ends the copy).
  std::function<void(bool last)> on_step;
#endif
};

namespace download {
class Engine;
}

// The download engine (download/engine.h): made on first use (its network
// thread starts with the first work handed to it) and ended with the state.
struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<download::Engine> engine;
};

struct AppState {
  Locked<AuthState> auth;
  Locked<DownloadManagerState> downloads;
  StateSaver saver;
  EngineSlot engine;
};

using SharedState = std::shared_ptr<AppState>;

// The default state: signed out, empty queue, one download at a time.
[[nodiscard]] SharedState make_app_state();

}  // namespace vorlen
