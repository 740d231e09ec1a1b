#pragma once
// The page's files, stored inside the executable as brotli streams and
// decompressed only when the page asks for them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlen {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::span<const std::uint8_t> compressed;
  std::size_t plain_size;
};

struct AssetTable {
  std::span<const EmbeddedFile> files;
};

// Generated at build time from src/.
[[nodiscard]] AssetTable embedded_asset_table();
[[nodiscard]] std::span<const std::uint8_t> embedded_window_icon_rgba();

struct ServedAsset {
  std::string path;  // the file that answered, after the fallbacks
  std::string mime_type;
  std::string body;                                    // decompressed bytes
  std::optional<std::string> content_security_policy;  // HTML pages only
};

// Looks `path` up ("/app.js"; a query or fragment is ignored), trying in turn
// the path, the path + ".html", the path + "/index.html" and "index.html".
// Fails only when the table has no index page (ErrorKind::not_found) or the
// stream is corrupt (ErrorKind::parse).
[[nodiscard]] Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                              const std::string& policy);

// The stream's bytes, which must come to `expected_size`; ErrorKind::parse
// otherwise.
[[nodiscard]] Result<std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                                    std::size_t expected_size);

}  // namespace vorlen
