#include "base/error.h"

#include <cstdio>

namespace vorlen {

void log_failure(std::string_view what, const Error& error) {
  // One write per line, so that lines of two threads never interleave.
  const std::string line = std::string(what) + ": " + error.message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vorlen
