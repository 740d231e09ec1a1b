// The service request layer against a fake service on loopback: exact
// headers, query encoding, status texts, time-outs, aborts, the session
// header's safety rules and TLS through the test knobs.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/service_request.h"
#include "support/fake_service.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::LoggedRequest;
using testing::Reply;
using Clock = std::chrono::steady_clock;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Names are lowered so that case does not matter in comparisons. A set also folds repeats into one
// entry, so a header sent twice looks the same here; tests that care about repeats ask
// header_count as well.
std::set<std::string> header_names(const LoggedRequest& r) {
  std::set<std::string> names;
  for (const auto& h : r.headers) names.insert(lower(h.first));
  return names;
}

// The cast cuts off fractions of a millisecond, so 449.9 ms reads as 449. Lower bounds in the
// tests leave room for that, and the steady clock keeps changes of the system time out of the
// measurement.
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A whole reply as the program's requests to the service read one, with no
// texts of an operation: every status is a reply, its body read.
Result<net::Response> fetch(const net::HttpClient& client, const net::Request& request) {
  return net::request_service(client, request, {});
}

// Accepts one connection on loopback and keeps the request head byte for
// byte (the server library drops empty header values and trims blanks).
class RawCapture {
 public:
  // Everything up to listen() happens here, before the thread starts. A client may therefore
  // connect as soon as the constructor returns: the kernel queues the connection until serve()
  // gets to accept().
  RawCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel for any free port. Test runs
    // side by side therefore do not fight over a fixed number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters, and || stops at the first failure: getsockname() can only report the
    // chosen port after bind(). It overwrites addr, and reads len as the room available before
    // writing the size used.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw capture: cannot listen");
    }
    // The port comes back in network byte order and has to be turned round before url() prints it.
    port_ = ntohs(addr.sin_port);
    // Started last because serve() reads fd_ and accepts on it at once; both the descriptor and
    // the listening state have to be in place by then.
    thread_ = std::thread([this] { serve(); });
  }
  // The steps depend on their order. On Linux shutdown() wakes an accept() still waiting, so
  // join() returns even when no client ever connected. The descriptor is closed only after the
  // join, so that the thread cannot act on a number the system has already given to something
  // else.
  ~RawCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // The thread holds this pointer and the object owns a descriptor, so a copy would close the
  // socket twice. Deleting the copy operations also leaves the class without implicit moves, which
  // would leave the thread pointing at the old object.
  RawCapture(const RawCapture&) = delete;
  RawCapture& operator=(const RawCapture&) = delete;

  // The Host check in SessionHeaderCarriesTheIdByteForByte cuts this text by position: 7
  // characters of scheme in front and the 4 of "/raw" behind. Change either one and that
  // arithmetic has to follow.
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/raw";
  }
  // The header lines after the request line, once the request is over.
  [[nodiscard]] std::vector<std::string> header_lines() {
    // Joining is what makes head_ readable without a lock, as the thread has finished writing by
    // then. It blocks until serve() returns, so a request must have been made first. The
    // joinable() test lets a second call, and the destructor, pass.
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> lines;
    std::size_t at = head_.find("\r\n");
    while (at != std::string::npos && at + 2 < head_.size()) {
      // The stored head has no line break after its last header, so the search ends in npos there.
      // The length then becomes huge, substr() clamps it to what is left, and at = npos ends the
      // loop.
      const std::size_t end = head_.find("\r\n", at + 2);
      lines.push_back(head_.substr(at + 2, end - at - 2));
      at = end;
    }
    return lines;
  }

 private:
  // Serves a single connection and then ends, so each request under test needs a RawCapture of its
  // own.
  void serve() {
    // Fails when the destructor shuts the socket down before a client came; head_ then stays
    // empty.
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string data;
    char buf[4096];
    // TCP may deliver the head in several pieces, so reading goes on until the blank line that
    // ends it. A closed connection or an error stops the loop as well, instead of spinning on a
    // dead socket.
    while (data.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Drops the blank line and whatever follows it. If the blank line never came, find() gives
    // npos and everything received is kept.
    head_ = data.substr(0, data.find("\r\n\r\n"));
    // The declared length of 2 matches "{}", so the client knows when the body is complete, and
    // Connection: close tells it not to reuse the socket. MSG_NOSIGNAL turns a client that has
    // already left into an error code rather than a SIGPIPE that would end the test program.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Written by the thread in serve() and read by header_lines() only after the join; there is no
  // lock, so any new reader has to join first too.
  std::string head_;
};

// GoogleTest builds a new fixture for each test, so replies, logged requests and changed settings
// do not carry over from one test to the next.
class HttpClient : public ::testing::Test {
 protected:
  // Sets only the method and the address; everything else keeps the defaults of net::Request,
  // including its body cap, deadline and rate floor.
  net::Request request(const std::string& path, const std::string& method = "GET") const {
    net::Request r;
    r.method = method;
    r.url = svc.base_url() + path;
    return r;
  }

  // A client of its own for each request, with the settings as they are then.
  net::HttpClient http() const { return net::HttpClient(settings); }

  FakeService svc;
  // Must stay below svc: members are initialised in the order of declaration, and this one asks
  // the running service for its settings. Tests change it before calling http(), because a client
  // already built is not what they alter.
  ServiceSettings settings = svc.settings();
};

TEST_F(HttpClient, SendsExactlyTheHeadersAskedFor) {
  // The large body would show an extra Expect header, which libcurl may add to big POSTs, because
  // the set of names is compared exactly. The \xC3\xA9 key checks that text outside ASCII goes out
  // unchanged.
  const std::string big_json = "{\"key\":\"" + std::string(4000, 'k') + "\",\"\xC3\xA9\":1}";
  struct Case {
    const char* name;
    std::string method;
    net::Headers headers;
    std::optional<std::string> json_body;
    std::optional<std::string> session;
    std::set<std::string> expected;
  };
  const std::set<std::string> base = {"host", "user-agent", "accept"};
  // Works on a copy of base, so the names added for one case do not leak into the next.
  auto with = [&](std::initializer_list<const char*> more) {
    auto s = base;
    s.insert(more.begin(), more.end());
    return s;
  };
  const Case cases[] = {
      {"plain GET", "GET", {}, std::nullopt, std::nullopt, base},
      {"session", "GET", {}, std::nullopt, "sid-123", with({"x-qeb-session"})},
      {"JSON POST, large, own Content-Type dropped",
       "POST",
       {{"Content-Type", "text/plain"}, {"X-QEB-APP-KEY", "app-key"}},
       big_json,
       std::nullopt,
       with({"content-type", "content-length", "x-qeb-app-key"})},
      {"POST without body", "POST", {}, std::nullopt, std::nullopt, with({"content-length"})},
      {"range", "GET", {{"Range", "bytes=5-"}}, std::nullopt, std::nullopt, with({"range"})},
  };
  svc.set_reply("GET", "/h", Reply::json({{"ok", true}}));
  svc.set_reply("POST", "/h", Reply::json({{"ok", true}}));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the log would still hold the previous case, and the check for exactly one
    // request would fail from the second case on.
    svc.clear_requests();
    net::Request r = request("/h", c.method);
    r.headers = c.headers;
    r.json_body = c.json_body;
    r.session_id = c.session;
    auto result = fetch(http(), r);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // touched on a result that holds a value. The fatal ASSERT also keeps the lines below from
    // reading a reply that is not there.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 200);
    auto sent = svc.requests();
    ASSERT_EQ(sent.size(), 1u);
    const LoggedRequest& got = sent[0];
    // Equality works in both directions: a missing header fails, and so does one that nobody asked
    // for.
    EXPECT_EQ(header_names(got), c.expected);
    EXPECT_EQ(got.header("User-Agent"), settings.user_agent());
    EXPECT_EQ(got.header_count("User-Agent"), 1u);
    if (c.session) {
      EXPECT_EQ(got.header("X-QEB-SESSION"), *c.session);
    }
    if (c.json_body) {
      // The JSON case brings its own text/plain, so a count of one shows that the value was
      // replaced and not sent beside application/json. The set of names could not tell the two
      // apart.
      EXPECT_EQ(got.header_count("Content-Type"), 1u);
      EXPECT_EQ(got.header("Content-Type"), "application/json");
      EXPECT_EQ(got.body, *c.json_body);
    }
    // A POST without a body still has to declare a length of zero, so that the server does not
    // have to guess whether one follows.
    if (c.method == "POST" && !c.json_body) {
      EXPECT_EQ(got.header("Content-Length"), "0");
    }
  }
  EXPECT_TRUE(settings.user_agent().starts_with("Mozilla/5.0 "));
}

