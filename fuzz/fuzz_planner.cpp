// The download planner on arbitrary catalogs: never crashes, every planned
// target stays below the download folder, no two items share an id or a
// target, no target is another's part file, and no folder bears the name of
// a target or of a target's part file in the same folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "catalog/planner.h"
#include "config/service_settings.h"
#include "records/catalog_records.h"

namespace {

void check(bool ok, const char* /*promise*/) {
  if (!ok) __builtin_trap();
}

// A target joined as text below "/downloads" must stay there, with no part
// that walks up, names the folder itself or hides the file.
void check_target(const std::string& path, const std::string& filename) {
  check(!filename.empty(), "a file has a name");
  check(filename.find('/') == std::string::npos, "a file name is one component");
  const std::string joined = "/downloads/" + (path.empty() ? "" : path + "/") + filename;
  check(joined.find('\0') == std::string::npos, "no NUL in a target");
  const std::filesystem::path target(joined);
  for (const auto& part : target.relative_path()) {
    check(part != "." && part != "..", "no part walks up or names its folder");
    check(!part.empty(), "no empty part");
    check(part.string().front() != '.', "no hidden file or folder");
  }
  const auto normal = target.lexically_normal().string();
  check(normal.rfind("/downloads/", 0) == 0, "the target stays below the download folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace vorlen;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto catalog = parse_catalog_response(text);
  if (!catalog) return 0;

  DownloadOptions options;
  options.include_videos = (flags & 1) != 0;
  options.include_audios = (flags & 2) != 0;
  options.include_pdfs = (flags & 4) != 0;
  options.include_artwork = (flags & 8) != 0;
  ServiceSettings settings;
  settings.studio_site_domain = "studios.example";
  settings.storage_host = "storage.example";
  settings.artwork_signing_key = "key";

  const auto items = build_catalog_items(*catalog, options, settings);
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> targets;
  std::unordered_set<std::string> folders;  // every folder of every path, from the top
  for (const auto& item : items) {
    for (std::size_t slash = item.path.find('/'); slash != std::string::npos;
         slash = item.path.find('/', slash + 1))
      folders.insert(item.path.substr(0, slash));
    if (!item.path.empty()) folders.insert(item.path);
    check_target(item.path, item.filename);
    check(ids.insert(item.id).second, "ids are unique");
    check(targets.insert(item.path + "/" + item.filename).second, "targets are unique");
    check(item.url.has_value() || item.key.has_value(), "every item can be fetched");
  }
  for (const auto& target : targets)
    check(!targets.contains(target + ".part"), "no target is another's part file");
  for (const auto& item : items) {
    const std::string target = item.path.empty() ? item.filename : item.path + "/" + item.filename;
    check(!folders.contains(target), "no folder has a target's name");
    check(!folders.contains(target + ".part"), "no folder has a target's part file name");
  }
  return 0;
}
