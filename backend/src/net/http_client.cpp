#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "net/curl_share.h"

namespace vorlen::net {
namespace {

// libcurl's one global set-up, made as the program starts: before main(),
// so before any thread. Every request and transfer (the engine's included)
// starts in this file, so a program that can start one links this file and
// has the set-up made first.
[[maybe_unused]] const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long max_redirects = 10;

#ifdef VORLEN_TEST_BUILD
constexpr const char* allowed_protocols = "http,https";
#else
constexpr const char* allowed_protocols = "https";
#endif

struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

class Slist {
 public:
  [[nodiscard]] bool append(const std::string& line) {
    curl_slist* head = curl_slist_append(list_.get(), line.c_str());
    if (head == nullptr) return false;
    if (!list_) list_.reset(head);
    return true;
  }
  [[nodiscard]] curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistFree> list_;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool breaks_header(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// application/x-www-form-urlencoded, as the URL standard serialises it.
std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      append_hex(out, c, HexCase::upper);
    }
  }
  return out;
}

std::string url_with_query(const std::string& url, const Headers& query) {
  if (query.empty()) return url;
  const std::size_t fragment = url.find('#');
  std::string base = url.substr(0, fragment);
  std::string encoded;
  for (const auto& [name, value] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += form_encode(name) + '=' + form_encode(value);
  }
  if (base.find('?') == std::string::npos) {
    base += '?';
  } else if (base.back() != '?' && base.back() != '&') {
    base += '&';
  }
  base += encoded;
  if (fragment != std::string::npos) base += url.substr(fragment);
  return base;
}

// "Name: value"; curl drops a header whose value is empty or only blanks, so
// such a value takes the "Name;" form, which curl sends as "Name:". A
// receiver reads the same (empty) value either way: blanks around a header
// value are not part of it.
std::string header_line(const std::string& name, const std::string& value) {
  const bool blank = value.find_first_not_of(" \t") == std::string::npos;
  return blank ? name + ";" : name + ": " + value;
}

tl::unexpected<Error> transport_error(std::string message) {
  return vorlen::fail(ErrorKind::transport, std::move(message));
}

// Test builds trust the test CA file in place of the system bundle.
std::string ca_bundle_of([[maybe_unused]] const ServiceSettings& settings) {
#ifdef VORLEN_TEST_BUILD
  return settings.extra_ca_file;
#else
  return {};
#endif
}

}  // namespace

HttpClient::HttpClient(ServiceSettings settings)
    : HttpClient(std::make_shared<const ServiceSettings>(std::move(settings))) {}

HttpClient::HttpClient(std::shared_ptr<const ServiceSettings> settings)
    : settings_(std::move(settings)), share_(std::make_unique<Share>(ca_bundle_of(*settings_))) {}

HttpClient::~HttpClient() = default;

// One request on an easy handle leased from the client, driven by the multi
// handle it came with (or by the caller's, see Exchange), so the idle
// time-out is checked between waits rather than once a second. Every option is set afresh for the
// request. The client's share supplies the connection, TLS session and DNS caches and the loaded
// CA store.
class EasyRequest {
 public:
  EasyRequest(const HttpClient& client, const HeadHandler* on_head, const ChunkHandler* on_chunk)
      : client_(client), on_head_(on_head), on_chunk_(on_chunk) {}
  EasyRequest(const EasyRequest&) = delete;
  EasyRequest& operator=(const EasyRequest&) = delete;
  ~EasyRequest() {
    // Out of whichever multi handle drives it before the lease goes back.
    if (multi_ != nullptr && handles_) (void)curl_multi_remove_handle(multi_, handles_.easy());
  }

  // Drives the request on the lease's own multi handle until it ends.
  Result<StreamResult> run(const Request& request);

