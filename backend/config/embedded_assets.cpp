/*
 * Answers a page path with a file from the asset table. serve_asset normalises the path, tries a
 * fixed list of candidate names in order and stops at the first one the table holds. That hit goes
 * through brotli_decompress and gets its type from the matched name, not from the requested one.
 * The table is only read, and each hit is unpacked afresh, so nothing is cached between calls.
 */
#include "config/embedded_assets.h"

#include <brotli/decode.h>

namespace vorlen {
namespace {

std::string mime_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

const EmbeddedFile* find_file(const AssetTable& table, std::string_view path) {
  for (const auto& f : table.files)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace

Result<std::string> brotli_decompress(std::span<const std::uint8_t> data,
                                      std::size_t expected_size) {
  // The buffer takes its full size up front because the decoder writes straight into it.
  std::string out(expected_size, '\0');
  size_t out_size = expected_size;
  auto rc = BrotliDecoderDecompress(data.size(), data.data(), &out_size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // out_size goes in as the capacity and comes back as the count written: a longer stream fails in
  // the decoder, a shorter one only at the size comparison.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != expected_size)
    return fail(ErrorKind::parse, "corrupt embedded file");
  return out;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                const std::string& policy) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
    path = path.substr(0, cut);
  std::string wanted(path);
  if (wanted.empty() || wanted.front() != '/') wanted.insert(wanted.begin(), '/');

  std::string trimmed = wanted;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // For "docs/?x=1" these are "/docs/", "/docs.html", "/docs/index.html" and "/index.html". The
  // root is emptied in the third, which would otherwise read "//index.html".
  const std::string candidates[] = {wanted, trimmed + ".html",
                                    (trimmed == "/" ? std::string() : trimmed) + "/index.html",
                                    "/index.html"};
  for (const auto& candidate : candidates) {
    const EmbeddedFile* file = find_file(table, candidate);
    if (file == nullptr) continue;
    auto body = brotli_decompress(file->compressed, file->plain_size);
    // A corrupt hit ends the search, so damage is reported and not hidden behind the index page.
    if (!body) return fail(body.error().prefixed(candidate + ": "));
    ServedAsset asset{candidate, mime_type_for(candidate), std::move(*body), std::nullopt};
    if (asset.mime_type == "text/html") asset.content_security_policy = policy;
    return asset;
  }
  return fail(ErrorKind::not_found, "no page " + wanted);
}

}  // namespace vorlen
