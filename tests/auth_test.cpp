// Sign-in, the sign-in file and the four session commands, run through the
// dispatcher against the fake service.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/admin_key.h"
#include "auth/auth_file.h"
#include "base/files.h"
#include "net/http_client.h"
#include "net/json_body.h"
#include "records/auth_records.h"
#include "support/command_harness.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
namespace paths = testing::fake_paths;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::CommandHarness;
using testing::FakeService;
using testing::LoggedRequest;
using testing::Reply;
using testing::TempDir;

// SHA-256 of "open sesame", worked out apart from the code under test.
constexpr const char* kAdminKey = "open sesame";
// In lowercase hex, the form sha256_hex returns. DigestIsLowercaseSha256 ties this to the key
// above, so the two must be changed together.
constexpr const char* kAdminHash =
    "41ef4bb0b23661e66301aac36066912dac037827b4ae63a7b1165a5aa93ed4eb";

// The user as the service sends it. The constants below hold the same person as the commands write
// it, as text, because the tests compare whole replies.
const json kUser = {
    {"email", "ann@example.com"}, {"name", "Ann"}, {"picture", "https://pic.example/a.png"}};
// Holds both an organization and a name, so that kOrg can show which one wins: the reply's name is
// "Org" and not "Site".
const json kStudioReply = {
    {"studio", {{"id", 7}, {"organization", "Org"}, {"name", "Site"}, {"url", "org"}}}};

// Profile members as the sign-in reply writes them.
const std::string kAnn =
    R"({"email":"ann@example.com","name":"Ann","picture":"https://pic.example/a.png"})";
// What a legacy sign-in answers: the service sends the picture there as well, but it is not kept.
const std::string kAnnNoPicture = R"({"email":"ann@example.com","name":"Ann","picture":null})";
const std::string kNobody = R"({"email":null,"name":null,"picture":null})";
const std::string kOrg = R"({"id":7,"name":"Org","url":"org"})";

// Puts the expected reply together as text, so the order of its members is checked as well. The
// studio and the user are pasted in as finished JSON, which lets a caller pass "null" for a studio
// that is not known.
std::string signed_in_reply(const std::string& studio, const std::string& user,
                            bool admin = false) {
  return std::string(R"({"profile":{"adminUnlocked":)") + (admin ? "true" : "false") +
         R"(,"authenticated":true,"studio":)" + studio + R"(,"user":)" + user +
         R"(},"success":true})";
}

// This json type sorts its members by name, so "error" comes before "success", as in the command's
// reply. Going through dump also escapes the message.
std::string refused_reply(const std::string& message) {
  return json{{"error", message}, {"success", false}}.dump();
}

const std::string kUnreadable =
    "Failed to parse login response: " + std::string(net::kDecodingError);

// Sends the body exactly as written, for cases where the spelling of a number matters: 17.0 must
// reach the reader as a fraction and not as 17.
Reply raw_json(std::string body, int status = 200) {
  return Reply{.status = status, .body = std::move(body)};
}

std::string read_text(const fs::path& path) { return files::read_file(path).value(); }

