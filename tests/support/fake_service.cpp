/*
 * Runs an HTTP or HTTPS server on a loopback port inside the test process and answers from a table
 * of routes that the test fills. The constructor prepares the server, binds the port and starts
 * the listening thread; each request then goes through answer() and answer_counted(), which log
 * it, pick a Reply by method and path, and apply its holds, delays, ranges and drops. The test's
 * thread and the server's threads share State under one mutex, and its single condition variable
 * announces new requests, held replies, release and shutdown. Shutdown raises the stopping flag
 * before it stops the server, so that waiting replies let go of their threads.
 */
#include "support/fake_service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/temp_dir.h"

namespace vorlen::testing {

namespace fake_paths {
std::string update_latest(std::string_view program_id) {
  return "/api/programs/latest/" + std::string(program_id);
}
std::string update_download(std::string_view program_id, std::string_view file) {
  return "/api/programs/download/" + std::string(program_id) + "/" + std::string(file);
}
}  // namespace fake_paths

namespace {

using Clock = std::chrono::steady_clock;

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep bytes above 127 from reaching tolower as negative values, which would be undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Entries the server library adds to a request's headers for itself.
bool is_bookkeeping(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// --- a CA and a server certificate, made fresh for every HTTPS service ---

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free_all(b); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Turns a failed OpenSSL call into an exception, so a broken certificate ends the service's
// construction instead of showing up later as a failed handshake.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid" from the issuer's key identifier. The key must therefore be set
// before this is called. X509_add_ext stores a copy, so ext still frees its own object; -1
// appends.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

// `issuer` null: self-signed CA.
CertPtr make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         long serial, const std::string& alt_names) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "allocation");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(c, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until 7 * 24 * 3600 = 604800 seconds from now, so a small clock
  // difference does not make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  check(X509_set_pubkey(c, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the subject name has to be
  // filled in by now.
  X509* signer = issuer != nullptr ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  if (issuer == nullptr) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(c, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, "serverAuth");
    add_extension(c, signer, NID_subject_alt_name, alt_names);
    add_extension(c, signer, NID_subject_key_identifier, "hash");
    add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for more than 0.
  check(X509_sign(c, issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

void write_pem(X509* cert, const std::string& path) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, "opening the CA file");
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing the CA file");
}

// One "Range: bytes=A-" or "bytes=A-B"; anything else is not a range we honour.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(
    std::string_view value) {
  // "bytes=0-99" gives {0, 99} and "bytes=100-" gives {100, none}. The caller answers with the
  // whole body when this returns nothing.
  constexpr std::string_view prefix = "bytes=";
  if (value.substr(0, prefix.size()) != prefix) return std::nullopt;
  value.remove_prefix(prefix.size());
  const std::size_t dash = value.find('-');
  // A dash in front is the suffix form, as in "bytes=-500", and a comma means several ranges; both
  // are turned down here.
  if (dash == std::string_view::npos || dash == 0 || value.find(',') != std::string_view::npos)
    return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The digits must be used up to the last one, so "12x" fails, and a number too large for 64
    // bits fails through ec.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
      return std::nullopt;
    return n;
  };
  auto first = number(value.substr(0, dash));
  if (!first) return std::nullopt;
  const std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return std::pair{*first, std::optional<std::uint64_t>()};
  auto last = number(rest);
  // A backward range such as "bytes=9-5" is turned down, so the caller can compute last - first +
  // 1 without wrapping.
  if (!last || *last < *first) return std::nullopt;
  return std::pair{*first, last};
}

}  // namespace

// --- replies and the request log ---

Reply Reply::json(const nlohmann::json& value, int status) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