  // The pieces of run() for a caller that drives `multi` itself (nullptr:
  // the lease's own).
  Result<void> configure(const Request& request, CURLM* multi);
  [[nodiscard]] std::optional<Error> check_limits(milliseconds& wait);
  [[nodiscard]] Result<StreamResult> finish(CURLcode result);
  [[nodiscard]] CURL* easy() const { return handles_.easy(); }
  // Holding the receiving side is not the peer's silence.
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    last_data_ = Clock::now();
  }

 private:
  [[nodiscard]] Error failure(ErrorKind kind, std::string message) const {
    return Error{kind, std::move(message), head_ ? head_->status : 0};
  }
  // Whether the client's shared trust store serves this request's TLS
  // connections (its hook is then set on `h`).
  bool use_shared_ca(CURL* h);
  static CURLcode on_ssl_ctx(CURL* h, void* ssl_ctx, void* store);
  bool deliver_head();
  [[nodiscard]] bool below_rate_floor(milliseconds& wait);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);

  const HttpClient& client_;
  const HeadHandler* on_head_;
  const ChunkHandler* on_chunk_;
  CURLM* multi_ = nullptr;  // the multi handle the request was added to
  milliseconds idle_allowance_{0};
  bool held_ = false;

  // Declared before the handles that use them, so they outlive them.
  Slist header_list_;
  Slist connect_to_;
  std::unique_ptr<CURLU, UrlCleanup> url_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  HandlePool::Lease handles_;  // removed from its multi and reset when it goes back

  bool follow_redirects_ = false;
  std::optional<ResponseHead> head_;
  bool aborted_ = false;
  std::exception_ptr failure_;  // thrown by a handler, rethrown once curl is out of the way
  Clock::time_point last_data_;
  std::uint64_t received_bytes_ = 0;  // counted for the body cap
  std::optional<std::uint64_t> max_body_bytes_;
  bool too_large_ = false;
  std::optional<RateFloor> rate_floor_;
  Clock::time_point floor_since_;  // start of the current window of the floor
  std::uint64_t floor_bytes_ = 0;  // `received_bytes_` then
};

Result<void> EasyRequest::configure(const Request& request, CURLM* multi) {
  const ServiceSettings& settings = client_.settings();
  const bool is_head = request.method == "HEAD";
  const bool is_post = request.method == "POST";
  if (!is_head && !is_post && request.method != "GET")
    return transport_error("unsupported method " + request.method);
  if (request.json_body && !is_post)
    return transport_error("a " + request.method + " request carries no body");

  // Headers first: a bad one means nothing is sent at all.
  bool has_content_type = false;
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || breaks_header(name) || breaks_header(value) ||
        name.find(':') != std::string::npos) {
      return transport_error("invalid value for header " + name);
    }
    const bool content_type = iequals(name, "Content-Type");
    if (content_type && request.json_body) continue;
    has_content_type = has_content_type || content_type;
    lines.push_back(header_line(name, value));
  }
  if (request.session_id) {
    if (breaks_header(*request.session_id))
      return transport_error("session id holds a line break or NUL; not sent");
    lines.push_back(header_line("X-QEB-SESSION", *request.session_id));
  }
  if (request.json_body) lines.emplace_back("Content-Type: application/json");
  if (is_post) {
    lines.emplace_back("Expect:");
    if (!request.json_body && !has_content_type) lines.emplace_back("Content-Type:");
  }
  for (const auto& line : lines) {
    if (!header_list_.append(line)) return transport_error("out of memory");
  }
  // A session id or a body (the sign-in requests carry the password in
  // theirs) never follows a redirect, so no secret reaches another host.
  follow_redirects_ =
      request.follow_redirects && !request.session_id.has_value() && !request.json_body.has_value();
  max_body_bytes_ = request.max_body_bytes;

  url_.reset(curl_url());
  handles_ = client_.share().handles().take();
  if (!url_ || !handles_) return transport_error("could not create the HTTP client");

  const std::string full_url = url_with_query(request.url, request.query);
  // Spaces and bytes beyond ASCII in a link are percent-encoded; what is
  // already encoded stays as it is.
  if (CURLUcode rc = curl_url_set(url_.get(), CURLUPART_URL, full_url.c_str(), CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return transport_error(std::string("invalid URL: ") + curl_url_strerror(rc));
  }

  // A setting that cannot be applied fails the request: a client without
  // its time-out or protocol limits is not one to fall back on.
  CURL* h = handles_.easy();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CURLU, url_.get());
  set(CURLOPT_PROTOCOLS_STR, allowed_protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, allowed_protocols);
  set(CURLOPT_FOLLOWLOCATION, follow_redirects_ ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, max_redirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_USERAGENT, settings.user_agent().c_str());
  set(CURLOPT_HTTPHEADER, header_list_.get());
  set(CURLOPT_HEADERFUNCTION, &EasyRequest::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &EasyRequest::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  if (is_head) set(CURLOPT_NOBODY, 1L);
  if (is_post) {
    const std::string& body = request.json_body ? *request.json_body : std::string();
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  set(CURLOPT_SHARE, client_.share().handle());
  if (request.total_timeout) {
    set(CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, request.total_timeout->count())));
  }
  // Not libcurl's low-speed limit: that one counts the wait for the head.
  rate_floor_ = request.rate_floor;
  if (rate_floor_) rate_floor_->window = std::max(rate_floor_->window, std::chrono::seconds(1));
  if (request.receive_buffer_bytes > 0)
    set(CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer_bytes));
  const bool shared_ca = rc == CURLE_OK && use_shared_ca(h);
  if (shared_ca) {
    // libcurl loads no CA of its own; each new connection gets the client's.
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&client_.share().ca_store()));
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
#ifdef VORLEN_TEST_BUILD
  if (!settings.connect_to.empty()) {
    if (!connect_to_.append("::" + settings.connect_to)) return transport_error("out of memory");
    set(CURLOPT_CONNECT_TO, connect_to_.get());
  }
  // The test CA replaces the bundle file; the system's CA folder stays.
  if (!shared_ca && !settings.extra_ca_file.empty())
    set(CURLOPT_CAINFO, settings.extra_ca_file.c_str());