TEST_F(HttpClient, SessionHeaderCarriesTheIdByteForByte) {
  // Only blanks cannot travel as such; the header still goes, with its empty value.
  for (const std::string id : {"sid-123", " s p ", "\ts\t", "", "   ", " \t "}) {
    SCOPED_TRACE("[" + id + "]");
    // New for each id, as a capture answers only one connection.
    RawCapture capture;
    net::Request r;
    r.url = capture.url();
    r.session_id = id;
    auto result = fetch(http(), r);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "{}");
    auto lines = capture.header_lines();
    // Both lists are sorted because the order of headers is not part of the promise; their exact
    // bytes are.
    std::sort(lines.begin(), lines.end());
    // An empty id counts as blank too, since find_first_not_of() gives npos for it. The expected
    // line then ends at the colon, while " s p " is expected with two blanks after the colon: the
    // separator and its own first one.
    const bool blank = id.find_first_not_of(" \t") == std::string::npos;
    const std::string session_line = blank ? "X-QEB-SESSION:" : "X-QEB-SESSION: " + id;
    std::vector<std::string> expected = {"Accept: */*",
                                         "Host: " + r.url.substr(7, r.url.size() - 11),
                                         "User-Agent: " + settings.user_agent(), session_line};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(HttpClient, HandsBackTheReplyUnchanged) {
  // The length is given explicitly because the text holds a zero byte, where a plain C string
  // would end. 0xFF is not valid UTF-8 either, so any decoding or cleaning on the way would show.
  const std::string bytes("{\"a\":\"\xFF\x00\xC3\xA9\"}\r\n", 13);
  svc.set_reply("GET", "/r", Reply{.status = 200, .body = bytes, .headers = {{"X-Extra", "v 1"}}});
  auto result = fetch(http(), request("/r"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, bytes);
  EXPECT_EQ(result->content_length, bytes.size());
  // Asked for in another case than it was sent in: header lookup must not depend on case, while
  // the value comes back as it was.
  EXPECT_EQ(result->header("x-extra"), "v 1");
  EXPECT_EQ(result->header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(result->header("X-Missing"));
}

TEST_F(HttpClient, EncodesQueryParametersInOrder) {
  struct Case {
    std::string path;
    net::Headers query;
    std::string raw;
  };
  // The expected texts follow form encoding: a blank becomes "+", a real "+" becomes %2B, "~" is
  // escaped and "*" is not. Repeated names and empty values stay, in the order given, and a query
  // already in the path is continued with "&".
  const Case cases[] = {
      {"/q", {{"query", "a b&c=d/\xC3\xA9~*+"}}, "query=a+b%26c%3Dd%2F%C3%A9%7E*%2B"},
      {"/q", {{"studioId", "42"}, {"a", ""}, {"studioId", "7"}}, "studioId=42&a=&studioId=7"},
      {"/q?x=1", {{"y", "2 3"}}, "x=1&y=2+3"},
      {"/q", {}, ""},
  };
  svc.set_reply("GET", "/q", Reply::json({}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    svc.clear_requests();
    net::Request r = request(c.path);
    r.query = c.query;
    ASSERT_TRUE(fetch(http(), r));
    auto sent = svc.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].raw_query, c.raw);
  }
  // The loop clears the log at the start of a pass, so the request of its last case, the one
  // without parameters, is still there.
  EXPECT_EQ(svc.requests()[0].raw_query, "");
  svc.clear_requests();
  net::Request r = request("/q");
  r.query = {{"search", "Jazz & Blues"}};
  ASSERT_TRUE(fetch(http(), r));
  // The round trip: what was encoded must decode on the service's side to the same text, with "&"
  // as part of the value and not as a separator.
  EXPECT_EQ(svc.requests().at(0).param("search"), "Jazz & Blues");
}

TEST_F(HttpClient, StatusCodesAndTheirTexts) {
  struct Case {
    int status;
    bool success;
    const char* text;
  };
  const Case cases[] = {
      {199, false, "199 <unknown status code>"},
      {200, true, "200 OK"},
      {204, true, "204 No Content"},
      {206, true, "206 Partial Content"},
      {299, true, "299 <unknown status code>"},
      {300, false, "300 Multiple Choices"},
      {304, false, "304 Not Modified"},
      {404, false, "404 Not Found"},
      {413, false, "413 Content Too Large"},
      {416, false, "416 Range Not Satisfiable"},
      {418, false, "418 <unknown status code>"},
      {500, false, "500 Internal Server Error"},
      {599, false, "599 <unknown status code>"},
  };
  // The two helpers are checked for each status; the trip over the network follows only for those
  // that can stand as an ordinary reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(net::is_success(c.status), c.success);
    EXPECT_EQ(net::status_text(c.status), c.text);
    // Statuses below 200 are interim in HTTP and cannot end an exchange, and a 304 has no body to
    // compare. 206 and 416 belong to range requests, which FakeServiceServesRangesAndFaults
    // covers.
    if (c.status < 200 || c.status == 206 || c.status == 304 || c.status == 416) continue;
    // Any status arrives as a reply, not as a transport failure.
    svc.set_reply("GET", "/s", Reply::json({{"n", c.status}}, c.status));
    auto result = fetch(http(), request("/s"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    // A 204 has no body by definition, so the JSON set for it must not show up.
    EXPECT_EQ(result->body, c.status == 204 ? "" : "{\"n\":" + std::to_string(c.status) + "}");
  }
}

TEST_F(HttpClient, TransportFailuresAreErrorsWithADescription) {
  int closed_port = 0;
  {
    // Lives just long enough to be given a port. Once it is destroyed nothing listens there, so
    // connecting is refused at once instead of running into a time-out.
    FakeService gone;
    closed_port = gone.port();
  }
  const std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(closed_port) + "/x",  // refused
      "not a url",
      "ftp://127.0.0.1:" + std::to_string(svc.port()) + "/x",  // protocol not allowed
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    net::Request r;
    r.url = url;
    auto result = fetch(http(), r);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_NE(result.error().kind, ErrorKind::timed_out);
    // Status 0 marks a failure before any reply head arrived; failures inside a body carry the
    // status that had already come.
    EXPECT_EQ(result.error().status, 0);
  }
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpClient, ReadTimeOutIsSilenceNotDuration) {
  settings.read_timeout = 500ms;
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    bool head_arrived;
  };
  const std::string body(250, 'b');
  // The flags separate two ways to time out. With head_delay the 6 s of silence come before the
  // head, so the error has no status; with pieces of 100 bytes the head has arrived and the error
  // keeps its status.
  const Case cases[] = {
      // 25 pieces 100 ms apart: five times the limit in all, never silent for long.
      {"trickle", Reply{.body = body, .piece_size = 10, .piece_delay = 100ms}, true, true},
      {"head within the limit", Reply{.body = body, .head_delay = 150ms}, true, true},
      {"head too late", Reply{.body = body, .head_delay = 6s}, false, false},
      {"silence inside the body", Reply{.body = body, .piece_size = 100, .piece_delay = 6s}, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.set_reply("GET", "/t", c.reply);
    std::string got;
    const auto start = Clock::now();
    auto result = net::stream(http(), request("/t"), nullptr, [&](std::string_view piece) {
      got.append(piece);
      return true;
    });
    const auto elapsed = since(start);
    EXPECT_EQ(result.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, body);
      continue;
    }
    // EXPECT does not stop the test, so a transfer that wrongly succeeded gets this far; reading
    // error() from it would be invalid.
    if (result) continue;
    EXPECT_EQ(result.error().kind, ErrorKind::timed_out) << result.error().message;
    EXPECT_EQ(result.error().status != 0, c.head_arrived);
    // Given up after about the limit, long before the server's 6 s of silence end.
    EXPECT_LT(elapsed, 4s);
    // A little under the 500 ms limit, to allow for rounding and timer differences while still
    // catching a client that gives up at once.
    EXPECT_GE(elapsed, 450ms);
  }
  // The trickle really did last longer than the limit many times over.
  svc.set_reply("GET", "/t", Reply{.body = body, .piece_size = 10, .piece_delay = 100ms});
  const auto start = Clock::now();
  // 25 pieces at 100 ms take about 2.5 s, so the bound of 2 s proves at least four times the 500
  // ms limit.
  ASSERT_TRUE(fetch(http(), request("/t")));
  EXPECT_GE(since(start), 2s);
}

TEST_F(HttpClient, TotalTimeOutEndsAMovingTransfer) {
  svc.set_reply("GET", "/t",
                Reply{.body = std::string(500, 'b'), .piece_size = 10, .piece_delay = 100ms});
  net::Request r = request("/t");
  // The body takes 50 pieces of 100 ms, about 5 s, and keeps moving, so silence cannot be what
  // ends it. The upper bound of 4 s lies below those 5 s and shows that the transfer was cut
  // short.
  r.total_timeout = 700ms;
  const auto start = Clock::now();
  auto result = fetch(http(), r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::timed_out);
  EXPECT_NE(result.error().status, 0);  // the head came; the body could not be read in time
  EXPECT_LT(since(start), 4s);
}

TEST_F(HttpClient, StreamStopsWhenAHandlerSaysSo) {
  svc.set_reply("GET", "/s",
                Reply{.body = std::string(1000, 'b'), .piece_size = 10, .piece_delay = 100ms});

  int pieces = 0;
  auto start = Clock::now();
  // The body handler answers true for the first piece (1 < 2) and false for the second (2 < 2), so
  // it runs exactly twice. Stopping this way is a result with aborted set, not an error.
  auto aborted = net::stream(
      http(), request("/s"), [](const net::ResponseHead& head) { return head.status == 200; },
      [&](std::string_view) { return ++pieces < 2; });
  ASSERT_TRUE(aborted) << aborted.error().message;
  EXPECT_TRUE(aborted->aborted);
  EXPECT_EQ(aborted->head.status, 200);
  EXPECT_EQ(pieces, 2);
  EXPECT_LT(since(start), 5s);  // the whole body would take 10 s

  pieces = 0;
  // Refusing at the head must keep the body handler from running at all, which is why pieces is
  // expected to stay 0.
  auto refused = net::stream(
      http(), request("/s"), [](const net::ResponseHead&) { return false; },
      [&](std::string_view) { return ++pieces > 0; });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->aborted);
  EXPECT_EQ(pieces, 0);

  start = Clock::now();
  // The length comes from the head alone; waiting for the slow body would take about 10 s and
  // break the bound below.
  auto head = net::perform_head(http(), request("/s"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->content_length, 1000u);
  EXPECT_LT(since(start), 5s);

  // A handler that throws does not unwind through libcurl; the caller sees it.
  EXPECT_THROW(
      (void)net::stream(http(), request("/s"), nullptr,
                        [](std::string_view) -> bool { throw std::runtime_error("disk full"); }),
      std::runtime_error);
}

TEST_F(HttpClient, HeaderValuesWithLineBreaksAreNeverSent) {
  // CR LF, LF alone, CR alone and a zero byte. The last needs its explicit length, or the string
  // would end before the byte it is meant to test.
  const std::string bad[] = {"sid\r\nX-Injected: 1", "sid\nX", "sid\r", std::string("sid\0x", 5)};
  for (const auto& id : bad) {
    net::Request r = request("/x");
    r.session_id = id;
    auto result = fetch(http(), r);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().kind, ErrorKind::timed_out);
  }
  net::Request r = request("/x");
  r.headers = {{"Range", "bytes=1-\r\nX-Injected: 1"}};
  EXPECT_FALSE(fetch(http(), r));
  // The empty log shows that the requests were stopped on the client's side, not sent and then
  // rejected.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndNeverWithSecrets) {
  // A second service on its own port stands for the other host; its log shows whether a redirect
  // was really followed.
  FakeService other;
  other.set_reply("GET", "/target", Reply::json({{"ok", true}}));
  svc.set_reply("GET", "/go", Reply::redirect(other.base_url() + "/target"));
  svc.set_reply("GET", "/same", Reply::redirect(svc.base_url() + "/target"));
  svc.set_reply("GET", "/target", Reply::json({{"ok", true}}));
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> session;
    net::Headers headers;
    bool follow;
    int status;
  };
  // A status of 302 means the redirect itself was handed back, 200 that it was followed. The first
  // two cases ask to follow and still expect 302: a session overrides the wish, even when the
  // target is the same host.
  const Case cases[] = {
      {"session, other host", "/go", "sid", {}, true, 302},
      {"session, same host", "/same", "sid", {}, true, 302},
      {"application key, not asked", "/go", std::nullopt, {{"X-QEB-APP-KEY", "k"}}, false, 302},
      {"nothing secret, not asked", "/go", std::nullopt, {}, false, 302},
      {"asked", "/go", std::nullopt, {}, true, 200},
      {"asked, with a range", "/go", std::nullopt, {{"Range", "bytes=0-"}}, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    other.clear_requests();
    net::Request r = request(c.path);
    r.session_id = c.session;
    r.headers = c.headers;
    r.follow_redirects = c.follow;
    auto result = fetch(http(), r);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    const auto reached = other.requests();
    EXPECT_EQ(reached.size(), c.status == 200 ? 1u : 0u);
    for (const auto& got : reached) EXPECT_FALSE(got.header("X-QEB-SESSION"));
  }

  // A body may hold a password: a 307 that would repeat the POST elsewhere is not followed.
  other.clear_requests();
  other.set_reply("POST", "/target", Reply::json({{"ok", true}}));
  // A 307 keeps the method and the body, so following it would send the password on. The other
  // service has a working POST reply, so a followed redirect would end in 200 and an entry in its
  // log.
  svc.set_reply("POST", "/login", Reply::redirect(other.base_url() + "/target", 307));
  net::Request login = request("/login");
  login.method = "POST";
  login.json_body = R"({"email":"a","password":"secret"})";
  login.follow_redirects = true;
  auto result = fetch(http(), login);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 307);
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClientTls, ReachesExampleHostsThroughConnectToAndTheTestCa) {
  FakeService tls(FakeService::Options{.https = true});
  tls.set_reply("GET", testing::fake_paths::catalog, Reply::json({{"studio", {{"id", 7}}}}));
  tls.add_file("/media/a.bin", "0123456789");
  const ServiceSettings settings = tls.settings();
  auto http = [&settings] { return net::HttpClient(settings); };

  net::Request catalog;
  catalog.url = settings.api_base_url + testing::fake_paths::catalog;
  catalog.session_id = "sid";
  auto result = fetch(http(), catalog);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"studio":{"id":7}})");

  net::Request media;
  media.url = "https://jazz." + settings.studio_site_domain + "/media/a.bin";
  // An open range from offset 4 leaves "456789" of the ten digits, sent as 206.
  media.headers = {{"Range", "bytes=4-"}};
  auto part = fetch(http(), media);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "456789");

  const auto sent = tls.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The names of the example hosts must appear here, not the loopback address the connection
  // really goes to.
  EXPECT_EQ(sent[0].header("Host"), "api.vorlen.example");
  EXPECT_EQ(sent[1].header("Host"), "jazz.studios.vorlen.example");

  // Verification is on: without the test CA the peer is not trusted, and a
  // host the certificate does not name is refused.
  ServiceSettings untrusted = settings;
  untrusted.extra_ca_file.clear();
  auto refused = fetch(net::HttpClient(untrusted), catalog);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().kind, ErrorKind::timed_out);
  // A CA file that cannot be read trusts nothing rather than falling back.
  ServiceSettings unreadable = settings;
  unreadable.extra_ca_file = settings.extra_ca_file + ".missing";
  EXPECT_FALSE(fetch(net::HttpClient(unreadable), catalog));
  net::Request stranger = catalog;
  stranger.url = "https://api.other.example" + std::string(testing::fake_paths::catalog);
  EXPECT_FALSE(fetch(http(), stranger));
  // Still the two from above: the three refused attempts failed before any request reached the
  // service.
  EXPECT_EQ(tls.requests().size(), 2u);
}

