#pragma once
// Requests to the service: one libcurl easy handle per request, the shared
// user agent, an idle read time-out, TLS verification always on.
//
// `settings.read_timeout` is the silence allowed until the head arrives
// (connecting and sending count within it) and then between two pieces of
// the body; a transfer that keeps moving is never cut off by it (zero turns
// it off). Only `Request::total_timeout` limits a request's whole duration.
//
// Safe forms that hold for every request:
// - TLS peer and host verification are always on. Release builds speak https
//   only, also after a redirect; test builds also allow plain http.
// - A request that carries a session id, or any header of its own other than
//   "Range" and "Content-Type", follows no redirect at all: a 3xx reply is
//   handed back as the final reply, so the secret never reaches another host.
//   Other requests follow up to 10 redirects.
// - A header value (the session id included) holding CR, LF or NUL is refused
//   with a TransportError before anything is sent.
// - The client sends "Host", the user agent, "Accept: */*" and the headers
//   the request names; never "Expect: 100-continue" and no "Accept-Encoding".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "config/service_settings.h"

namespace vorlen::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, POST or HEAD
  std::string url;             // base setting + path, without query
  Headers query;               // form-encoded and appended in order (a blank becomes "+")
  Headers headers;             // besides the user agent
  // Sent with "Content-Type: application/json" (once: a "Content-Type" in
  // `headers` is then dropped). POST only.
  std::optional<std::string> json_body;
  // Sent as "X-QEB-SESSION". A request that carries it never follows a
  // redirect to another host; an id holding CR, LF or NUL is never sent.
  std::optional<std::string> session_id;
  // Limit on the whole request, connecting until the body has been read.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct ResponseHead {
  int status = 0;
  Headers headers;                              // names as received
  std::optional<std::uint64_t> content_length;  // of this response's body
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct Response : ResponseHead {
  std::string body;
};

struct TransportError {
  std::string message;  // the client's description
  bool timed_out = false;
  // Set when the failure came after the head had arrived (the body broke off
  // or stalled): callers that read the body tell the two cases apart.
  std::optional<ResponseHead> head;
};

// Initialises libcurl once per process; safe to call any number of times
// from any thread. Every request calls it, so tests need not.
void global_init();

// Whole-body request.
[[nodiscard]] tl::expected<Response, TransportError> perform(const ServiceSettings& settings,
                                                             const Request& request);

// Waits for the head and drops the connection without reading the body.
[[nodiscard]] tl::expected<ResponseHead, TransportError> perform_head(
    const ServiceSettings& settings, const Request& request);

// Streamed request. `on_head` runs once when the head has arrived; returning
// false stops before the body. `on_chunk` gets each piece of the body as it
// arrives; returning false aborts the transfer (the result is then the head
// with `aborted` set). Pieces arrive on the calling thread. Time spent in the
// handlers does not count as silence of the peer. `max_bytes_per_second`
// caps the receiving rate of this transfer (0: no cap).
struct StreamResult {
  ResponseHead head;
  bool aborted = false;  // stopped by a callback, not by the peer
};
using HeadHandler = std::function<bool(const ResponseHead&)>;
using ChunkHandler = std::function<bool(std::string_view)>;
[[nodiscard]] tl::expected<StreamResult, TransportError> stream(
    const ServiceSettings& settings, const Request& request, const HeadHandler& on_head,
    const ChunkHandler& on_chunk, std::uint64_t max_bytes_per_second = 0);

// 200 to 299.
[[nodiscard]] constexpr bool is_success(int status) { return status >= 200 && status <= 299; }
// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
[[nodiscard]] std::string status_text(int status);

}  // namespace vorlen::net
