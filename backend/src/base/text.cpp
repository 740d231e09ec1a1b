#include "base/text.h"

#include <nlohmann/json.hpp>

namespace vorlen {

std::string lossy_text(const std::string& bytes) {
  // The replace handler of the JSON writer does exactly this substitution.
  std::string quoted =
      nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace vorlen