// Leaves the status at 200, the only one for which answer_counted() looks at the Range header.
Reply Reply::file(std::string bytes) {
  Reply r;
  r.body = std::move(bytes);
  r.content_type = "application/octet-stream";
  r.ranges = true;
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  // An empty type makes the answer go out without a Content-Type header, as there is no body to
  // describe.
  r.content_type.clear();
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Returns the first match when a header was sent more than once; header_count() tells whether it
// was.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t LoggedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Compares decoded names with exact case, and the first of several equal names wins.
std::optional<std::string> LoggedRequest::param(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

nlohmann::json LoggedRequest::json() const { return nlohmann::json::parse(body); }

// The server's handlers reach this through a plain pointer, so it has to outlive the listening
// thread; the destructor of FakeService joins that thread before the members go. The mutex guards
// every field below it.
struct FakeService::State {
  // A set handler takes precedence over the list of replies.
  struct Route {
    std::vector<Reply> replies;  // taken in turn; the last one repeats
    std::size_t next = 0;
    ReplyHandler handler;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::map<std::string, Route> routes;  // "METHOD /path"
  std::vector<LoggedRequest> log;
  // Stays true once set, so replies marked as held later pass without waiting.
  bool released = false;  // held replies go out
  std::size_t held = 0;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;

  // Waits for release_held() unless the service is being stopped; false when it is.
  bool hold() {
    // The count rises before the notification, so a test blocked in wait_held() sees this request.
    // Release and shutdown both end the wait, and stopping is looked at afterwards because
    // shutdown wins when both are set.
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait(lock, [this] { return released || stopping; });
    --held;
    return !stopping;
  }

  // Sleeps unless the service is being stopped; false when it is.
  bool pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, which is true only when stopping, hence the
    // negation. Notifications for other reasons wake the thread, but the predicate sends it back
    // to sleep for the remaining time.
    return !changed.wait_for(lock, d, [this] { return stopping; });
  }

  // Nothing is returned when no route matches or its list is empty, and the caller turns that into
  // a 404.
  std::optional<Reply> reply_for(const std::string& method, const LoggedRequest& request) {
    ReplyHandler handler;
    {
      std::lock_guard lock(mutex);
      auto it = routes.find(method + " " + request.path);
      // The server library sends HEAD through the GET handlers, so without its own route a HEAD
      // request uses the GET route and takes its turn in the same list.
      if (it == routes.end() && method == "HEAD") it = routes.find("GET " + request.path);
      if (it == routes.end()) return std::nullopt;
      Route& route = it->second;
      if (!route.handler) {
        if (route.replies.empty()) return std::nullopt;
        // With two replies, next runs 0, 1, 2, 3 and the index 0, 1, 1, 1. The reply is copied
        // out, so the last one can be used again.
        const std::size_t i = std::min(route.next, route.replies.size() - 1);
        ++route.next;
        return route.replies[i];
      }
      // Copied under the lock, so the test may replace the route while this handler is still
      // running.
      handler = route.handler;
    }
    return handler(request);  // outside the lock: a handler may read the log
  }
};

namespace {

LoggedRequest to_logged(const httplib::Request& req) {
  LoggedRequest logged;
  logged.remote_port = req.remote_port;
  logged.method = req.method;
  logged.path = req.path;
  // The query is split from the raw target because the library keeps its parsed parameters sorted
  // by name, which would lose the order in which they were sent.
  if (const std::size_t q = req.target.find('?'); q != std::string::npos) {
    logged.raw_query = req.target.substr(q + 1);
    httplib::detail::split(
        logged.raw_query.data(), logged.raw_query.data() + logged.raw_query.size(), '&',
        [&](const char* b, const char* e) {
          const std::string pair(b, e);
          // Only the first equals sign separates: "a=b=c" gives a and "b=c". Without one, "flag"
          // becomes a name with an empty value, since substr(0, npos) takes everything.
          const std::size_t eq = pair.find('=');
          const std::string name = pair.substr(0, eq);
          const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
          // Splitting comes before decoding, so an encoded & or = stays part of its name or value.
          // The true argument also turns "+" into a space.
          logged.query.emplace_back(httplib::detail::decode_url(name, true),
                                    httplib::detail::decode_url(value, true));
        });
  }
  for (const auto& [name, value] : req.headers) {
    if (!is_bookkeeping(name)) logged.headers.emplace_back(name, value);
  }
  logged.body = req.body;
  return logged;
}

void answer_counted(FakeService::State& state, const httplib::Request& req, httplib::Response& res);

// Counts the request in flight while it is answered.
void answer(FakeService::State& state, const httplib::Request& req, httplib::Response& res) {
  // Counting in a constructor and destructor covers every early return and a handler that throws.
  // The peak is updated under the same lock as the increment, so overlapping requests cannot be
  // missed.
  struct InFlight {
    FakeService::State& state;
    explicit InFlight(FakeService::State& s) : state(s) {
      std::lock_guard lock(state.mutex);
      state.max_in_flight = std::max(state.max_in_flight, ++state.in_flight);
    }
    ~InFlight() {
      std::lock_guard lock(state.mutex);
      --state.in_flight;
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } counted(state);
  answer_counted(state, req, res);
}

void answer_counted(FakeService::State& state, const httplib::Request& req,
                    httplib::Response& res) {
  LoggedRequest logged = to_logged(req);
  {
    std::lock_guard lock(state.mutex);
    // Logged before a reply is chosen, so a handler that reads the log finds its own request
    // there, and a test can wait for a request whose reply is held. The local copy goes to the
    // handler without the lock.
    state.log.push_back(logged);
  }
  state.changed.notify_all();

  std::optional<Reply> chosen = state.reply_for(req.method, logged);
  Reply reply =
      chosen ? std::move(*chosen)
             : Reply::json({{"error", "no reply set for " + req.method + " " + req.path}}, 404);
  // Both early returns happen only while the service is stopping. The hold comes first, so
  // head_delay starts counting at the release.
  if (reply.held && !state.hold()) return;
  if (!state.pause(reply.head_delay)) return;

  // Shared because the content providers below run after this function has returned and still need
  // the bytes.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.ranges && reply.status == 200) {
    if (auto range = parse_range(req.get_header_value("Range"))) {
      const std::uint64_t size = body->size();
      const std::uint64_t first = range->first;
      if (first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        body->clear();
      } else {
        // An end past the body is cut back: for 5000 bytes and "bytes=4000-9999", last is 4999 and
        // 1000 bytes go out. The piece size, drop_after and hold_after then count within this
        // shortened body.
        const std::uint64_t last = std::min(range->second.value_or(size - 1), size - 1);
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size));
        *body = body->substr(first, last - first + 1);
      }
    }
  }

  const bool plain = !reply.chunked && reply.piece_size == 0 && reply.piece_delay.count() == 0 &&
                     !reply.drop_after && !reply.hold_after;
  // An empty body has nothing to pace or hold, so it is answered directly too, unless it is
  // chunked or to be dropped.
  if (plain || (body->empty() && !reply.chunked && !reply.drop_after)) {
    if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
    res.body = std::move(*body);
    return;
  }

  // The body goes out from the server's writer thread, piece by piece.
  const std::size_t piece = reply.piece_size;
  const auto delay = reply.piece_delay;
  const auto drop = reply.drop_after;
  const auto hold = reply.hold_after;
  // Called again with a growing offset until the body is out; returning false breaks the
  // connection. With 10 bytes, piece_size 4 and drop_after 6, it writes 4 at offset 0, then min(6,
  // 4, 2) = 2 at offset 4, and returns false at offset 6.
  auto send = [&state, body, piece, delay, drop, hold](std::size_t offset, std::size_t length,
                                                       httplib::DataSink& sink) {
    if (drop && offset >= *drop) return false;  // closes the connection
    if (hold && offset == *hold && !state.hold()) return false;
    std::size_t n = length;
    if (piece > 0) n = std::min(n, piece);
    if (drop) n = std::min(n, *drop - offset);
    // Cuts the piece so that a later call starts exactly at the hold offset; the equality test
    // above would otherwise step over it.
    if (hold && offset < *hold) n = std::min(n, *hold - offset);
    // The first piece goes out without a delay, since this is the silence between pieces.
    if (offset > 0 && !state.pause(delay)) return false;
    return sink.write(body->data() + offset, n);
  };
  if (reply.chunked) {
    res.set_chunked_content_provider(reply.content_type,
                                     [send, body](std::size_t offset, httplib::DataSink& sink) {
                                       // A chunked body carries no length, so the end has to be
                                       // announced with done(), which sends the closing chunk.
                                       if (offset >= body->size()) {
                                         sink.done();
                                         return true;
                                       }
                                       return send(offset, body->size() - offset, sink);
                                     });
  } else {
    res.set_content_provider(body->size(), reply.content_type, send);
  }
  // The provider setters write a Content-Type header even for an empty type, so it is taken out
  // again here.
  if (reply.content_type.empty()) res.headers.erase("Content-Type");
}

}  // namespace

