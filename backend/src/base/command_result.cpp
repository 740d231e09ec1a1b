#include "base/command_result.h"

namespace vorlen {

// Strings from disk may hold invalid UTF-8: replace it rather than throw.
CommandResult reply_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandResult reply_ordered(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CommandResult reply_error(std::string message) {
  return fail(ErrorKind::refused, std::move(message));
}

CommandResult reply_error(Error error) { return fail(std::move(error)); }

}  // namespace vorlen
