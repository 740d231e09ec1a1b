/*
 * Converts status and event structs to JSON through the records helpers: reply bodies go through
 * an ordered value and come out as text, while payloads stay values for the caller.
 */
#include "records/status_records.h"

#include "records/record_tables.h"

namespace vorlen {

double completed_percentage(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) return 0.0;
  // The casts keep the fraction: 3 of 8 gives 37.5, where integer division would give 0. Nothing
  // caps the result at 100.
  return static_cast<double>(completed) / static_cast<double>(total) * 100.0;
}

std::string queue_status_body(const QueueStatus& status) {
  return records::dump_compact(records::to_ordered(status));
}

CatalogStudio catalog_studio_from(const StudioInfo& info) {
  return CatalogStudio{info.studio_id, info.studio_name, info.studio_url};
}

std::string auth_status_body(const AuthStatus& status) {
  return records::dump_compact(records::to_ordered(status));
}

nlohmann::json auth_status_to_value(const AuthStatus& status) { return records::to_value(status); }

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
