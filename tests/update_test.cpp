// The update check: version comparison, the four outcomes of the fetch,
// and the opener.

#include <gtest/gtest.h>

#include <limits>

#include "update/update_check.h"

namespace vorlen {
namespace {

TEST(UpdateVersions, PartsAndComparisonAgainstOwnVersion) {
  using Parts = std::vector<std::uint64_t>;
  EXPECT_EQ(parse_version_parts("1.0.9"), (Parts{1, 0, 9}));
  EXPECT_EQ(parse_version_parts("1..2"), (Parts{1, 0, 2}));
  EXPECT_EQ(parse_version_parts(".1."), (Parts{0, 1, 0}));
  EXPECT_EQ(parse_version_parts(""), (Parts{0}));
  EXPECT_EQ(parse_version_parts("007.+3.++4"), (Parts{7, 3, 0}));
  EXPECT_EQ(parse_version_parts("-1.+.1 "), (Parts{0, 0, 0}));
  EXPECT_EQ(parse_version_parts("18446744073709551615.18446744073709551616"),
            (Parts{std::numeric_limits<std::uint64_t>::max(), 0}));

  struct Case {
    const char* latest;
    int against_own;  // compare_versions(latest, "1.0.9")
  } cases[] = {
      {"1.0.10", 1},  {"1.0.9", 0},          {"1.1", 1},       {"2", 1},
      {"1.0.9.7", 0}, {"V2.0.0", -1},        {"1.0.10-beta", -1}, {"+1.+1.0", 1},
      {"1..10", 1},   {"0.0.0", -1},         {"1.0.8", -1},
      {"18446744073709551616.0.0", -1},      {"18446744073709551615", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.latest, "1.0.9"), c.against_own) << c.latest;
  EXPECT_EQ(compare_versions("1.0.9", "1.0.10"), -1);
}

}  // namespace
}  // namespace vorlen
