#pragma once
// Requests to the service on libcurl. Every request sets its own settings,
// headers and limits afresh on an easy handle leased from its `HttpClient`; all
// of them share the client's connection cache, TLS sessions, DNS answers and
// loaded CA store, so requests to one host reuse connections.
//
// Limits. Every request carries its own; the defaults suit the service's
// small replies (sign-in, link lookup, search, update check):
// - the idle time-out (`idle_timeout`, else `settings.read_timeout`): the
//   silence allowed until the head arrives and then between two pieces of the
//   body. Every request has it; it alone would never end a transfer that
//   keeps trickling;
// - `max_body_bytes` (32 MiB): a longer body fails with ErrorKind::too_large
//   instead of growing in memory;
// - `total_timeout` (5 min): connecting until the body has been read; well
//   beyond the idle time-out, so a service that thinks long before it
//   answers is still heard;
// - `rate_floor` (1 KiB/s over 30 s), counted from the head: a body that
//   trickles fails early. The wait for the head is the idle time-out's alone.
// The catalog of a large studio lifts the deadline and the floor and has a
// cap of its own. A file download (`file_request`) has no cap, deadline or
// floor: only the idle time-out, and it streams its body to the caller's sink.
//
// Safe forms that hold for every request:
// - TLS peer and host verification are always on. Release builds speak https
//   only, also after a redirect; test builds also allow plain http.
// - Redirects are followed only when the request says so
//   (`follow_redirects`, up to 10) and never for a request that carries a
//   session id or a body: a 3xx reply is then handed back as the final reply,
//   so no secret reaches another host.
// - A header value (the session id included) holding CR, LF or NUL is refused
//   with an error before anything is sent.
// - The client sends "Host", the user agent, "Accept: */*" and the headers
//   the request names; never "Expect: 100-continue" and no "Accept-Encoding".
//
// Failures are `Error`s: ErrorKind::transport (no reply, or the reply broke
// off), ErrorKind::timed_out (a time limit or the rate floor) or
// ErrorKind::too_large; `Error::status` holds the reply's status when its
// head had arrived before the failure.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/service_settings.h"

namespace vorlen::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Default limits of a request to the service (not of file downloads).
inline constexpr std::uint64_t kMaxBodyBytes = 32ULL * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDeadline = std::chrono::minutes(5);

// The body fails when fewer than `bytes_per_second` on average arrive within
// a `window` (whole seconds, at least 1); windows follow one another from the
// arrival of the head.
struct RateFloor {
  std::uint64_t bytes_per_second = 1024;
  std::chrono::seconds window{30};
};

struct Request {
  std::string method = "GET";  // GET, POST or HEAD
  std::string url;             // base setting + path, without query
  Headers query;               // form-encoded and appended in order (a blank becomes "+")
  Headers headers;             // besides the user agent
  // Sent with "Content-Type: application/json" (once: a "Content-Type" in
  // `headers` is then dropped). POST only.
  std::optional<std::string> json_body;
  // Sent as "X-QEB-SESSION". An id holding CR, LF or NUL is never sent.
  std::optional<std::string> session_id;
  // Follow redirects (up to 10). Ignored for a request with a session id or a body.
  bool follow_redirects = false;

  // Limits (see above); nothing lifts the limit.
  std::optional<std::uint64_t> max_body_bytes = kMaxBodyBytes;
  std::optional<std::chrono::milliseconds> total_timeout = kDeadline;
  std::optional<RateFloor> rate_floor = RateFloor{};
  // Silence allowed; nothing: `settings.read_timeout` (zero turns it off).
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Size of libcurl's receive buffer; 0 keeps libcurl's default (16 KiB).
  std::size_t receive_buffer_bytes = 0;
};

// A GET for one file to be streamed to disk: follows redirects, has no body
// cap, no deadline and no rate floor (the idle time-out alone ends a stalled
// transfer), and a 512 KiB receive buffer. Add "Range: bytes=N-" to resume.
[[nodiscard]] Request file_request(std::string url);

struct ResponseHead {
  int status = 0;
  Headers headers;                              // names as received
  std::optional<std::uint64_t> content_length;  // of this response's body
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

struct Response : ResponseHead {
  std::string body;
};

// The program's one HTTP client: the share of connections, TLS sessions and
// DNS answers that every request made through it uses, and the service
// settings. Thread-safe; it must outlive every request made through it.
class HttpClient {
 public:
  explicit HttpClient(ServiceSettings settings);
  explicit HttpClient(std::shared_ptr<const ServiceSettings> settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] const ServiceSettings& settings() const { return *settings_; }

  struct Share;  // the libcurl share and its locks
  [[nodiscard]] Share& share() const { return *share_; }

 private:
  std::shared_ptr<const ServiceSettings> settings_;
  std::unique_ptr<Share> share_;
};

// Waits for the head and drops the connection without reading the body.
[[nodiscard]] Result<ResponseHead> perform_head(const HttpClient& client, const Request& request);

// Streamed request, e.g. a file download written to disk as it arrives.
// - `on_head` runs once when the final head has arrived, before any byte of
//   the body: status, headers (Content-Range, Content-Length) and
//   `content_length`. Returning false stops before the body.
// - `on_chunk` gets each piece of the body as it arrives; returning false
//   aborts the transfer. An exception thrown by a handler is rethrown here.
// - Either stop gives a result with `aborted` set. Pieces arrive on the
//   calling thread; time spent in the handlers does not count as silence of
//   the peer.
// - The request's limits hold: give it `file_request` for a download.
struct StreamResult {
  ResponseHead head;
  bool aborted = false;  // stopped by a handler, not by the peer
};
using HeadHandler = std::function<bool(const ResponseHead&)>;
using ChunkHandler = std::function<bool(std::string_view)>;
[[nodiscard]] Result<StreamResult> stream(const HttpClient& client, const Request& request,
                                          const HeadHandler& on_head, const ChunkHandler& on_chunk);

class EasyRequest;

// The same request driven by the caller's multi handle, so that one thread
// runs any number of them (download/engine.h). The handlers run inside the
// caller's curl_multi_perform. The caller ends an exchange by destroying
// it, which takes it out of the multi handle at once (its connection is
// closed, never reused half read).
class Exchange {
 public:
  Exchange(const HttpClient& client, HeadHandler on_head, ChunkHandler on_chunk);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sets the request up and adds it to `multi`.
  [[nodiscard]] Result<void> start(const Request& request, CURLM* multi);
  [[nodiscard]] CURL* easy() const;
  // Between two waits: the error when the idle time-out or the rate floor
  // has ended the request; else shortens `wait` to the next check.
  [[nodiscard]] std::optional<Error> check(std::chrono::milliseconds& wait);
  // libcurl reported the request done with `result`: what stream() returns.
  // An exception of a handler is rethrown here.
  [[nodiscard]] Result<StreamResult> finish(CURLcode result);
  // Stops and restarts receiving (a bandwidth limit); the time held is not
  // counted as silence of the peer.
  void hold();
  void release();

 private:
  HeadHandler on_head_;
  ChunkHandler on_chunk_;
  std::unique_ptr<EasyRequest> transfer_;
};

// 200 to 299.
[[nodiscard]] constexpr bool is_success(int status) { return status >= 200 && status <= 299; }
// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
[[nodiscard]] std::string status_text(int status);

}  // namespace vorlen::net
