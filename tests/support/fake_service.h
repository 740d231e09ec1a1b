#pragma once
// A stand-in for every host the program talks to (sign-in host, library API,
// media and artwork links, update host), listening on 127.0.0.1 with an
// ephemeral port. Every request is logged; every route answers what the test
// set, with optional faults (slow head, trickling body, dropped connection).
//
//   FakeService svc;                                         // plain HTTP
//   svc.set_reply("GET", fake_paths::catalog, Reply::json({{"studio", {{"id", 7}}}}));
//   svc.set_replies("POST", fake_paths::login,               // one reply per request,
//                   {Reply::json({{"error", "no"}}, 401), Reply::json(ok)});  // the last repeats
//   svc.set_handler("POST", fake_paths::download_url, [](const LoggedRequest& r) {
//     return Reply::json({{"url", "https://x.studios.vorlen.example/" +
//     r.json().at("key").get<std::string>()}});
//   });
//   svc.add_file("/media/a.mp4", std::string(5000, 'x'));   // GET with Range: 206 or 416
//   Reply held = Reply::file("abc");                          // answered once the test says so:
//   held.held = true;                                         // svc.wait_held(1); ...;
//   svc.set_reply("GET", "/media/b.mp4", held);               // svc.release_held();
//   held.hold_after = 100;                                    // or: head and 100 bytes first
//   ServiceSettings settings = svc.settings();               // every base URL points here
//   ... run the code under test ...
//   auto sent = svc.requests_to(fake_paths::catalog);        // what arrived, in order
//   EXPECT_EQ(sent.at(0).header("X-QEB-SESSION"), "sid");
//
// Links that the program builds itself as https://...example (media on the
// studios' sites, signed artwork) need the HTTPS form: it serves a
// certificate made at run time for *.vorlen.example, *.studios.vorlen.example,
// localhost and 127.0.0.1, and its settings() keep those hosts while every
// connection goes here (connect_to) and its CA is trusted (extra_ca_file):
//
//   FakeService tls(FakeService::Options{.https = true});
//
// Routes are exact paths; the query string never selects a route. A route
// without a reply answers 404. Replies with `ranges` honour one
// "Range: bytes=A-" or "bytes=A-B" on a 200: 206 with Content-Range, or 416
// with "Content-Range: bytes */size" when A lies at or past the end; other
// Range forms are ignored (200, whole body). A Range header that does not
// parse at all is refused with 416 by the server library before any route.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/service_settings.h"
#include "support/temp_dir.h"

namespace httplib {
class Server;
}

namespace vorlen::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Paths of the service routes.
namespace fake_paths {
inline constexpr const char* login = "/api/auth/login";
inline constexpr const char* legacy_login = "/app/download/legacy-login";
inline constexpr const char* catalog = "/app/download/catalog";
inline constexpr const char* download_url = "/app/download/url";
inline constexpr const char* search_studio = "/app/searchStudio";
[[nodiscard]] std::string update_latest(std::string_view program_id);
[[nodiscard]] std::string update_download(std::string_view program_id, std::string_view file);
}  // namespace fake_paths

// One reply. Designated initialisers read well: Reply{.status = 500, .body = "x"}.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  HeaderList headers{};                           // further headers
  bool ranges = false;                            // honour a Range header on a 200 (see above)
  bool chunked = false;                           // chunked transfer coding: no Content-Length
  std::chrono::milliseconds head_delay{0};        // silence before the head
  std::size_t piece_size = 0;                     // send the body in pieces of this size (0: whole)
  std::chrono::milliseconds piece_delay{0};       // silence between two pieces
  std::optional<std::size_t> drop_after{};        // close the connection after this many body bytes
  bool held = false;  // no head until release_held() (or the service stops)
  // The body stops after this many bytes until release_held(), counted in held_now().
  std::optional<std::size_t> hold_after{};

  [[nodiscard]] static Reply json(const nlohmann::json& value, int status = 200);
  [[nodiscard]] static Reply text(std::string body, int status = 200);  // text/plain
  [[nodiscard]] static Reply file(std::string bytes);  // octet-stream, ranges honoured
  [[nodiscard]] static Reply redirect(std::string location, int status = 302);
};

// One request as it arrived.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string raw_query;  // as sent, without "?"
  HeaderList query;       // decoded, in order
  HeaderList headers;     // as received (names as the server library spells them)
  std::string body;
  int remote_port = 0;  // the client's port: one per connection

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  [[nodiscard]] std::size_t header_count(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
  [[nodiscard]] nlohmann::json json() const;  // the body parsed; throws when it is not JSON
};

using ReplyHandler = std::function<Reply(const LoggedRequest&)>;

class FakeService {
 public:
  struct Options {
    bool https = false;
    std::vector<std::string> extra_host_names{};  // added to the certificate
    // Requests served on one connection before it is closed. One keeps the
    // server's threads free; more let a test see connections reused.
    std::size_t keep_alive_requests = 1;
    // Threads that serve connections; 0: the library's default. A kept
    // connection holds its thread while it stays open.
    std::size_t threads = 0;
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string host_port() const;  // "127.0.0.1:PORT"
  [[nodiscard]] std::string base_url() const;   // "http(s)://127.0.0.1:PORT"
  [[nodiscard]] std::string ca_file() const;    // PEM of the CA; empty for plain HTTP

  // Settings of this build with every host served here. Plain: the three
  // base URLs are base_url(). HTTPS: the hosts stay *.vorlen.example and
  // connect_to / extra_ca_file lead here.
  [[nodiscard]] ServiceSettings settings() const;

  void set_reply(const std::string& method, const std::string& path, Reply reply);
  void set_replies(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void set_handler(const std::string& method, const std::string& path, ReplyHandler handler);
  void add_file(const std::string& path,
                std::string bytes);  // set_reply("GET", path, Reply::file(bytes))

  [[nodiscard]] std::vector<LoggedRequest> requests() const;
  [[nodiscard]] std::vector<LoggedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests have arrived.
  [[nodiscard]] bool wait_for_requests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_requests();

  // Held replies (Reply::held) go out from now on, the waiting ones at once.
  void release_held();
  // How many requests wait for release_held() now.
  [[nodiscard]] std::size_t held_now() const;
  // Waits until at least `count` requests wait for release_held().
  [[nodiscard]] bool wait_held(std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The most requests answered at one time so far: from arrival until the
  // reply's head and body are handed to the server library (a held reply
  // counts while it is held). A client that waits for each answer never
  // has fewer requests open than this.
  [[nodiscard]] std::size_t max_in_flight() const;

  struct State;  // shared with the server's threads

 private:
  Options options_;
  std::unique_ptr<TempDir> ca_dir_;  // holds the CA file of the HTTPS form
  std::string ca_file_;
  std::shared_ptr<State> state_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace vorlen::testing
