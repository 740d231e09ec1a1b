#pragma once
// Which kinds of media of the postings a download plans: the `options`
// argument of start_download (read through its record table). A flag that is
// not given counts as true; only an explicit false leaves a kind out.

#include <optional>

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

}  // namespace vorlen
