#include "download/paths.h"

#include <algorithm>
#include <system_error>

namespace vorlen::download {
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

// Every component of `planned` is a plain name (none empty, ".", ".."): the
// planner's own paths, whose check below needs no path arithmetic.
bool only_plain_names(std::string_view planned) {
  if (planned.empty()) return false;
  for (std::size_t from = 0;;) {
    const std::size_t to = std::min(planned.find('/', from), planned.size());
    if (!is_plain_name(planned.substr(from, to - from))) return false;
    if (to == planned.size()) return true;
    from = to + 1;
  }
}

// The rule of walk_below for a folder and a target as the program makes
// them ("/dl" and "/dl/S/v"): an absolute folder of plain names, and the
// target that folder, a separator and plain names. Both are in normal form
// already, so they need no path arithmetic (a start of many thousand files
// spends none); empty when the shape is another.
std::optional<bool> walk_plain(std::string_view folder, std::string_view target,
                               std::vector<std::string>* parts) {
  if (folder.size() < 2 || folder.front() != '/' || !only_plain_names(folder.substr(1)))
    return std::nullopt;
  if (target.size() <= folder.size() + 1 || !target.starts_with(folder) ||
      target[folder.size()] != '/')
    return std::nullopt;
  const std::string_view rest = target.substr(folder.size() + 1);
  if (!only_plain_names(rest)) return std::nullopt;
  if (parts != nullptr) {
    for (std::size_t from = 0; from <= rest.size();) {
      const std::size_t to = std::min(rest.find('/', from), rest.size());
      parts->emplace_back(rest.substr(from, to - from));
      from = to + 1;
    }
  }
  return true;
}

// The rule behind lies_below and parts_below; `parts` (when given) receives
// the components below the folder.
bool walk_below(std::string_view folder, std::string_view target, std::vector<std::string>* parts) {
  if (folder.empty() || target.empty()) return false;
  if (std::optional<bool> quick = walk_plain(folder, target, parts)) return *quick;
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
    if (i->empty() || *i == ".") continue;
    below = true;
    if (parts != nullptr) parts->push_back(i->string());
  }
  return below;
}

}  // namespace

bool lies_below(std::string_view folder, std::string_view target) {
  return walk_below(folder, target, nullptr);
}

std::optional<std::vector<std::string>> parts_below(std::string_view folder,
                                                    std::string_view target) {
  std::vector<std::string> parts;
  if (!walk_below(folder, target, &parts)) return std::nullopt;
  return parts;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::optional<std::string> target_folder_below(std::string_view folder, std::string_view planned,
                                               std::string_view filename) {
  if (!is_plain_name(filename)) return std::nullopt;
  std::string target_folder = join_path(folder, planned);
  if (!lies_below(folder, join_path(target_folder, filename))) return std::nullopt;
  return target_folder;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  return joined.append(folder).append(1, '/').append(name);
}

std::string item_target(const DownloadItem& item) { return join_path(item.path, item.filename); }

bool something_exists_at(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

}  // namespace vorlen::download