// What the download helpers lean on: ranges, short bodies, unknown lengths.
TEST_F(HttpClient, FakeServiceServesRangesAndFaults) {
  std::string bytes;
  // Each byte is the last digit of its offset, so a slice that starts a few bytes off does not
  // match.
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>('0' + i % 10);
  svc.add_file("/f", bytes);
  Reply ignoring = Reply::file(bytes);
  ignoring.ranges = false;
  svc.set_reply("GET", "/ignore", ignoring);
  Reply dropping = Reply::file(bytes);
  dropping.drop_after = 40;
  svc.set_reply("GET", "/drop", dropping);
  Reply chunked = Reply::file(bytes);
  chunked.chunked = true;
  svc.set_reply("GET", "/chunked", chunked);

  struct Case {
    std::string path;
    std::optional<std::string> range;
    int status;
    std::string body;
    std::optional<std::string> content_range;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"/f", std::nullopt, 200, bytes, std::nullopt, 100},
      {"/f", "bytes=10-", 206, bytes.substr(10), "bytes 10-99/100", 90},
      {"/f", "bytes=10-19", 206, bytes.substr(10, 10), "bytes 10-19/100", 10},
      {"/f", "bytes=100-", 416, "", "bytes */100", 0},
      {"/ignore", "bytes=10-", 200, bytes, std::nullopt, 100},
      {"/chunked", std::nullopt, 200, bytes, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range.value_or(""));
    net::Request r = request(c.path);
    if (c.range) r.headers = {{"Range", *c.range}};
    auto result = fetch(http(), r);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->header("Content-Range"), c.content_range);
    EXPECT_EQ(result->content_length, c.length);
  }

  std::string got;
  auto broken = net::stream(http(), request("/drop"), nullptr, [&](std::string_view piece) {
    got.append(piece);
    return true;
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 200);  // failed after the head: a broken body
  // The bytes that came before the break have already been handed over, so a caller keeps a usable
  // beginning although the result is an error.
  EXPECT_EQ(got, bytes.substr(0, 40));

  auto head = fetch(http(), request("/f", "HEAD"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  svc.clear_requests();
  EXPECT_EQ(fetch(http(), request("/nothing"))->status, 404);
  ASSERT_TRUE(svc.wait_for_requests(1, 1s));
  EXPECT_EQ(svc.requests_to("/nothing").size(), 1u);
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// One client reuses a connection for the next request to the same host,
// whichever thread makes it, and keeps every connection of requests that ran
// side by side; separate clients (as every request had before) never reuse
// one. A reused connection carries none of the previous request's settings.
TEST(HttpClientShare, OneClientReusesConnectionsAcrossThreads) {
  constexpr int kSideBySide = 6;  // more than the four libcurl keeps per multi handle by default
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    // One pass makes 19 requests (5 in a row, 12 in rounds, 2 from separate clients), so the limit
    // of 100 does not make the service close a connection the test expects to be reused.
    FakeService svc(FakeService::Options{.https = https, .keep_alive_requests = 100});
    svc.set_reply("GET", "/r", Reply::json({{"n", 1}}));
    // Replies to /p wait until a whole round has arrived, so each round
    // needs kSideBySide connections at once.
    std::mutex mutex;
    std::condition_variable arrived;
    int arrivals = 0;
    svc.set_handler("GET", "/p", [&](const LoggedRequest&) {
      std::unique_lock lock(mutex);
      // Has to be worked out before the count goes up. With six per round, arrivals 0 to 5 give 6
      // and 6 to 11 give 12; computed after the increment, the sixth request would wait for a
      // seventh that does not come until its own round is over.
      const int round_end = (arrivals / kSideBySide + 1) * kSideBySide;
      ++arrivals;
      arrived.notify_all();
      // Waiting releases the mutex, so the other handlers can get in and count themselves.
      arrived.wait_for(lock, 10s, [&] { return arrivals >= round_end; });  // guards a hang only
      return Reply::json({{"n", 2}});
    });
    const ServiceSettings settings = svc.settings();
    net::Request plain;
    plain.url = settings.api_base_url + "/r";
    net::Request marked = plain;
    marked.headers = {{"X-Mark", "1"}};
    marked.session_id = "sid";
    net::Request round = plain;
    round.url = settings.api_base_url + "/p";

    const net::HttpClient shared(settings);
    // std::thread copies its arguments, hence std::cref at the calls: the requests are shared and
    // not modified, and they outlive the threads, which are joined in this scope.
    auto get = [&shared](const net::Request& r) {
      auto result = fetch(shared, r);
      EXPECT_TRUE(result) << result.error().message;
    };
    get(marked);
    get(plain);
    // Joined at once, so these run one after another, each on a new thread, and find the
    // connection idle again.
    for (int i = 0; i < 3; ++i) std::thread(get, std::cref(plain)).join();
    for (int r = 0; r < 2; ++r) {
      // The jthreads join when the vector is destroyed at the end of the pass, so the second round
      // starts only after all connections of the first are free.
      std::vector<std::jthread> side_by_side;
      for (int i = 0; i < kSideBySide; ++i) side_by_side.emplace_back(get, std::cref(round));
    }
    // Each temporary client is gone after its one request, so nothing is left for the next to
    // reuse.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch(net::HttpClient(settings), plain));

    const auto sent = svc.requests_to("/r");
    // One marked, one plain, three from threads and two from separate clients. The client's port
    // tells connections apart: the first five share one, the last two each differ from the request
    // before.
    ASSERT_EQ(sent.size(), 7u);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(sent[i].remote_port, sent[0].remote_port) << i;
    EXPECT_NE(sent[5].remote_port, sent[0].remote_port);
    EXPECT_NE(sent[6].remote_port, sent[5].remote_port);

    const auto rounds = svc.requests_to("/p");
    ASSERT_EQ(rounds.size(), 2u * kSideBySide);
    // Starts with the port of the earlier requests, because that idle connection may serve in the
    // first round too. The second round may use these ports in any order, but no new one.
    std::set<int> first{sent[0].remote_port};
    for (int i = 0; i < kSideBySide; ++i) first.insert(rounds[i].remote_port);
    for (std::size_t i = kSideBySide; i < rounds.size(); ++i)
      EXPECT_TRUE(first.count(rounds[i].remote_port)) << "a new connection in the second round";

    EXPECT_EQ(sent[0].header("X-Mark"), "1");
    // The first request had a header and a session of its own; none of the later ones may show
    // them, although four went over the same connection.
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_FALSE(sent[i].header("X-Mark")) << i;
      EXPECT_FALSE(sent[i].header("X-QEB-SESSION")) << i;
    }
  }
}

// The limits of a request to the service. The body cap holds by default;
// the deadline and the rate floor are shortened here so the tests take a
// second, as a caller may for any request.
TEST_F(HttpClient, ServiceRequestsHaveABodyCapADeadlineAndARateFloor) {
  const net::Request defaults;
  EXPECT_EQ(defaults.max_body_bytes, 32u * 1024 * 1024);
  // The deadline leaves a service the whole idle time-out to think before it
  // answers, and time to send the answer after that.
  ASSERT_TRUE(defaults.total_timeout);
  // The default idle time-out is taken from a fresh ServiceSettings, so raising it without raising
  // the deadline fails here.
  EXPECT_GE(*defaults.total_timeout, 2 * ServiceSettings{}.read_timeout);
  ASSERT_TRUE(defaults.rate_floor);
  EXPECT_FALSE(defaults.follow_redirects);

  // Beyond the cap, with and without a declared length: an error after the
  // head, not a body that grows without end.
  const std::string big(net::kMaxBodyBytes + 1, 'x');
  svc.set_reply("GET", "/big", Reply{.body = big});
  svc.set_reply("GET", "/big-chunked", Reply{.body = big, .chunked = true});
  for (const char* path : {"/big", "/big-chunked"}) {
    SCOPED_TRACE(path);
    auto result = fetch(http(), request(path));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::too_large) << result.error().message;
    EXPECT_EQ(result.error().status, 200);
  }
  svc.set_reply("GET", "/small", Reply{.body = std::string(1000, 'x')});
  net::Request capped = request("/small");
  // The limit is inclusive: a body of 1000 bytes fails with a cap of 999 and passes with 1000.
  capped.max_body_bytes = 999;
  EXPECT_EQ(fetch(http(), capped).error().kind, ErrorKind::too_large);
  capped.max_body_bytes = 1000;
  EXPECT_TRUE(fetch(http(), capped));

  // One byte every 100 ms never trips the idle time-out; the floor and the
  // deadline end it all the same.
  settings.read_timeout = 5s;
  svc.set_reply("GET", "/trickle",
                Reply{.body = std::string(100, 't'), .piece_size = 1, .piece_delay = 100ms});
  net::Request floor = request("/trickle");
  // The trickle brings about 10 bytes a second, a tenth of what is asked, so the floor should end
  // it after roughly a window of one second.
  floor.rate_floor = net::RateFloor{.bytes_per_second = 100, .window = 1s};
  net::Request deadline = request("/trickle");
  deadline.total_timeout = 1s;
  for (const auto* r : {&floor, &deadline}) {
    const auto start = Clock::now();
    auto result = fetch(http(), *r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::timed_out) << result.error().message;
    EXPECT_EQ(result.error().status, 200);
    EXPECT_LT(since(start), 8s);  // the whole trickle takes 10 s
  }
}

