// The update check's version comparison on arbitrary texts: never crashes, and
// orders like a comparison must (reflexive, antisymmetric).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\n');
  const std::string_view a = all.substr(0, cut);
  const std::string_view b =
      cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);
  (void)vorlen::parse_version_parts(a);
  if (vorlen::compare_versions(a, a) != 0) __builtin_trap();
  if (vorlen::compare_versions(a, b) != -vorlen::compare_versions(b, a)) __builtin_trap();
  return 0;
}
