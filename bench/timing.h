#pragma once
// Timing figures shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace vorlen::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The value below which the share `p` (0..1) of `v` lies; 1.0 gives the largest.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace vorlen::bench
