// The command table: names, argument decoding and its messages, answers.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "lib/command_table.h"
#include "support/command_harness.h"
#include "support/fake_service.h"

namespace vorlen {
namespace {

using nlohmann::json;
using testing::CommandHarness;

// Near misses of real names: other case, a trailing blank, a bare prefix, an extra letter. An
// unknown name yields no answer object at all, which is different from a call that was answered
// with an error.
TEST(Dispatch, NamesMatchExactly) {
  CommandHarness h;
  for (const char* name : {"get_status", "Pause_All", "pause_all ", "", "pause", "auth_login_",
                           "check_for_updates", "GET_QUEUE_STATUS"}) {
    EXPECT_FALSE(h.call(name).has_value()) << name;
  }
  EXPECT_EQ(command_not_found_message("get_status"), "Command get_status not found");

  // This list is kept by hand, so a new command is covered here only once its name is added.
  const char* all[] = {"auth_login",
                       "auth_logout",
                       "auth_get_state",
                       "set_admin_unlocked",
                       "get_studios",
                       "get_download_catalog",
                       "start_download",
                       "get_queue_status",
                       "pause_all",
                       "resume_all",
                       "cancel_all",
                       "retry_failed",
                       "set_concurrent_downloads",
                       "set_bandwidth_limit",
                       "reset_state",
                       "switch_studio",
                       "clear_files",
                       "check_download_path",
                       "select_folder",
                       "set_download_path",
                       "check_for_update",
                       "open_update_download"};
  // Each reaches its handler, which answers once (most of them refuse the
  // empty arguments or the missing sign-in); requests go to the fake service.
  testing::FakeService svc;
  CommandHarness served{svc.settings()};
  for (const char* name : all) {
    // The calls share one harness and run in this order, so state left by one command is seen by
    // those after it.
    auto answer = served.call(name);
    ASSERT_TRUE(answer.has_value()) << name;
    // Fails both for a handler that stays silent and for one that answers twice.
    EXPECT_EQ(answer->answers, 1) << name;
  }
}

// One row of the table below. The error is compared as a whole text, so the wording is part of
// what the page can rely on. A null error means only that decoding passed; the command itself may
// still fail.
struct ArgCase {
  const char* command;
  // Some rows parse their arguments from text because C++ literals cannot express them:
  // 18446744073709551616 does not fit in 64 bits, and -0 written in C++ is the plain integer 0.
  json args;
  const char* error;  // nullptr: arguments accepted
};

// Argument errors, in the order the arguments are read.
TEST(Dispatch, ArgumentErrors) {
  // A u64 must be written as an integer, so 2.0 is refused although it is whole.
  // 18446744073709551615 is the largest value accepted; one more is read as floating point and
  // reported in rounded form. Options may also come as an array of four flags by position. With
  // three elements the length is reported, and with five the length too, unless one of the first
  // four has the wrong type: {true, "x", true, true, true} fails on "x".
  const std::vector<ArgCase> cases = {
      {"switch_studio", json::object(),
       "invalid args `studioId` for command `switch_studio`: command switch_studio missing "
       "required key studioId"},
      {"set_bandwidth_limit",
       {{"limitMbps", -1}},
       "invalid args `limitMbps` for command `set_bandwidth_limit`: invalid value: integer `-1`, "
       "expected u64"},
      {"set_bandwidth_limit",
       {{"limitMbps", 1.5}},
       "invalid args `limitMbps` for command `set_bandwidth_limit`: invalid type: floating point "
       "`1.5`, expected u64"},
      {"set_bandwidth_limit",
       {{"limitMbps", 2.0}},
       "invalid args `limitMbps` for command `set_bandwidth_limit`: invalid type: floating point "
       "`2.0`, expected u64"},
      {"set_bandwidth_limit", json::parse(R"({"limitMbps": 18446744073709551616})"),
       "invalid args `limitMbps` for command `set_bandwidth_limit`: invalid type: floating point "
       "`18446744073709552000.0`, expected u64"},
      {"set_bandwidth_limit", json::parse(R"({"limitMbps": 18446744073709551615})"), nullptr},
      {"set_bandwidth_limit",
       {{"limitMbps", nullptr}},
       "invalid args `limitMbps` for command `set_bandwidth_limit`: invalid type: null, expected "
       "u64"},
      {"switch_studio", json::parse(R"({"studioId": -0})"),
       "invalid args `studioId` for command `switch_studio`: invalid type: floating point `-0.0`, "
       "expected u64"},
      {"switch_studio", json::parse(R"({"studioId": 0})"), nullptr},
      {"set_concurrent_downloads",
       {{"count", "3"}},
       "invalid args `count` for command `set_concurrent_downloads`: invalid type: string \"3\", "
       "expected u64"},
      {"start_download",
       {{"studioId", 1}},
       "invalid args `downloadPath` for command `start_download`: command start_download missing "
       "required key downloadPath"},
      {"start_download",
       {{"studioId", "12"}},
       "invalid args `studioId` for command `start_download`: invalid type: string \"12\", "
       "expected u64"},
      {"start_download",
       {{"studioId", 1}, {"downloadPath", "/x"}, {"options", "all"}},
       "invalid args `options` for command `start_download`: invalid type: string \"all\", "
       "expected struct DownloadOptions"},
      {"start_download",
       {{"studioId", 1}, {"downloadPath", "/x"}, {"options", json::array({true, false, true})}},
       "invalid args `options` for command `start_download`: invalid length 3, expected struct "
       "DownloadOptions with 4 elements"},
      {"start_download", {{"studioId", 1}, {"downloadPath", "/x"}, {"options", nullptr}}, nullptr},
      // A longer array is refused by its length, after the elements that fit.
      {"start_download",
       {{"studioId", 1},
        {"downloadPath", "/x"},
        {"options", json::array({true, true, true, true, true})}},
       "invalid args `options` for command `start_download`: invalid length 5, expected fewer "
       "elements in array"},
      {"start_download",
       {{"studioId", 1},
        {"downloadPath", "/x"},
        {"options", json::array({true, "x", true, true, true})}},
       "invalid args `options` for command `start_download`: invalid type: string \"x\", expected "
       "a boolean"},
      // Null flags are not given; unknown keys are passed over whatever they hold.
      {"start_download",
       {{"studioId", 1},
        {"downloadPath", "/x"},
        {"options", json::array({nullptr, false, nullptr, true})}},
       nullptr},
      {"start_download",
       {{"studioId", 1},
        {"downloadPath", "/x"},
        {"options", {{"includePdfs", nullptr}, {"later", {{"a", json::array({1, "b"})}}}}}},
       nullptr},
      {"auth_login",
       {{"password", "p"}},
       "invalid args `email` for command `auth_login`: command auth_login missing required key "
       "email"},
      {"auth_login",
       {{"email", "e"}, {"password", json::array()}},
       "invalid args `password` for command `auth_login`: invalid type: sequence, expected a "
       "string"},
      {"set_admin_unlocked",
       {{"unlocked", "yes"}},
       "invalid args `unlocked` for command `set_admin_unlocked`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"set_admin_unlocked",
       {{"unlocked", true}, {"adminKey", 5}},
       "invalid args `adminKey` for command `set_admin_unlocked`: invalid type: integer `5`, "
       "expected a string"},
      {"set_admin_unlocked", {{"unlocked", false}, {"adminKey", nullptr}}, nullptr},
      {"check_download_path",
       {{"downloadPath", "/x"}, {"studioUrl", json::object()}},
       "invalid args `studioUrl` for command `check_download_path`: invalid type: map, expected a "
       "string"},
      {"get_studios",
       {{"search", true}},
       "invalid args `search` for command `get_studios`: invalid type: boolean `true`, expected a "
       "string"},
      {"pause_all", {{"unused", 1}}, nullptr},
      {"check_for_update", {{"anything", "goes"}}, nullptr},
  };
  // One harness serves all rows. Accepted rows really run their handlers, so a new row should not
  // expect untouched state.
  CommandHarness h;
  for (const auto& c : cases) {
    auto answer = h.call(c.command, c.args);
    ASSERT_TRUE(answer.has_value()) << c.command;
    if (c.error) {
      EXPECT_FALSE(answer->ok) << c.command << " " << c.args.dump();
      EXPECT_EQ(answer->text, c.error) << c.args.dump();
    } else {
      // Accepted arguments reach the handler, whose error never names an argument.
      EXPECT_EQ(answer->text.find("invalid args"), std::string::npos)
          << c.command << ": " << answer->text;
    }
  }
}

TEST(Dispatch, ArgumentsFailInThePagesOrder) {
  CommandHarness h;
  // Both flags below are wrong, and the one given first must be reported. An ordered_json keeps
  // includeVideos in front; a plain json would sort includeArtwork ahead of it, and the error
  // would name the string "x" instead of the integer 1.
  nlohmann::ordered_json args;
  args["studioId"] = 1;
  args["downloadPath"] = "/x";
  args["options"] = nlohmann::ordered_json::parse(R"({"includeVideos": 1, "includeArtwork": "x"})");
  auto a = h.call_ordered("start_download", args);
  EXPECT_EQ(a->text,
            "invalid args `options` for command `start_download`: invalid type: integer `1`, "
            "expected a boolean");
}

TEST(Dispatch, EveryCallIsAnsweredExactlyOnce) {
  CommandHarness h;
  // Atomic because the answers may arrive on threads other than the test's.
  std::atomic<int> answers{0};
  const char* names[] = {"get_queue_status", "set_bandwidth_limit", "auth_get_state",
                         "check_download_path"};
  for (const char* name : names) {
    // The arguments are empty for every command, so the count must hold whether a handler runs or
    // its arguments are refused first.
    CommandCall call{name, nlohmann::ordered_json::object(), [&](bool, std::string) { ++answers; }};
    ASSERT_TRUE(dispatch_command(h.context(), std::move(call)));
  }
  // dispatch_command can return before the answer is given, so the count is read only after the
  // harness has gone idle.
  h.wait_idle();
  EXPECT_EQ(answers.load(), 4);
}

TEST(Dispatch, AHandlerThatThrowsStillAnswers) {
  CommandHarness h;
  // The return type is spelled out because a lambda that only throws would otherwise be deduced to
  // return void, which does not convert to an optional path.
  h.context().app.home_folder = []() -> std::optional<std::filesystem::path> {
    throw std::runtime_error("no profile folder");
  };
  // The exception must end as an error answer that names the command and carries the what() text;
  // otherwise the page would wait for a reply that never comes.
  auto a = h.call("auth_logout");
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->text, "Internal error in auth_logout: no profile folder");
}

TEST(Dispatch, ASlowCallHoldsUpNoOther) {
  testing::FakeService svc;
  std::promise<void> release;
  // A shared_future can be copied into the handler, which a plain future cannot, and once released
  // it lets every later wait through at once.
  auto gate = release.get_future().share();
  svc.set_handler("GET", testing::fake_paths::catalog, [gate](const testing::LoggedRequest&) {
    gate.wait();
    return testing::Reply::json(json::object());
  });
  CommandHarness h{svc.settings()};
  h.state().auth.lock()->session_id = "sid";
  // The async policy forces a separate thread. A deferred call would not start until get(), and
  // the wait for its request below would see nothing.
  auto slow = std::async(std::launch::async, [&] { return h.call("get_download_catalog"); });
  // Makes sure the slow call has reached the service and is held at the gate before the quick one
  // is sent.
  ASSERT_TRUE(svc.wait_for_requests(1));
  // Sent while the first still waits for the service: it answers at once.
  auto quick = h.call("get_queue_status", json::object(), std::chrono::seconds(5));
  EXPECT_TRUE(quick.has_value());
  // Must come before slow.get(): the catalog handler waits for this value, so the other order
  // would block the test.
  release.set_value();
  auto first = slow.get();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ok) << first->text;
}

