#pragma once
// A studio's catalog as the library API returns it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vorlen {

struct CatalogStudio {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> url;  // the studio's site name, below the studio site domain
  bool operator==(const CatalogStudio&) const = default;
};

struct CatalogFile {
  std::string key;  // storage key
  std::optional<std::string> url;
  std::optional<std::string> relative_path;
  std::optional<std::string> friendly_path;
  std::optional<std::uint64_t> size;
  bool operator==(const CatalogFile&) const = default;
};

struct CatalogPlaylist {
  std::optional<std::uint64_t> id;
  std::optional<std::string> title;
  std::optional<std::vector<std::uint64_t>> posting_ids;
  bool operator==(const CatalogPlaylist&) const = default;
};

struct CatalogMedia {
  std::optional<std::uint64_t> id;
  std::optional<nlohmann::json> size;  // free value; the planner reads a byte count from it
  std::optional<std::string> quality;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<nlohmann::json> duration;  // free value
  bool operator==(const CatalogMedia&) const = default;
};

struct CatalogPosting {
  std::optional<std::string> title;
  std::optional<std::string> posted;
  std::optional<std::vector<CatalogMedia>> videos;
  std::optional<std::vector<CatalogMedia>> audios;
  std::optional<std::vector<CatalogMedia>> pdfs;
  std::optional<std::string> artwork_path;
  bool operator==(const CatalogPosting&) const = default;
};

struct CatalogStats {
  std::uint64_t total_playlists = 0;
  std::uint64_t total_postings = 0;
  std::uint64_t total_videos = 0;
  std::uint64_t total_audios = 0;
  std::uint64_t total_pdfs = 0;
  std::uint64_t total_artworks = 0;
  std::uint64_t video_bytes = 0;
  std::uint64_t audio_bytes = 0;
  std::uint64_t pdf_bytes = 0;
  std::optional<std::uint64_t> total_files;
  std::optional<std::uint64_t> total_bytes;
  bool operator==(const CatalogStats&) const = default;
};

struct CatalogResponse {
  std::optional<CatalogStudio> studio;
  std::optional<std::vector<CatalogFile>> files;
  std::optional<std::vector<CatalogPlaylist>> playlists;
  // posting id (decimal digits) -> posting; a hash map, no order kept
  std::optional<std::unordered_map<std::string, CatalogPosting>> postings;
  std::optional<CatalogStats> stats;
  bool operator==(const CatalogResponse&) const = default;
};

// Reads the library API's catalog reply; the first error anywhere fails the
// whole body.
[[nodiscard]] tl::expected<CatalogResponse, std::string> parse_catalog_response(
    std::string_view body);

// The value form relayed to the page: every field, absent ones null, keys
// sorted at every level.
[[nodiscard]] nlohmann::json catalog_response_to_value(const CatalogResponse& catalog);

}  // namespace vorlen
