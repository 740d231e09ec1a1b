#include "records/status_records.h"

#include <cmath>

#include "records/record_io.h"
#include "records/record_reader.h"
#include "records/record_tables.h"

namespace vorlen {

double completed_percentage(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) return 0.0;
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
namespace {

// As the compact writer writes a double field.
void append_double(std::string& out, double v) {
  out += std::isfinite(v) ? records::number_text(v) : "null";
}

}  // namespace

std::string payload_text(const DownloadProgressPayload& payload) {
  const DownloadProgress& d = payload.download;
  const OverallProgress& o = payload.overall;
  std::string out;
  out.reserve(192 + d.filename.size() + d.id.size());
  out += R"({"download":{"downloaded":)";
  records::append_json_u64(out, d.downloaded);
  out += R"(,"filename":)";
  records::append_json_string(out, d.filename);
  out += R"(,"id":)";
  records::append_json_string(out, d.id);
  out += R"(,"size":)";
  records::append_json_u64(out, d.size);
  out += R"(},"overall":{"downloaded":)";
  records::append_json_u64(out, o.downloaded);
  out += R"(,"percentage":)";
  append_double(out, o.percentage);
  out += R"(,"total":)";
  records::append_json_u64(out, o.total);
  out += R"(},"speed":)";
  append_double(out, payload.speed);
  out += '}';
  return out;
}

nlohmann::json payload_value(const DownloadCompletePayload& payload) {
  return records::to_value(payload);
}
nlohmann::json payload_value(const DownloadErrorPayload& payload) {
  return records::to_value(payload);
}

}  // namespace vorlen
