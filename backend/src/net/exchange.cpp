/*
 * Runs one request through stream() and keeps whatever arrived, so a head, a partial body and an
 * error can stand side by side.
 */
#include "net/exchange.h"

#include <nlohmann/json.hpp>

namespace vorlen::net {

Exchange exchange(const ServiceSettings& settings, const Request& request, bool read_failed_body) {
  Exchange ex;
  auto result = stream(
      settings, request,
      [&](const ResponseHead& head) {
        ex.head = head;
        // False ends the transfer without an error: a skipped 404 leaves its head and an empty
        // body.
        return read_failed_body || is_success(head.status);
      },
      [&](std::string_view chunk) {
        ex.body.append(chunk);
        return true;
      });
  if (!result) ex.error = result.error();
  return ex;
}

std::string lossy_text(const std::string& bytes) {
  // The replace handler of the JSON writer does exactly this substitution.
  std::string quoted =
      nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Parsing strips the quotes and escapes dump() added.
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace vorlen::net
