#pragma once
// One request whose caller must tell a failure before the reply's head from
// one while its body was read (the error texts differ).

#include <optional>
#include <string>

#include "net/http_client.h"

namespace vorlen::net {

struct Exchange {
  std::optional<ResponseHead> head;     // nothing: no reply arrived
  std::string body;                     // what arrived of the body
  std::optional<TransportError> error;  // the transfer failed (before or after the head)
};

// Reads the body of a successful reply, and of a failing one only when
// `read_failed_body` is set.
[[nodiscard]] Exchange exchange(const ServiceSettings& settings, const Request& request,
                                bool read_failed_body);

// Bytes of a reply as text: invalid UTF-8 becomes U+FFFD, as a lenient
// client decodes text.
[[nodiscard]] std::string lossy_text(const std::string& bytes);

}  // namespace vorlen::net
