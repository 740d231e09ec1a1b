#include "records/status_records.h"

#include "records/record_tables.h"

namespace vorlen {

double completed_percentage(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) return 0.0;
  return static_cast<double>(completed) / static_cast<double>(total) * 100.0;
}

QueueStatus make_queue_status(const DownloadManagerState& d) {
  QueueStatus s;
  s.queued = d.queue.size();
  s.active = d.active.size();
  s.completed = d.completed_paths.size();
  s.failed = d.failed.size();
  s.total = s.queued + s.active + s.completed + s.failed;
  s.bytes_downloaded = d.completed_bytes;
  s.total_bytes = d.total_bytes;
  s.percentage = completed_percentage(s.completed, s.total);
  s.studio_id = d.studio_id;
  s.download_path = d.download_path;
  s.max_concurrent = d.max_concurrent;
  s.bandwidth_limit = d.bandwidth_limit;
  s.paused = d.paused;
  return s;
}

std::string queue_status_body(const QueueStatus& status) {
  return records::dump_compact(records::to_ordered(status));
}

CatalogStudio catalog_studio_from(const StudioInfo& info) {
  return CatalogStudio{info.studio_id, info.studio_name, info.studio_url};
}

AuthStatus make_auth_status(const AuthState& auth) {
  AuthStatus s;
  s.authenticated = auth.session_id.has_value();
  s.user = auth.user_profile;
  if (auth.studio_info) s.studio = catalog_studio_from(*auth.studio_info);
  s.admin_unlocked = auth.admin_unlocked;
  return s;
}

std::string auth_status_body(const AuthStatus& status) {
  return records::dump_compact(records::to_ordered(status));
}

nlohmann::json auth_status_to_value(const AuthStatus& status) { return records::to_value(status); }

nlohmann::json user_profile_to_value(const std::optional<UserProfile>& profile) {
  return records::to_value(profile);
}

nlohmann::json payload_value(const DownloadProgressPayload& payload) {
  return records::to_value(payload);
}
nlohmann::json payload_value(const DownloadCompletePayload& payload) {
  return records::to_value(payload);
}
nlohmann::json payload_value(const DownloadErrorPayload& payload) {
  return records::to_value(payload);
}

}  // namespace vorlen