TEST(Dispatch, ReplyTextsAreCompactAndNeverThrow) {
  // A plain json sorts its keys, so "a" comes out first although "b" was given first;
  // reply_ordered below keeps the order of insertion.
  EXPECT_EQ(*reply_json(json{{"b", 1}, {"a", nullptr}}), R"({"a":null,"b":1})");
  nlohmann::ordered_json o;
  o["b"] = 1;
  o["a"] = true;
  EXPECT_EQ(*reply_ordered(o), R"({"b":1,"a":true})");
  // A file name from disk that is not valid UTF-8 still writes.
  EXPECT_TRUE(reply_json(json(std::string("bad\xff name"))).has_value());
}

// A shell whose folder picker keeps its callback, as an open dialog does.
class ParkingShell : public Shell {
 public:
  void emit(const std::string&, const std::string&) override {}
  void pick_folder(const std::string&, FolderChosen done) override {
    // The callback is stored and not called. As long as it sits here it keeps its Responder alive,
    // and so the command stays open.
    parked.push_back(std::move(done));
  }
  Result<void> open_url(const std::string&) override { return {}; }
  // The test plays the user through this list: calling an entry chooses a folder, and clearing the
  // list closes the window without a choice.
  std::vector<FolderChosen> parked;
};

// A handler that answers from the picker's callback, as select_folder must.
void pick_and_answer(const CommandContext& c, Responder respond, const std::string& title) {
  // The callback captures its own copy of the Responder. Copies share one answer, so the call is
  // not taken as unanswered when this function returns and its own copy goes away.
  c.app.shell->pick_folder(title, [respond](std::optional<std::string> folder) {
    // No folder is still a successful answer, written as JSON null and not as an error.
    respond.answer(reply_json(folder ? json(*folder) : json(nullptr)));
  });
}