// The rate floor judges the body only: a service may think as long as the
// idle time-out allows before the head, however short the floor's window.
TEST_F(HttpClient, RateFloorCountsFromTheHead) {
  settings.read_timeout = 5s;
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  // In each case the head takes twice the window. The second body then arrives at about 2500 bytes
  // a second, well above the floor of 100; the third manages 10 a second for about 4 s, so it must
  // fail after the head, with status 200.
  const Case cases[] = {
      {"slow head, whole body", Reply{.body = std::string(100, 'b'), .head_delay = 2s}, true},
      {"slow head, body moving fast enough",
       Reply{.body = std::string(1500, 'b'),
             .head_delay = 2s,
             .piece_size = 500,
             .piece_delay = 200ms},
       true},
      {"slow head, then a trickle",
       Reply{.body = std::string(40, 'b'), .head_delay = 2s, .piece_size = 1, .piece_delay = 100ms},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.set_reply("GET", "/think", c.reply);
    net::Request r = request("/think");
    r.rate_floor = net::RateFloor{.bytes_per_second = 100, .window = 1s};
    auto result = fetch(http(), r);
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().message);
    if (result) {
      EXPECT_EQ(result->body, c.reply.body);
    } else {
      EXPECT_EQ(result.error().kind, ErrorKind::timed_out);
      EXPECT_EQ(result.error().status, 200);
    }
  }
}