// --- the service ---

FakeService::FakeService() : FakeService(Options{}) {}

// The order matters: certificate and server first, then options and routes, then the port, and the
// thread last, so no request meets a half-configured server.
FakeService::FakeService(Options options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {
  if (options_.https) {
    ca_dir_ = std::make_unique<TempDir>();
    KeyPtr ca_key = new_key();
    CertPtr ca = make_certificate(ca_key.get(), "Vorlen Test CA", nullptr, ca_key.get(), 1, "");
    // A wildcard stands for a single label: *.vorlen.example does not match
    // a.studios.vorlen.example, so the studio sites need an entry of their own.
    std::string alt_names =
        "DNS:localhost,IP:127.0.0.1,DNS:*.vorlen.example,DNS:*.studios.vorlen.example";
    for (const auto& name : options_.extra_host_names) alt_names += ",DNS:" + name;
    KeyPtr key = new_key();
    // Signed with the CA's key and given serial 2, because serial numbers must differ within one
    // issuer.
    CertPtr leaf = make_certificate(key.get(), "localhost", ca.get(), ca_key.get(), 2, alt_names);
    ca_file_ = (ca_dir_->path() / "ca.pem").string();
    write_pem(ca.get(), ca_file_);
    // The server takes its own references to the certificate and key.
    server_ = std::make_unique<httplib::SSLServer>(leaf.get(), key.get());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake service: server could not be set up");

  server_->set_keep_alive_max_count(options_.keep_alive_requests);
  // The library writes a reply's head and body apart; with Nagle's algorithm
  // the body waits for the client's delayed acknowledgement (about 40 ms)
  // whenever the head is still unacknowledged, so every small answer on a
  // kept connection would stall.
  server_->set_tcp_nodelay(true);
  if (options_.threads > 0) {
    const std::size_t threads = options_.threads;
    // The library owns the pool it gets from this function and deletes it. The count is captured
    // by value because the function runs later, on the listening thread.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  server_->set_write_timeout(std::chrono::seconds(30));
  // We answer Range ourselves; the library would also slice bodies on its own.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // Only the library's parsed ranges are cleared; the Range header stays in the request for
    // answer_counted() to read.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  State* state = state_.get();
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    answer(*state, req, res);
  };
  // Each method gets the same catch-all pattern, since the real routing is done by reply_for().
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);

  // Binding happens here and not on the thread, so port_ is known before the constructor returns
  // and a failure can be thrown to the test.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake service: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits for the loop to run, because stop() takes effect only on a running server and the
  // destructor relies on it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag and the notification come before stop(): a server thread sleeping in hold() or pause()
// would otherwise keep the listening thread from finishing, and join() would wait for it.
FakeService::~FakeService() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeService::base_url() const {
  return (options_.https ? "https://" : "http://") + host_port();
}

std::string FakeService::ca_file() const { return ca_file_; }

ServiceSettings FakeService::settings() const {
  ServiceSettings s = build_service_settings();
  s.storage_host = "storage.vorlen.example";
  s.studio_site_domain = "studios.vorlen.example";
  if (options_.https) {
    s.auth_base_url = "https://auth.vorlen.example";
    s.api_base_url = "https://api.vorlen.example";
    s.update_base_url = "https://updates.vorlen.example";
    // The URLs keep their host names, which the certificate is checked against, while the
    // connection itself goes to the loopback port.
    s.connect_to = host_port();
    s.extra_ca_file = ca_file_;
  } else {
    s.auth_base_url = s.api_base_url = s.update_base_url = base_url();
    s.connect_to.clear();
    s.extra_ca_file.clear();
  }
  return s;
}

void FakeService::set_reply(const std::string& method, const std::string& path, Reply reply) {
  set_replies(method, path, {std::move(reply)});
}

// Replaces the whole route: the turn starts again at the first reply and an earlier handler is
// gone.
void FakeService::set_replies(const std::string& method, const std::string& path,
                              std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  state_->routes[method + " " + path] = State::Route{std::move(replies), 0, nullptr};
}

void FakeService::set_handler(const std::string& method, const std::string& path,
                              ReplyHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[method + " " + path] = State::Route{{}, 0, std::move(handler)};
}

void FakeService::add_file(const std::string& path, std::string bytes) {
  set_reply("GET", path, Reply::file(std::move(bytes)));
}

// Hands out a copy, so the test can walk through it while further requests arrive.
std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<LoggedRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<LoggedRequest> out;
  for (const auto& r : state_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts what is in the log, so requests removed by clear_requests() no longer count. Returns at
// once when enough are there, and false when the time runs out.
bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

// Empties the log only; routes keep their turn, and the held count and the peak of requests in
// flight stay.
void FakeService::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

void FakeService::release_held() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

std::size_t FakeService::held_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

bool FakeService::wait_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held >= count; });
}

std::size_t FakeService::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

}  // namespace vorlen::testing
