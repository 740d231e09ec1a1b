#pragma once
// Turns a studio's catalog into the list of files to download: target folder
// (relative to the download folder, parts joined with "/"), file name, and a
// direct link or a storage key. Pure: no requests, no files, no shared state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/service_settings.h"
#include "records/catalog_records.h"
#include "records/download_options.h"

namespace vorlen {

struct CatalogItem {
  std::string id;                  // unique within one plan
  std::string filename;            // one safe name
  std::string path;                // safe folder names joined with "/"
  std::optional<std::string> url;  // postings: the direct link
  std::optional<std::string> key;  // file list: the storage key
  std::uint64_t size = 0;          // 0 when the catalog gives none
  bool operator==(const CatalogItem&) const = default;
};

// The plan: file mode when the catalog has a file list, postings mode when it
// has playlists and postings, empty without a studio. No two items share a
// target or an id, no target is another's part file ("<target>.part"), and
// no folder of the plan (any folder of any item's path) bears the name of a
// target or of a target's part file in the same folder, whichever comes
// first in the catalog. Where names would meet, the file is renamed, never
// a folder: a suffix goes before its extension, first "_<id>" where the
// item has a media or posting id, then "_2", "_3", ... ("_<id>_2", ...)
// until both names are free.
// File mode keeps the catalog's folder and file names as written, mended
// only where unsafe (mend_written_name); postings mode uses sanitize_name.
[[nodiscard]] std::vector<CatalogItem> build_catalog_items(const CatalogResponse& catalog,
                                                           const DownloadOptions& options,
                                                           const ServiceSettings& settings);

// The folder below the download folder that receives a studio's file list:
// its site name, else its id, as one safe name (sanitize_name), or
// "Unknown_Studio" without either. Never empty, never "." or "..", never
// holds a separator.
[[nodiscard]] std::string studio_folder_name(const CatalogStudio& studio);

// "https://{url}.{studio site domain}", or nothing when the studio's site name
// is absent or not one DNS label (links built on it would point elsewhere).
[[nodiscard]] std::optional<std::string> studio_site_base(
    const std::optional<std::string>& studio_url, const ServiceSettings& settings);

// Direct link of a posting's video, audio or PDF.
[[nodiscard]] std::string build_media_link(std::string_view site_base, std::uint64_t posting_id,
                                           std::uint64_t media_id, std::string_view title,
                                           std::string_view kind);

// Signed link of a posting's artwork on the storage host.
[[nodiscard]] std::string build_artwork_link(const ServiceSettings& settings,
                                             std::uint64_t studio_id,
                                             std::string_view artwork_path);

// HMAC-SHA256 (RFC 2104) of `data` keyed with `key`.
[[nodiscard]] std::array<unsigned char, 32> hmac_sha256(std::string_view key,
                                                        std::string_view data);

}  // namespace vorlen