// The stream is a temporary that closes at the end of the statement, so the text is written out
// before the next line reads it. An existing file is emptied first.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A loopback URL on which nobody listens.
std::string closed_url() {
  // Binding to port 0 makes the system choose a free port, and getsockname tells which one. The
  // socket never listens and is closed at once, so a connection to that port should be refused
  // without waiting for a time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// An empty hash stands for a program without a configured administrator key; AdminMode passes one
// to show that nothing unlocks then.
ServiceSettings with_admin_hash(ServiceSettings s, std::string hash = kAdminHash) {
  s.admin_key_hash = std::move(hash);
  return s;
}

// The sign-in a test starts from, as the sign-in file holds it.
AuthData stored_sign_in(std::optional<std::string> session, bool with_studio, bool admin = false) {
  // Has no tokens and no picture. The studio has id 5 and the name "Old", which differ from what
  // the fake replies send, so a test can tell a kept studio from a fetched one.
  AuthData data;
  data.provider = "qeb";
  data.session_id = std::move(session);
  data.user_profile = UserProfile{"ann@example.com", "Ann", std::nullopt};
  if (with_studio) data.studio_info = StudioInfo{5, "Old", "old"};
  data.admin_unlocked = admin;
  return data;
}

// A service and the program's commands on a temporary home folder.
struct Rig {
  explicit Rig(std::chrono::milliseconds read_timeout = 60s)
      : h([&] {
          // Starts from the fake service's own settings, so that the commands talk to it. Tests of
          // a slow reply pass a short read time-out; the default of 60 seconds keeps the others
          // from running into one.
          ServiceSettings s = with_admin_hash(svc.settings());
          s.read_timeout = read_timeout;
          return s;
        }()) {}

  // Gives the command's answer, whether it is a success or an error. If the harness has no answer
  // at all, value() throws and the test fails.
  Answer call(const std::string& name, json args = json::object()) {
    return h.call(name, std::move(args)).value();
  }
  fs::path auth_path() const { return auth_file_path(h.home()); }
  // Writes the file and loads it, as start-up does.
  std::string restore(const AuthData& data) {
    // The text is returned so that a test can later compare the file byte for byte and see that it
    // was not written again. Loading is a step of its own because the harness was built before
    // this file existed.
    std::string text = write_auth_data(data);
    write_text(auth_path(), text);
    load_auth_file(h.state().auth, h.home(), /*admin_key_configured=*/true);
    return text;
  }
  // Returns a copy. The lock is held only for this statement, so a test can keep the result and go
  // on calling commands that take the same lock.
  AuthState state() { return *h.state().auth.lock(); }

  // Must stay above h: members are built in the order of declaration, and the harness takes its
  // settings from the running service. It is also destroyed after the harness that uses it.
  FakeService svc;
  CommandHarness h;
};

// ---- sign-in ------------------------------------------------------------------

TEST(Login, OutcomesOfThePrimaryAndLegacyRequests) {
  struct Case {
    const char* name;
    Reply primary;
    // Without a value no legacy reply is set up, and legacy_requests, which is then 0, checks that
    // none was asked for.
    std::optional<Reply> legacy{};
    Reply studio = Reply::json(kStudioReply);
    // Whether the command itself succeeded, which is not the same as the "success" member in its
    // answer. A refused sign-in is a proper answer with "success":false and has ok true; an
    // unreadable reply makes the command fail and has ok false.
    bool ok = true;
    std::string answer;
    std::optional<std::string> provider{};  // nothing: nothing was stored
    std::size_t legacy_requests = 0;
    std::size_t studio_requests = 0;
  };
  const json ok_body = {{"session_id", "sid"}, {"user", kUser}};
  // The rows follow the sign-in's decisions. Only a 401 or 403 with a JSON body leads to the
  // legacy request. Otherwise the status and the session id decide, and a session id must be a
  // string, though it may be empty. A failed studio lookup does not undo the sign-in; it leaves
  // the studio null. A studio id is kept only as a whole number from 0 up to the largest 64-bit
  // value, and anything else reads as null.
  const Case cases[] = {
      {.name = "primary success",
       .primary = Reply::json(ok_body),
       .answer = signed_in_reply(kOrg, kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "401 then legacy success keeps no picture",
       .primary = Reply::json({{"error", "no"}}, 401),
       .legacy = Reply::json(ok_body),
       .answer = signed_in_reply(kOrg, kAnnNoPicture),
       .provider = "zend",
       .legacy_requests = 1,
       .studio_requests = 1},
      {.name = "403 then legacy success",
       .primary = Reply::json(json::object(), 403),
       .legacy = Reply::json(ok_body, 201),
       .answer = signed_in_reply(kOrg, kAnnNoPicture),
       .provider = "zend",
       .legacy_requests = 1,
       .studio_requests = 1},
      {.name = "legacy refusal with message",
       .primary = Reply::json(json::object(), 401),
       .legacy = Reply::json({{"message", "Wrong password"}, {"error", "other"}}, 401),
       .answer = refused_reply("Wrong password"),
       .legacy_requests = 1},
      {.name = "legacy refusal without string message",
       .primary = Reply::json(json::object(), 403),
       .legacy = Reply::json({{"message", 5}, {"error", "other"}}, 500),
       .answer = refused_reply("Login failed"),
       .legacy_requests = 1},
      {.name = "legacy 403 is not tried again",
       .primary = Reply::json(json::object(), 401),
       .legacy = Reply::json(json::object(), 403),
       .answer = refused_reply("Login failed"),
       .legacy_requests = 1},
      {.name = "403 with HTML body",
       .primary = Reply{.status = 403, .body = "<html>no</html>", .content_type = "text/html"},
       .ok = false,
       .answer = kUnreadable},
      {.name = "401 with empty body",
       .primary = Reply::text("", 401),
       .ok = false,
       .answer = kUnreadable},
      {.name = "200 with text body",
       .primary = Reply::text("signed in", 200),
       .ok = false,
       .answer = kUnreadable},
      {.name = "500 with text body",
       .primary = Reply::text("oops", 500),
       .ok = false,
       .answer = kUnreadable},
      {.name = "legacy body not JSON",
       .primary = Reply::json(json::object(), 401),
       .legacy = Reply::text("<html>", 200),
       .ok = false,
       .answer = kUnreadable,
       .legacy_requests = 1},
      {.name = "500 with numeric error",
       .primary = Reply::json({{"error", 42}}, 500),
       .answer = refused_reply("Login failed")},
      {.name = "502 with error text",
       .primary = Reply::json({{"error", "Maintenance"}, {"message", "m"}}, 502),
       .answer = refused_reply("Maintenance")},
      {.name = "500 with array body",
       .primary = Reply::json(json::array({"error"}), 500),
       .answer = refused_reply("Login failed")},
      {.name = "numeric session id",
       .primary = Reply::json({{"session_id", 12345}, {"user", kUser}}),
       .answer = refused_reply("No session returned")},
      {.name = "missing session id",
       .primary = Reply::json({{"user", kUser}}),
       .answer = refused_reply("No session returned")},
      {.name = "legacy null session id",
       .primary = Reply::json(json::object(), 401),
       .legacy = Reply::json({{"session_id", nullptr}}),
       .answer = refused_reply("No session returned"),
       .legacy_requests = 1},
      {.name = "empty session id signs in",
       .primary = Reply::json({{"session_id", ""}}),
       .answer = signed_in_reply(kOrg, kNobody),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "user not an object",
       .primary = Reply::json({{"session_id", "sid"}, {"user", "ann"}}),
       .answer = signed_in_reply(kOrg, kNobody),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "user members not strings",
       .primary = Reply::json(
           {{"session_id", "sid"}, {"user", {{"email", 5}, {"name", nullptr}, {"picture", {1}}}}}),
       .answer = signed_in_reply(kOrg, kNobody),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "studio lookup refused",
       .primary = Reply::json(ok_body),
       .studio = Reply::json({{"error", "no"}}, 401),
       .answer = signed_in_reply("null", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "studio lookup not JSON",
       .primary = Reply::json(ok_body),
       .studio = Reply::text("<html>"),
       .answer = signed_in_reply("null", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "null organization hides the name",
       .primary = Reply::json(ok_body),
       .studio = raw_json(R"({"studio":{"id":7,"organization":null,"name":"Site","url":"org"}})"),
       .answer = signed_in_reply(R"({"id":7,"name":null,"url":"org"})", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "name without organization",
       .primary = Reply::json(ok_body),
       .studio = raw_json(R"({"studio":{"id":7,"name":"Site","url":5}})"),
       .answer = signed_in_reply(R"({"id":7,"name":"Site","url":null})", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "fractional id",
       .primary = Reply::json(ok_body),
       .studio = raw_json(R"({"studio":{"id":17.0,"organization":"Org","url":"org"}})"),
       .answer = signed_in_reply(R"({"id":null,"name":"Org","url":"org"})", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "negative id",
       .primary = Reply::json(ok_body),
       .studio = raw_json(R"({"studio":{"id":-3}})"),
       .answer = signed_in_reply(R"({"id":null,"name":null,"url":null})", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "id as text",
       .primary = Reply::json(ok_body),
       .studio = raw_json(R"({"studio":{"id":"17"}})"),
       .answer = signed_in_reply(R"({"id":null,"name":null,"url":null})", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "largest id",
       .primary = Reply::json(ok_body),
       .studio = raw_json(R"({"studio":{"id":18446744073709551615}})"),
       .answer = signed_in_reply(R"({"id":18446744073709551615,"name":null,"url":null})", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
      {.name = "reply without studio",
       .primary = Reply::json(ok_body),
       .studio = Reply::json(json::array()),
       .answer = signed_in_reply(R"({"id":null,"name":null,"url":null})", kAnn),
       .provider = "qeb",
       .studio_requests = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service and home folder for each row, so that request counts start at 0 and no file is
    // left over from the row before.
    Rig t;
    t.svc.set_reply("POST", paths::login, c.primary);
    if (c.legacy) t.svc.set_reply("POST", paths::legacy_login, *c.legacy);
    t.svc.set_reply("GET", paths::catalog, c.studio);

    Answer a = t.call("auth_login", {{"email", "ann@example.com"}, {"password", "pw"}});

    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.answer);
    EXPECT_EQ(t.svc.requests_to(paths::login).size(), 1u);
    EXPECT_EQ(t.svc.requests_to(paths::legacy_login).size(), c.legacy_requests);
    EXPECT_EQ(t.svc.requests_to(paths::catalog).size(), c.studio_requests);
    // The provider, the session and the file go together: a sign-in that succeeds stores all
    // three, and one that fails leaves none of them.
    AuthState s = t.state();
    EXPECT_EQ(s.provider, c.provider);
    EXPECT_EQ(s.session_id.has_value(), c.provider.has_value());
    EXPECT_EQ(fs::exists(t.auth_path()), c.provider.has_value());
  }
}

TEST(Login, RequestsCarryExactlyTheirHeadersAndBodies) {
  Rig t;
  // The settings in use are shared and constant, so a changed copy takes their place. The client
  // is built from settings too and is made anew after the swap, in that order, so that both use
  // the same key.
  ServiceSettings s = *t.h.context().app.settings;
  s.app_key = "Ab3_-Ab3_-Ab3_-Ab3_-Ab3_-Ab3_-Ab";
  t.h.context().app.settings = std::make_shared<const ServiceSettings>(s);
  t.h.context().app.http = std::make_shared<const net::HttpClient>(t.h.context().app.settings);
  t.svc.set_reply("POST", paths::login, Reply::json({{"error", "use legacy"}}, 401));
  // The space in the session id shows that the id goes into the header unchanged.
  t.svc.set_reply("POST", paths::legacy_login, Reply::json({{"session_id", "s p"}}));
  t.svc.set_reply("GET", paths::catalog, Reply::json(kStudioReply));
  // A quote, a backslash and a letter outside ASCII. The bodies below escape the first two and
  // send the letter as plain UTF-8.
  const std::string password = "p\"w \u00e9\\";

  ASSERT_TRUE(t.call("auth_login", {{"email", "ann@example.com"}, {"password", password}}).ok);
  ASSERT_TRUE(t.call("auth_get_state").ok);

  auto sent = t.svc.requests();
  // Primary sign-in, legacy sign-in, studio lookup and session check. The state command adds one
  // request and not two, because the sign-in has already stored a studio.
  ASSERT_EQ(sent.size(), 4u);
  const LoggedRequest& primary = sent[0];
  EXPECT_EQ(primary.method, "POST");
  EXPECT_EQ(primary.path, paths::login);
  // Compared as text, so the order of the members counts. The platform member is sent with the
  // primary request only, like the app key header.
  EXPECT_EQ(primary.body,
            R"({"email":"ann@example.com","password":"p\"w é\\","platform":"desktop"})");
  EXPECT_EQ(primary.header("X-QEB-APP-KEY"), s.app_key);

  const LoggedRequest& legacy = sent[1];
  EXPECT_EQ(legacy.method, "POST");
  EXPECT_EQ(legacy.path, paths::legacy_login);
  EXPECT_EQ(legacy.body, R"({"email":"ann@example.com","password":"p\"w é\\"})");
  EXPECT_EQ(legacy.header_count("X-QEB-APP-KEY"), 0u);

  for (const LoggedRequest* r : {&primary, &legacy}) {
    EXPECT_EQ(r->header_count("Content-Type"), 1u);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header_count("X-QEB-SESSION"), 0u);
  }
  // Studio info after the sign-in, then the session check: the same GET.
  for (const LoggedRequest* r : {&sent[2], &sent[3]}) {
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->path, paths::catalog);
    EXPECT_EQ(r->raw_query, "");
    EXPECT_EQ(r->header("X-QEB-SESSION"), "s p");
    EXPECT_EQ(r->header_count("X-QEB-APP-KEY"), 0u);
    EXPECT_EQ(r->header_count("Content-Type"), 0u);
    EXPECT_EQ(r->body, "");
  }
  for (const auto& r : sent) EXPECT_EQ(r.header("User-Agent"), s.user_agent());
  // The password goes nowhere but the two bodies.
  EXPECT_EQ(read_text(t.auth_path()).find("p\\\"w"), std::string::npos);
}

TEST(Login, TransportFailuresKeepThePreviousSignIn) {
  struct Case {
    const char* name;
    bool primary_closed = false;
    bool legacy_closed = false;
    std::chrono::milliseconds head_delay{0};
  } cases[] = {
      {.name = "sign-in host down", .primary_closed = true},
      {.name = "legacy host down", .legacy_closed = true},
      {.name = "reply head too late", .head_delay = 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    ServiceSettings s = svc.settings();
    // Only one of the two addresses is closed at a time, so each row fails at a known step. With
    // the legacy host down, the primary request still has to be answered with 401 first.
    if (c.primary_closed) s.auth_base_url = closed_url();
    if (c.legacy_closed) s.api_base_url = closed_url();
    // Well below the 1500 ms by which the last row delays its reply head, so that the wait ends in
    // a time-out.
    s.read_timeout = 400ms;
    CommandHarness h(s);
    // Set in memory only, with no file behind it. If a file exists afterwards, the failed sign-in
    // wrote it.
    h.state().auth.lock()->session_id = "before";
    // The delayed reply is a 200, so only the time-out can make that row fail. The others answer
    // 401, which sends the sign-in on to the legacy host.
    svc.set_reply(
        "POST", paths::login,
        Reply{.status = c.head_delay > 0ms ? 200 : 401, .body = "{}", .head_delay = c.head_delay});

    Answer a = h.call("auth_login", {{"email", "e"}, {"password", "p"}}).value();

    EXPECT_FALSE(a.ok);
    // Only the start is fixed. The rest is the transport's own text, which differs with the
    // failure, so the next line just checks that there is some.
    EXPECT_EQ(a.text.rfind("Login request failed: ", 0), 0u) << a.text;
    EXPECT_GT(a.text.size(), std::string("Login request failed: ").size());
    EXPECT_EQ(h.state().auth.lock()->session_id, "before");
    EXPECT_FALSE(fs::exists(auth_file_path(h.home())));
  }
}

TEST(Login, ALaterSignInReplacesTheWholeSignInButNotTheAdminFlag) {
  Rig t;
  // Taken in order, one for each sign-in: a success, a refusal, and a 401 that passes on to the
  // legacy request.
  t.svc.set_replies("POST", paths::login,
                    {Reply::json({{"session_id", "one"}, {"user", kUser}}),
                     Reply::json({{"error", "Locked"}}, 423), Reply::json(json::object(), 401)});
  t.svc.set_reply("POST", paths::legacy_login, Reply::json({{"session_id", "two"}}));
  // The refused sign-in in the middle looks up no studio, so the second of these replies goes to
  // the third sign-in.
  t.svc.set_replies("GET", paths::catalog,
                    {Reply::json(kStudioReply), Reply::json(json::object(), 500)});
  const json credentials = {{"email", "e"}, {"password", "p"}};

  ASSERT_EQ(t.call("auth_login", credentials).text, signed_in_reply(kOrg, kAnn));
  ASSERT_EQ(t.call("set_admin_unlocked", {{"unlocked", true}, {"adminKey", kAdminKey}}).text,
            "null");
  // Read after unlocking, since that saves the file too. Reading it earlier would make the
  // comparison after the refusal fail.
  const std::string first_file = read_text(t.auth_path());

  // A refusal changes nothing, file included.
  EXPECT_EQ(t.call("auth_login", credentials).text, refused_reply("Locked"));
  EXPECT_EQ(t.state().session_id, "one");
  EXPECT_EQ(read_text(t.auth_path()), first_file);

  // A success replaces provider, session, profile and studio; the flag stays.
  EXPECT_EQ(t.call("auth_login", credentials).text,
            signed_in_reply("null", kNobody, /*admin=*/true));
  AuthState s = t.state();
  EXPECT_EQ(s.provider, "zend");
  EXPECT_EQ(s.session_id, "two");
  // The studio lookup of this sign-in failed with 500. The first sign-in's studio must not stay
  // behind, as it may belong to another account.
  EXPECT_EQ(s.studio_info, std::nullopt);
  EXPECT_TRUE(s.admin_unlocked);
  EXPECT_TRUE(parse_auth_data(read_text(t.auth_path())).value().admin_unlocked);
}

// ---- the sign-in file -----------------------------------------------------------

TEST(AuthFile, SignInWritesThePrettyFileForItsOwnerOnly) {
  Rig t;
  // An older file with tokens and wider permissions is replaced, not patched.
  AuthData old = stored_sign_in("old", true);
  // Gives the old file something the new sign-in does not bring, so that "tokens": null below
  // proves the file was written anew.
  old.tokens = Tokens{"access", std::nullopt, std::nullopt, 9};
  t.restore(old);
  fs::permissions(t.auth_path(), fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
  t.svc.set_reply("POST", paths::login, Reply::json({{"session_id", "sid-1"}, {"user", kUser}}));
  t.svc.set_reply("GET", paths::catalog, Reply::json(kStudioReply));

  ASSERT_TRUE(t.call("auth_login", {{"email", "e"}, {"password", "p"}}).ok);

  // The whole text is compared, with its indent of two spaces and the order of members. The
  // studio's members bear other names here than in the command replies, "studioId" for "id".
  EXPECT_EQ(read_text(t.auth_path()), R"({
  "provider": "qeb",
  "sessionId": "sid-1",
  "tokens": null,
  "userProfile": {
    "email": "ann@example.com",
    "name": "Ann",
    "picture": "https://pic.example/a.png"
  },
  "studioInfo": {
    "studioId": 7,
    "studioName": "Org",
    "studioUrl": "org"
  },
  "adminUnlocked": false
})");
  // The mask keeps the nine read, write and execute bits. The result must be 0600, although the
  // file replaced was readable by everyone.
  EXPECT_EQ(fs::status(t.auth_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing else is left in the home folder (no temporary file).
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.h.home())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AuthFile, LogoutClearsEverythingAndDeletesTheFile) {
  Rig t;
  t.restore(stored_sign_in("sid", true, /*admin=*/true));

  EXPECT_EQ(t.call("auth_logout").text, R"({"success":true})");
  EXPECT_FALSE(fs::exists(t.auth_path()));
  // The administrator flag is cleared along with the sign-in, unlike at a new sign-in, which keeps
  // it.
  EXPECT_EQ(t.call("auth_get_state").text,
            R"({"authenticated":false,"user":null,"studio":null,"adminUnlocked":false})");
  // Signing out is a local matter, and without a session the state command has nothing to check,
  // so neither of them asks the service.
  EXPECT_TRUE(t.svc.requests().empty());

  // Without a file, and again: the same reply.
  EXPECT_EQ(t.call("auth_logout").text, R"({"success":true})");
}

TEST(AuthFile, WithoutAHomeFolderTheFileIsInTheWorkingFolder) {
  TempDir work;
  // The working folder belongs to the whole process, so it is put back at the end, before the
  // temporary folder goes. The checks in between are expectations, since a failed assertion would
  // leave the test without restoring it.
  const fs::path before = fs::current_path();
  fs::current_path(work.path());
  {
    CommandHarness h(with_admin_hash({}));
    // Replaces the harness's home folder with none, which makes the file's name relative to the
    // working folder.
    h.context().app.home_folder = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(h.call("set_admin_unlocked", {{"unlocked", true}, {"adminKey", kAdminKey}})->text,
              "null");
    EXPECT_TRUE(fs::exists(work.path() / ".vorlen-downloader-auth.json"));
    EXPECT_EQ(h.call("auth_logout")->text, R"({"success":true})");
    EXPECT_FALSE(fs::exists(work.path() / ".vorlen-downloader-auth.json"));
  }
  fs::current_path(before);
}

// A save or a deletion that fails is told on standard error with the
// system's text; the command answers as it would have, and the sign-in holds
// in memory. A folder with something in it stands where the file goes:
// neither a rename over it nor a deletion of it can succeed.
TEST(AuthFile, SavesAndDeletionsThatFailAreLoggedWithTheSystemsText) {
  CommandHarness h(with_admin_hash({}));
  const fs::path file = auth_file_path(h.home());
  // Creates a folder with the sign-in file's own name and another folder inside it.
  fs::create_directories(file / "kept");

  ::testing::internal::CaptureStderr();
  // Each capture spans a single command, so the comparison also shows that nothing else is
  // printed.
  const Answer unlocked =
      h.call("set_admin_unlocked", {{"unlocked", true}, {"adminKey", kAdminKey}}).value();
  const std::string save_log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(unlocked.text, "null");
  EXPECT_TRUE(h.state().auth.lock()->admin_unlocked);
  // Renaming a file over a folder fails with EISDIR. Deleting a folder that is not empty fails
  // with ENOTEMPTY, which the second half expects.
  EXPECT_EQ(save_log, "sign-in not saved: cannot replace " + file.string() + ": " +
                          std::strerror(EISDIR) + "\n");

  h.state().auth.lock()->session_id = "sid";
  ::testing::internal::CaptureStderr();
  const Answer logged_out = h.call("auth_logout").value();
  const std::string delete_log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged_out.text, R"({"success":true})");
  EXPECT_EQ(delete_log, "sign-in file not deleted: cannot delete " + file.string() + ": " +
                            std::strerror(ENOTEMPTY) + "\n");
  // The deletion must not reach into a folder: what lies inside is still there.
  EXPECT_TRUE(fs::exists(file / "kept"));
}

// ---- the session check ----------------------------------------------------------

TEST(SessionCheck, OutcomesOfTheCheckAndTheStudioLookup) {
  // What the check does to the file. Unchanged means the same bytes as before, and rewritten means
  // that a studio which was looked up has been saved.
  enum class File { unchanged, rewritten, deleted };
  struct Case {
    const char* name;
    bool stored_session = true;
    bool stored_studio = false;
    // Given out in order: the first answers the session check, the second the studio lookup that
    // follows if none is stored. A single reply serves both requests, as in the row without a
    // studio, where 2 requests are expected.
    std::vector<Reply> catalog;
    std::size_t requests;
    std::string reply;
    File file;
  };
  const std::string ann = R"({"email":"ann@example.com","name":"Ann","picture":null})";
  const std::string old_studio = R"({"id":5,"name":"Old","url":"old"})";
  // The administrator flag is true in each row because restore stores it so, and even a rejected
  // session leaves it set in the reply.
  auto status = [&](bool authenticated, const std::string& studio) {
    return std::string(R"({"authenticated":)") + (authenticated ? "true" : "false") +
           R"(,"user":)" + ann + R"(,"studio":)" + studio + R"(,"adminUnlocked":true})";
  };
  // Only a 401 or 403 ends the session and deletes the file. A server error, a redirect or a
  // time-out says nothing about the session, so it still counts as signed in and the file stays. A
  // rejected session still shows the stored user and studio in the reply, with "authenticated"
  // false.
  const Case cases[] = {
      {"valid, studio looked up",
       true,
       false,
       {Reply::json({}), Reply::json({{"studio", {{"id", 9}, {"name", "New"}}}})},
       2,
       status(true, R"({"id":9,"name":"New","url":null})"),
       File::rewritten},
      {"valid, studio already stored",
       true,
       true,
       {Reply::json({})},
       1,
       status(true, old_studio),
       File::unchanged},
      {"valid 204, studio lookup fails",
       true,
       false,
       {Reply::text("", 204), Reply::json({}, 500)},
       2,
       status(true, "null"),
       File::unchanged},
      {"valid, reply without studio",
       true,
       false,
       {Reply::json({})},
       2,
       status(true, R"({"id":null,"name":null,"url":null})"),
       File::rewritten},
      {"rejected 401",
       true,
       true,
       {Reply::json({}, 401)},
       1,
       status(false, old_studio),
       File::deleted},
      {"rejected 403",
       true,
       false,
       {Reply::text("<html>", 403)},
       1,
       status(false, "null"),
       File::deleted},
      {"server error",
       true,
       false,
       {Reply::json({}, 500)},
       1,
       status(true, "null"),
       File::unchanged},
      {"redirect is not followed",
       true,
       false,
       {Reply::redirect("/elsewhere")},
       1,
       status(true, "null"),
       File::unchanged},
      {"time-out",
       true,
       true,
       {Reply{.status = 200, .body = "{}", .head_delay = 1500ms}},
       1,
       status(true, old_studio),
       File::unchanged},
      {"no session, no request",
       false,
       true,
       {Reply::json({})},
       0,
       status(false, old_studio),
       File::unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 400 ms let the row with a reply head delayed by 1500 ms run into the time-out.
    Rig t(400ms);
    const std::string before = t.restore(
        stored_sign_in(c.stored_session ? std::optional<std::string>("sid") : std::nullopt,
                       c.stored_studio, /*admin=*/true));
    t.svc.set_replies("GET", paths::catalog, c.catalog);

    Answer a = t.call("auth_get_state");

    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, c.reply);
    auto sent = t.svc.requests_to(paths::catalog);
    EXPECT_EQ(sent.size(), c.requests);
    for (const auto& r : sent) EXPECT_EQ(r.header("X-QEB-SESSION"), "sid");
    switch (c.file) {
      case File::unchanged:
        EXPECT_EQ(read_text(t.auth_path()), before);
        break;
      case File::deleted:
        EXPECT_FALSE(fs::exists(t.auth_path()));
        break;
      case File::rewritten: {
        AuthData saved = parse_auth_data(read_text(t.auth_path())).value();
        EXPECT_EQ(saved.session_id, "sid");
        EXPECT_TRUE(saved.studio_info.has_value());
        // The saved studio must equal the one in memory, or a restart would show another studio
        // than the running program.
        EXPECT_EQ(saved.studio_info, t.state().studio_info);
        break;
      }
    }
  }
}

// Holds one reply of the fake service until the test lets it go.
class Gate {
 public:
  // Called on the service's side of the request. The flag is set before waiting and stays set, so
  // the test sees the arrival even if it starts waiting later. After 15 seconds the reply goes out
  // anyway, so a failed test cannot hang.
  void arrive_and_wait() {
    std::unique_lock lock(m_);
    arrived_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 15s, [&] { return open_; });
  }
  // Returns false if no request came within 15 seconds, so that the test can stop with a clear
  // failure.
  bool wait_arrived() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 15s, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both flags. One condition variable serves both directions, which is why each side waits
  // on its own flag and wakes all waiters.
  std::mutex m_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

// The old session's answer arrives only after a new sign-in has been stored.
void check_late_answer_after_new_sign_in(bool hold_studio_lookup) {
  Rig t;
  // Stored without a studio, so that the state command makes two requests, the check and then the
  // lookup, and either can be held back.
  t.restore(stored_sign_in("old", false));
  Gate gate;
  std::atomic<int> old_requests{0};
  t.svc.set_handler("GET", paths::catalog, [&](const LoggedRequest& r) {
    // The new session is answered at once. If it waited at the gate too, the sign-in below could
    // not finish before the gate opens.
    if (r.header("X-QEB-SESSION") == "new") return Reply::json({{"studio", {{"id", 2}}}});
    // The old session's first request is the check and the next one is the lookup. With
    // hold_studio_lookup false the check is held and then answered 401; with true the check passes
    // and the lookup is held.
    const bool check = old_requests++ == 0;
    if (check && !hold_studio_lookup) {
      gate.arrive_and_wait();
      return Reply::json({}, 401);
    }
    if (!check) gate.arrive_and_wait();
    return Reply::json({{"studio", {{"id", 1}}}});
  });
  t.svc.set_reply("POST", paths::login, Reply::json({{"session_id", "new"}}));

  // Runs on a thread of its own, because the command stays blocked until the gate opens.
  auto pending = std::async(std::launch::async, [&] { return t.call("auth_get_state"); });
  // The order matters from here: the old request must be under way before the new sign-in starts,
  // and the gate may open only once that sign-in is stored.
  ASSERT_TRUE(gate.wait_arrived());
  ASSERT_TRUE(t.call("auth_login", {{"email", "e"}, {"password", "p"}}).ok);
  gate.open();
  Answer late = pending.get();

  // The late answer describes the sign-in now in force, with studio id 2, and not the old session
  // it set out to check.
  EXPECT_EQ(late.text, R"({"authenticated":true,"user":{"email":null,"name":null,"picture":null},)"
                       R"("studio":{"id":2,"name":null,"url":null},"adminUnlocked":false})");
  AuthState s = t.state();
  EXPECT_EQ(s.session_id, "new");
  // Id 1, which the service gives for the old session, must appear neither in memory nor in the
  // file.
  EXPECT_EQ(s.studio_info, (StudioInfo{2, std::nullopt, std::nullopt}));
  AuthData saved = parse_auth_data(read_text(t.auth_path())).value();
  EXPECT_EQ(saved.session_id, "new");
  EXPECT_EQ(saved.studio_info, s.studio_info);
}

TEST(SessionCheck, LateRejectionDoesNotSignOutANewSignIn) {
  check_late_answer_after_new_sign_in(false);
}

TEST(SessionCheck, LateStudioOfTheOldSessionIsNotStored) {
  check_late_answer_after_new_sign_in(true);
}

// ---- administrator mode -----------------------------------------------------------

TEST(AdminMode, OnlyTheConfiguredKeyUnlocks) {
  struct Case {
    const char* name;
    json args;
    bool signed_in = false;
    bool unlocked_before = false;
    std::string configured = kAdminHash;
    // Has no default, and neither does unlocked_after, so each row names both outcomes itself.
    bool ok;
    bool unlocked_after;
  };
  const std::string invalid = "Invalid administrator key";
  // Unlocking needs a configured hash and a key whose digest matches it exactly; a single trailing
  // space is enough to fail. Locking needs no key and ignores a wrong one. Being signed in makes
  // no difference to either.
  const Case cases[] = {
      {.name = "right key, signed out",
       .args = {{"unlocked", true}, {"adminKey", kAdminKey}},
       .ok = true,
       .unlocked_after = true},
      {.name = "right key, signed in",
       .args = {{"unlocked", true}, {"adminKey", kAdminKey}},
       .signed_in = true,
       .ok = true,
       .unlocked_after = true},
      {.name = "wrong key",
       .args = {{"unlocked", true}, {"adminKey", "open sesame "}},
       .ok = false,
       .unlocked_after = false},
      {.name = "the digest itself is no key",
       .args = {{"unlocked", true}, {"adminKey", kAdminHash}},
       .ok = false,
       .unlocked_after = false},
      {.name = "missing key", .args = {{"unlocked", true}}, .ok = false, .unlocked_after = false},
      {.name = "null key",
       .args = {{"unlocked", true}, {"adminKey", nullptr}},
       .ok = false,
       .unlocked_after = false},
      {.name = "lock without key",
       .args = {{"unlocked", false}},
       .signed_in = true,
       .unlocked_before = true,
       .ok = true,
       .unlocked_after = false},
      {.name = "lock ignores a wrong key",
       .args = {{"unlocked", false}, {"adminKey", "x"}},
       .unlocked_before = true,
       .ok = true,
       .unlocked_after = false},
      {.name = "empty configured hash, empty key",
       .args = {{"unlocked", true}, {"adminKey", ""}},
       .configured = "",
       .ok = false,
       .unlocked_after = false},
      {.name = "empty configured hash, right key",
       .args = {{"unlocked", true}, {"adminKey", kAdminKey}},
       .configured = "",
       .ok = false,
       .unlocked_after = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h(with_admin_hash({}, c.configured));
    {
      // The block ends the lock before the command runs, as the command needs the same lock.
      auto s = h.state().auth.lock();
      if (c.signed_in) s->session_id = "sid";
      s->admin_unlocked = c.unlocked_before;
    }
    const fs::path file = auth_file_path(h.home());

    Answer a = h.call("set_admin_unlocked", c.args).value();

    EXPECT_EQ(a.ok, c.ok);
    // The same text for a wrong, missing or null key and for a program without a configured hash,
    // so the answer does not tell which it was.
    EXPECT_EQ(a.text, c.ok ? "null" : invalid);
    EXPECT_EQ(h.state().auth.lock()->admin_unlocked, c.unlocked_after);
    // A refusal writes no file, while a success writes one even when nobody is signed in. This is
    // an assertion because the lines below read the file.
    ASSERT_EQ(fs::exists(file), c.ok);
    if (!c.ok) continue;
    AuthData saved = parse_auth_data(read_text(file)).value();
    EXPECT_EQ(saved.admin_unlocked, c.unlocked_after);
    // Changing the administrator flag must carry the session along into the file, or the user
    // would be signed out at the next start.
    EXPECT_EQ(saved.session_id, c.signed_in ? std::optional<std::string>("sid") : std::nullopt);
  }
}

TEST(AdminMode, DigestIsLowercaseSha256) {
  // The digest of an empty text is a well-known value and shows that an input of length 0 is
  // hashed like any other.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(kAdminKey), kAdminHash);
}

}  // namespace
}  // namespace vorlen
