#include "records/catalog_records.h"

#include "records/record_tables.h"

namespace vorlen {

tl::expected<CatalogResponse, std::string> parse_catalog_response(std::string_view body) {
  return records::read_text<CatalogResponse>(body);
}

nlohmann::json catalog_response_to_value(const CatalogResponse& catalog) {
  return records::to_value(catalog);
}
nlohmann::json catalog_studio_to_value(const CatalogStudio& studio) {
  return records::to_value(studio);
}
nlohmann::json catalog_file_to_value(const CatalogFile& file) { return records::to_value(file); }
nlohmann::json catalog_playlist_to_value(const CatalogPlaylist& playlist) {
  return records::to_value(playlist);
}
nlohmann::json catalog_posting_to_value(const CatalogPosting& posting) {
  return records::to_value(posting);
}
nlohmann::json catalog_media_to_value(const CatalogMedia& media) {
  return records::to_value(media);
}
nlohmann::json catalog_stats_to_value(const CatalogStats& stats) {
  return records::to_value(stats);
}

}  // namespace vorlen
