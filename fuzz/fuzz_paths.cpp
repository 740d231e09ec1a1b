// The download folder helpers on arbitrary texts: the tilde rule expands only
// "~" and "~/...", and whatever the containment check accepts really lies
// below the folder once "." and ".." are resolved.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "download/paths.h"

namespace {

void check(bool ok, const char* /*promise*/) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home("/home/user");

  const std::string expanded = vorlen::download::expand_tilde(all, home);
  if (all == "~" || all.rfind("~/", 0) == 0)
    check(expanded.rfind("/home/user", 0) == 0, "a tilde form starts at the home folder");
  else
    check(expanded == all, "anything else stays as typed");
  check(vorlen::download::expand_tilde(all, std::nullopt) == all, "no home folder: unchanged");

  // Split the input into a folder, a planned path and a file name.
  const auto first = all.find('\n');
  if (first == std::string_view::npos) return 0;
  const auto second = all.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view planned = all.substr(0, first);
  const std::string_view filename = all.substr(first + 1, second - first - 1);
  const std::string_view folder = "/downloads";
  // A target joined as the program joins it: accepted only when it lies
  // below the folder once "." and ".." are resolved, and then in parts.
  const std::string joined_target = std::string(folder) + "/" + std::string(planned);
  if (vorlen::download::lies_below(folder, joined_target)) {
    const std::string normal = std::filesystem::path(joined_target).lexically_normal().string();
    check(normal.rfind("/downloads/", 0) == 0 && normal.size() > 11, "a joined target lies below");
    check(vorlen::download::parts_below(folder, joined_target).has_value(), "the two rules agree");
  }
  if (auto target = vorlen::download::target_folder_below(folder, planned, filename)) {
    const auto file = (std::filesystem::path(*target) / std::string(filename)).lexically_normal();
    check(file.string().rfind("/downloads/", 0) == 0, "an accepted file lies below the folder");
    check(vorlen::download::lies_below(folder, file.string()), "both checks agree");
    // The walk below the folder takes these components one by one.
    const auto parts = vorlen::download::parts_below(folder, file.string());
    check(parts && !parts->empty(), "an accepted file has components below the folder");
    std::filesystem::path joined(folder);
    for (const std::string& part : *parts) {
      check(vorlen::download::is_plain_name(part), "each component is one plain name");
      joined /= part;
    }
    check(joined == file, "the components lead to the file");
  }
  return 0;
}