#endif
  if (rc != CURLE_OK)
    return transport_error(std::string("could not set up the HTTP client: ") +
                           curl_easy_strerror(rc));

  // Silence allowed before the head and between two pieces of the body.
  idle_allowance_ = request.idle_timeout.value_or(settings.read_timeout);
  last_data_ = Clock::now();
  if (multi == nullptr) multi = handles_.multi();
  if (CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK)
    return transport_error(std::string("could not start the request: ") + curl_multi_strerror(mc));
  multi_ = multi;
  return {};
}

bool EasyRequest::use_shared_ca(CURL* h) {
  // Only a TLS request loads the store: plain requests never need it.
  char* scheme = nullptr;
  if (curl_url_get(url_.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const bool tls = iequals(scheme, "https");
  curl_free(scheme);
  if (!tls || !client_.share().ca_store().ready()) return false;
  // A libcurl without the hook loads the CA files itself, as it would anyway.
  return curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &EasyRequest::on_ssl_ctx) == CURLE_OK;
}

CURLcode EasyRequest::on_ssl_ctx(CURL*, void* ssl_ctx, void* store) {
  return static_cast<CaStore*>(store)->install(static_cast<SSL_CTX*>(ssl_ctx))
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}

Result<StreamResult> EasyRequest::run(const Request& request) {
  if (auto ready = configure(request, nullptr); !ready)
    return tl::unexpected(std::move(ready.error()));
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(handles_.multi(), &running); mc != CURLM_OK) {
      return transport_error(curl_multi_strerror(mc));
    }
    if (failure_) std::rethrow_exception(failure_);
    if (running == 0) break;
    milliseconds wait(1000);
    if (auto ended = check_limits(wait)) return tl::unexpected(std::move(*ended));
    if (CURLMcode mc =
            curl_multi_poll(handles_.multi(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      return transport_error(curl_multi_strerror(mc));
    }
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(handles_.multi(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles_.easy()) result = msg->data.result;
  }
  return finish(result);
}

std::optional<Error> EasyRequest::check_limits(milliseconds& wait) {
  if (idle_allowance_.count() > 0 && !held_) {
    const auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - last_data_);
    if (idle >= idle_allowance_) {
      return failure(ErrorKind::timed_out, "Operation timed out: nothing received for " +
                                               std::to_string(idle_allowance_.count()) +
                                               " milliseconds");
    }
    wait = std::clamp(idle_allowance_ - idle, milliseconds(1), wait);
  }
  if (below_rate_floor(wait)) {
    return failure(ErrorKind::timed_out,
                   "Operation too slow: less than " +
                       std::to_string(rate_floor_->bytes_per_second) + " bytes per second over " +
                       std::to_string(rate_floor_->window.count()) + " seconds");
  }
  return std::nullopt;
}

Result<StreamResult> EasyRequest::finish(CURLcode result) {
  if (failure_) std::rethrow_exception(failure_);
  if (too_large_) {
    return tl::unexpected(
        failure(ErrorKind::too_large,
                "reply body larger than " + std::to_string(*max_body_bytes_) + " bytes"));
  }
  if (aborted_) return StreamResult{head_.value_or(ResponseHead{}), true};
  if (result != CURLE_OK) {
    std::string message =
        error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(result);
    const ErrorKind kind =
        result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : ErrorKind::transport;
    return tl::unexpected(failure(kind, std::move(message)));
  }
  // A reply without a body may end before its head was handed over.
  if (!head_ && !deliver_head()) {
    if (failure_) std::rethrow_exception(failure_);
    return StreamResult{head_.value_or(ResponseHead{}), true};
  }
  return StreamResult{*head_, false};
}

bool EasyRequest::deliver_head() {
  CURL* h = handles_.easy();
  ResponseHead head;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  curl_header* prev = nullptr;
  while ((prev = curl_easy_nextheader(h, CURLH_HEADER, -1, prev)) != nullptr) {
    head.headers.emplace_back(prev->name, prev->value);
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  head_ = std::move(head);
  floor_since_ = Clock::now();
  floor_bytes_ = received_bytes_;
  if (on_head_ == nullptr || !*on_head_) return true;
  try {
    if (!(*on_head_)(*head_)) aborted_ = true;
  } catch (...) {
    failure_ = std::current_exception();
  }
  return !aborted_ && !failure_;
}

std::size_t EasyRequest::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<EasyRequest*>(self);
  const std::size_t n = size * count;
  t->last_data_ = Clock::now();
  if (t->head_) return n;  // trailers
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t->handles_.easy(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status <= 199) return n;  // an interim reply; the real one follows
  if (t->follow_redirects_ && status >= 300 && status <= 399) {
    curl_header* location = nullptr;
    if (curl_easy_header(t->handles_.easy(), "Location", 0, CURLH_HEADER, -1, &location) ==
        CURLHE_OK) {
      return n;  // curl goes on to the new location
    }
  }
  const bool go_on = t->deliver_head();
  t->last_data_ = Clock::now();
  return go_on ? n : 0;
}

std::size_t EasyRequest::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<EasyRequest*>(self);
  const std::size_t n = size * count;
  t->last_data_ = Clock::now();
  if (!t->head_ && !t->deliver_head()) return 0;
  t->received_bytes_ += n;
  // Counted here rather than by libcurl, so that the failure comes after the
  // head (its status known) whether or not a length was declared.
  const std::uint64_t declared = t->head_->content_length.value_or(0);
  if (t->max_body_bytes_ &&
      (t->received_bytes_ > *t->max_body_bytes_ || declared > *t->max_body_bytes_)) {
    t->too_large_ = true;
    return 0;
  }
  if (t->on_chunk_ != nullptr && *t->on_chunk_) {
    try {
      if (!(*t->on_chunk_)(std::string_view(data, n))) t->aborted_ = true;
    } catch (...) {
      t->failure_ = std::current_exception();
    }
    if (t->aborted_ || t->failure_) return 0;
  }
  t->last_data_ = Clock::now();
  return n;
}

