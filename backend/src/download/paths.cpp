#include "download/paths.h"

namespace vorlen {
namespace fs = std::filesystem;

std::string expand_tilde(std::string_view path, const std::optional<fs::path>& home) {
  if (!home) return std::string(path);
  if (path == "~") return home->string();
  if (path.size() >= 2 && path.substr(0, 2) == "~/") {
    // Joined as text: a path join would let "~//etc" replace the home folder with "/etc".
    std::string joined = home->string();
    if (joined.empty() || joined.back() != '/') joined += '/';
    return joined.append(path.substr(2));
  }
  return std::string(path);
}

namespace {

// The folder without trailing separators ("/dl/" and "/dl" are one folder).
fs::path normal_folder(std::string_view folder) {
  fs::path p = fs::path(folder).lexically_normal();
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

bool lies_below(std::string_view folder, std::string_view target) {
  if (folder.empty() || target.empty()) return false;
  fs::path base = normal_folder(folder);
  fs::path t = fs::path(target).lexically_normal();
  if (base.is_absolute() != t.is_absolute()) return false;
  auto b = base.begin();
  auto i = t.begin();
  for (; b != base.end(); ++b, ++i) {
    if (b->empty()) continue;  // a trailing separator of the root
    if (i == t.end() || *i != *b) return false;
  }
  // Something must follow, and nothing may climb back out.
  bool below = false;
  for (; i != t.end(); ++i) {
    if (*i == "..") return false;
    if (!i->empty() && *i != ".") below = true;
  }
  return below;
}

std::optional<std::string> target_folder_below(std::string_view folder, std::string_view planned,
                                               std::string_view filename) {
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find('/') != std::string_view::npos)
    return std::nullopt;
  std::string target_folder = std::string(folder) + "/" + std::string(planned);
  if (!lies_below(folder, target_folder + "/" + std::string(filename))) return std::nullopt;
  return target_folder;
}

}  // namespace vorlen
