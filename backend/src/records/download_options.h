#pragma once
// Which kinds of media of the postings a download plans. A flag that is not
// given counts as true; only an explicit false leaves a kind out.

#include <optional>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vorlen {

struct DownloadOptions {
  std::optional<bool> include_videos;
  std::optional<bool> include_audios;
  std::optional<bool> include_pdfs;
  std::optional<bool> include_artwork;

  [[nodiscard]] bool videos() const { return include_videos.value_or(true); }
  [[nodiscard]] bool audios() const { return include_audios.value_or(true); }
  [[nodiscard]] bool pdfs() const { return include_pdfs.value_or(true); }
  [[nodiscard]] bool artwork() const { return include_artwork.value_or(true); }
  bool operator==(const DownloadOptions&) const = default;
};

// Reads the `options` argument of a command (object or array form). Null
// gives no options; messages carry no position.
[[nodiscard]] tl::expected<std::optional<DownloadOptions>, std::string> read_download_options(
    const nlohmann::json& value);
// The same, for a value that keeps the page's key order: the first field that
// fails in that order is the one reported.
[[nodiscard]] tl::expected<std::optional<DownloadOptions>, std::string> read_download_options(
    const nlohmann::ordered_json& value);

}  // namespace vorlen