// Whether the body has moved too few bytes in the window now over; else
// starts the next window when one is over, and shortens `wait` to its end.
bool EasyRequest::below_rate_floor(milliseconds& wait) {
  if (!rate_floor_ || !head_) return false;
  const auto now = Clock::now();
  const auto elapsed = std::chrono::duration_cast<milliseconds>(now - floor_since_);
  const milliseconds window = rate_floor_->window;
  if (elapsed < window) {
    wait = std::clamp(window - elapsed, milliseconds(1), wait);
    return false;
  }
  const auto needed =
      static_cast<std::uint64_t>(static_cast<double>(rate_floor_->bytes_per_second) *
                                 static_cast<double>(elapsed.count()) / 1000.0);
  if (received_bytes_ - floor_bytes_ < needed) return true;
  floor_since_ = now;
  floor_bytes_ = received_bytes_;
  return false;
}

Request file_request(std::string url) {
  Request request;
  request.url = std::move(url);
  request.follow_redirects = true;
  request.max_body_bytes.reset();
  request.total_timeout.reset();
  request.rate_floor.reset();
  request.receive_buffer_bytes = std::size_t{512} * 1024;
  return request;
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Result<StreamResult> stream(const HttpClient& client, const Request& request,
                            const HeadHandler& on_head, const ChunkHandler& on_chunk) {
  EasyRequest transfer(client, &on_head, &on_chunk);
  return transfer.run(request);
}

Exchange::Exchange(const HttpClient& client, HeadHandler on_head, ChunkHandler on_chunk)
    : on_head_(std::move(on_head)),
      on_chunk_(std::move(on_chunk)),
      transfer_(std::make_unique<EasyRequest>(client, &on_head_, &on_chunk_)) {}

Exchange::~Exchange() = default;

Result<void> Exchange::start(const Request& request, CURLM* multi) {
  return transfer_->configure(request, multi);
}

CURL* Exchange::easy() const { return transfer_->easy(); }

std::optional<Error> Exchange::check(std::chrono::milliseconds& wait) {
  return transfer_->check_limits(wait);
}

Result<StreamResult> Exchange::finish(CURLcode result) { return transfer_->finish(result); }

void Exchange::hold() {
  (void)curl_easy_pause(transfer_->easy(), CURLPAUSE_RECV);
  transfer_->hold();
}

void Exchange::release() {
  transfer_->release();
  (void)curl_easy_pause(transfer_->easy(), CURLPAUSE_CONT);
}

Result<ResponseHead> perform_head(const HttpClient& client, const Request& request) {
  auto result = stream(
      client, request, [](const ResponseHead&) { return false; }, ChunkHandler());
  if (!result) return tl::unexpected(std::move(result.error()));
  return std::move(result->head);
}

}  // namespace vorlen::net
