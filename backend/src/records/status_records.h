#pragma once
// What the back end sends the page: the two status replies and the payloads
// of the three download events. Never read back.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "records/auth_records.h"
#include "records/catalog_records.h"

namespace vorlen {

// Reply of get_queue_status and switch_studio; written in member order.
struct QueueStatus {
  std::uint64_t queued = 0;
  std::uint64_t active = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t total = 0;
  std::uint64_t completed_bytes = 0;  // sent as "bytesDownloaded": completed files, not part files
  std::uint64_t total_bytes = 0;
  double percentage = 0.0;
  std::optional<std::uint64_t> studio_id;
  std::optional<std::string> download_path;  // as stored, "~" not expanded
  std::uint64_t max_concurrent = 1;
  std::uint64_t bandwidth_limit = 0;
  bool paused = false;
  bool operator==(const QueueStatus&) const = default;
};

// completed / total x 100, or 0 when there is nothing.
[[nodiscard]] double completed_percentage(std::uint64_t completed, std::uint64_t total);

// The compact reply text, members in order; a percentage that is not finite is null.
[[nodiscard]] std::string queue_status_body(const QueueStatus& status);

// Reply of auth_get_state, and the profile inside the sign-in reply.
struct AuthStatus {
  bool authenticated = false;
  std::optional<UserProfile> user;
  std::optional<CatalogStudio> studio;
  bool admin_unlocked = false;
  bool operator==(const AuthStatus&) const = default;
};

[[nodiscard]] CatalogStudio catalog_studio_from(const StudioInfo& info);

// Compact, in member order: authenticated, user, studio, adminUnlocked.
[[nodiscard]] std::string auth_status_body(const AuthStatus& status);

// As a free value (sorted keys): adminUnlocked, authenticated, studio, user.
[[nodiscard]] nlohmann::json auth_status_to_value(const AuthStatus& status);

// ---- event payloads (free values, sorted keys) ----

struct DownloadProgress {
  std::uint64_t downloaded = 0;
  std::string filename;
  std::string id;
  std::uint64_t size = 0;  // 0 when not known
  bool operator==(const DownloadProgress&) const = default;
};

struct OverallProgress {
  std::uint64_t downloaded = 0;  // completed bytes + this item's, cut to total when total > 0
  double percentage = 0.0;
  std::uint64_t total = 0;
  bool operator==(const OverallProgress&) const = default;
};

// "download-progress"
struct DownloadProgressPayload {
  DownloadProgress download;
  OverallProgress overall;
  double speed = 0.0;  // bytes per second of the running attempt
  bool operator==(const DownloadProgressPayload&) const = default;
};

// "download-complete"
struct DownloadCompletePayload {
  std::string filename;
  std::string id;
  bool operator==(const DownloadCompletePayload&) const = default;
};

struct DownloadRef {
  std::string filename;
  std::string id;
  bool operator==(const DownloadRef&) const = default;
};

// "download-error"
struct DownloadErrorPayload {
  DownloadRef download;
  std::string error;
  bool operator==(const DownloadErrorPayload&) const = default;
};

[[nodiscard]] nlohmann::json payload_value(const DownloadProgressPayload& payload);
[[nodiscard]] nlohmann::json payload_value(const DownloadCompletePayload& payload);
[[nodiscard]] nlohmann::json payload_value(const DownloadErrorPayload& payload);

}  // namespace vorlen