// A file download streams without cap or deadline, follows redirects and
// sees the head (status, Content-Range) before the first byte.
TEST_F(HttpClient, FileRequestsStreamWithoutCapAfterTheHead) {
  const std::string bytes(3 * 1024 * 1024, 'f');
  svc.add_file("/media/f.bin", bytes);
  svc.set_reply("GET", "/go", Reply::redirect(svc.base_url() + "/media/f.bin"));
  net::Request r = net::file_request(svc.base_url() + "/go");
  EXPECT_FALSE(r.max_body_bytes);
  EXPECT_FALSE(r.total_timeout);
  EXPECT_FALSE(r.rate_floor);
  r.max_body_bytes = 1024;  // a cap still holds when a caller sets one
  EXPECT_EQ(fetch(http(), r).error().kind, ErrorKind::too_large);

  // Built anew to drop the cap set just above, which would end this transfer as well.
  r = net::file_request(svc.base_url() + "/go");
  r.headers = {{"Range", "bytes=100-"}};
  std::optional<net::ResponseHead> head;
  std::uint64_t written = 0;
  auto result = net::stream(
      http(), r,
      [&](const net::ResponseHead& h) {
        head = h;
        return true;
      },
      [&](std::string_view piece) {
        // Checked on each piece, not once at the end: a download has to know the status and range
        // before it decides where bytes go.
        EXPECT_TRUE(head.has_value());
        written += piece.size();
        return true;
      });
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  // With 3 MiB this reads "bytes 100-3145727/3145728". The Range header therefore survived the
  // redirect, and 3145628 bytes should arrive.
  EXPECT_EQ(head->header("content-range"),
            "bytes 100-" + std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size()));
  EXPECT_EQ(written, bytes.size() - 100);
}

}  // namespace
}  // namespace vorlen
