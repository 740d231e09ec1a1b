#pragma once
// Bytes as text.

#include <string>

namespace vorlen {

// Invalid UTF-8 becomes U+FFFD, as a lenient client decodes text.
[[nodiscard]] std::string lossy_text(const std::string& bytes);

}  // namespace vorlen