// Collects every answer a Responder passes on, in order, so that a missing or a repeated one
// shows.
struct Recorded {
  std::vector<std::pair<bool, std::string>> answers;
  AnswerFunction sink() {
    // Captures this, so the Recorded object must stay in place and outlive every Responder that
    // holds the sink.
    return [this](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); };
  }
};

TEST(Dispatch, AHandlerMayAnswerLaterExactlyOnce) {
  auto shell = std::make_shared<ParkingShell>();
  CommandContext ctx;
  ctx.app.shell = shell;
  // The key list names the handler's parameters after the context and the responder. Their C++
  // types decide the decoding: title is a std::string, so a number is refused further down.
  const CommandEntry entry = command("pick", {"title"}, pick_and_answer);
  EXPECT_EQ(entry.keys, std::vector<std::string_view>{"title"});

  Recorded chosen;
  // Returns as soon as the callback is parked, with nothing answered yet.
  entry.run(ctx, nlohmann::ordered_json{{"title", "Where?"}}, Responder("pick", chosen.sink()));
  ASSERT_EQ(shell->parked.size(), 1u);
  EXPECT_TRUE(chosen.answers.empty());  // the dialog is still open; no thread waits for it
  shell->parked[0]("/home/ann/Downloads");
  shell->parked[0]("/elsewhere");  // a second answer is dropped
  // Only the first folder is recorded, as JSON text with its quotes.
  EXPECT_EQ(chosen.answers,
            (std::vector<std::pair<bool, std::string>>{{true, R"("/home/ann/Downloads")"}}));

  // The shell drops the callback (window closed): the call still gets an answer.
  Recorded dropped;
  entry.run(ctx, nlohmann::ordered_json{{"title", "x"}}, Responder("pick", dropped.sink()));
  // Destroys two callbacks. The one from the first call has already answered and adds nothing; the
  // second holds the last Responder of an open call, and its end produces the error answer.
  shell->parked.clear();
  EXPECT_EQ(dropped.answers,
            (std::vector<std::pair<bool, std::string>>{{false, "Command pick was not answered"}}));

  // Bad arguments answer at once; the handler never runs.
  Recorded refused;
  entry.run(ctx, nlohmann::ordered_json{{"title", 3}}, Responder("pick", refused.sink()));
  // The list was emptied above, so an entry here could only come from the handler having run.
  EXPECT_TRUE(shell->parked.empty());
  ASSERT_EQ(refused.answers.size(), 1u);
  EXPECT_EQ(refused.answers[0].second,
            "invalid args `title` for command `pick`: invalid type: integer `3`, expected a "
            "string");
}

TEST(Dispatch, CopiesOfAResponderShareOneAnswer) {
  Recorded r;
  {
    // The inner block ends both copies before the answers are compared, so an extra answer given
    // on destruction would show up too.
    Responder a("c", r.sink());
    Responder b = a;
    // Whichever copy answers first wins and gets true. The other then gets false, and its text
    // "late" never reaches the sink.
    EXPECT_TRUE(b.answer(reply_json(1)));
    EXPECT_FALSE(a.answer(reply_error("late")));
  }
  EXPECT_EQ(r.answers, (std::vector<std::pair<bool, std::string>>{{true, "1"}}));
}

}  // namespace
}  // namespace vorlen
