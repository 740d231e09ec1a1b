// The shell's decisions about messages from the page, without a window: which
// pages count as the app's own, which messages are refused and with what text.

#include "platform/page_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlen::platform {
namespace {

TEST(PageBridge, OnlyTheAppOriginIsTheAppPage) {
  struct Case {
    const char* uri;
    bool app;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/", true},
      {"app://localhost", true},
      {"app://localhost.evil.example/index.html", false},
      {"app://localhost@evil.example/", false},
      {"app://localhost:8080/", false},
      {"app://other/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_page(c.uri), c.app) << c.uri;
}

TEST(PageBridge, ReadsMessagesAndRefusesMalformedOnes) {
  auto call = parse_bridge_request(
      R"({"token":"t","kind":"invoke","name":"get_studios","args":{"search":"x"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->kind, RequestKind::command);
  EXPECT_EQ(call->name, "get_studios");
  EXPECT_EQ(call->args, nlohmann::json({{"search", "x"}}));

  auto op = parse_bridge_request(R"({"token":"t","kind":"op","name":"event.listen"})");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->kind, RequestKind::operation);
  EXPECT_TRUE(op->args.is_object()) << "missing args read as an empty object";

  for (const char* bad :
       {"", "not json", "[]", R"({"kind":"invoke","name":"x"})",
        R"({"token":"t","kind":"shell","name":"x"})", R"({"token":"t","kind":"invoke","name":7})"})
    EXPECT_EQ(parse_bridge_request(bad).error().message, "invalid message from the page") << bad;
}

// A message whose arguments are `open` inside each other, closed by `close`;
// the message's own object adds one level.
std::string nested_message(std::size_t levels, std::string_view open = "[",
                           std::string_view inner = "", std::string_view close = "]") {
  std::string args;
  for (std::size_t i = 0; i < levels; ++i) args += open;
  args += inner;
  for (std::size_t i = 0; i < levels; ++i) args += close;
  return R"({"token":"t","kind":"invoke","name":"get_studios","args":)" + args + "}";
}

TEST(PageBridge, RefusesDeepAndLargeMessagesBeforeReadingThem) {
  const std::string too_deep = "message from the page is nested too deeply";
  const std::size_t deepest = kMaxBridgeMessageDepth - 1;  // below the message's own object
  auto at_limit = parse_bridge_request(nested_message(deepest, R"({"a":)", "1", "}"));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_TRUE(at_limit->args.is_object());

  struct Case {
    std::string what, text, error;
  };
  const Case cases[] = {
      {"one array past the limit", nested_message(deepest + 1), too_deep},
      {"one object past the limit", nested_message(deepest + 1, R"({"a":)", "1", "}"), too_deep},
      // What a page can post straight to the channel: 200 KB of nesting.
      {"100000 levels", nested_message(100000), too_deep},
      {"100000 open levels, never closed", std::string(100000, '['), too_deep},
      {"deep under a key nobody reads",
       R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') +
           R"(,"token":"t","kind":"op","name":"x"})",
       too_deep},
      {"a syntax error within the limit", nested_message(3, "[", ","),
       "invalid message from the page"},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_request(c.text);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }

  // Size: a long string argument is fine up to the cap and refused past it.
  const std::string head =
      R"({"token":"t","kind":"invoke","name":"get_studios","args":{"search":")";
  const std::string tail = "\"}}";
  const std::size_t fill = kMaxBridgeMessageBytes - head.size() - tail.size();
  auto largest = parse_bridge_request(head + std::string(fill, 'x') + tail);
  ASSERT_TRUE(largest.has_value()) << largest.error().message;
  EXPECT_EQ(largest->args["search"].get_ref<const std::string&>().size(), fill);
  EXPECT_EQ(parse_bridge_request(head + std::string(fill + 1, 'x') + tail).error().message,
            "message from the page is too large");
}

TEST(PageBridge, RefusesByOriginAndPermissionList) {
  const AppContext ctx = build_app_context(AssetTable{});
  // The rejection text, or nothing when the request may go on.
  auto refusal = [&](RequestKind kind, const std::string& name, bool app_page) {
    auto allowed =
        check_request(BridgeRequest{kind, "t", name, nlohmann::json::object()}, ctx, app_page);
    if (allowed) return std::optional<std::string>();
    EXPECT_EQ(allowed.error().kind, ErrorKind::refused) << name;
    return std::optional<std::string>(allowed.error().message);
  };
  // Commands: never in the list, but only from the app page.
  EXPECT_EQ(refusal(RequestKind::command, "select_folder", true), std::nullopt);
  EXPECT_EQ(refusal(RequestKind::command, "select_folder", false),
            "Command select_folder not allowed from this page");
  // Operations: the list decides, and a foreign page gets nothing.
  EXPECT_EQ(refusal(RequestKind::operation, "event.listen", true), std::nullopt);
  EXPECT_EQ(refusal(RequestKind::operation, "window.set_size", true), std::nullopt);
  for (const char* refused : {"window.set_title", "window.minimize", "opener.execute"})
    EXPECT_EQ(refusal(RequestKind::operation, refused, true),
              "Command " + std::string(refused) + " not allowed by ACL");
  EXPECT_EQ(refusal(RequestKind::operation, "event.listen", false),
            "Command event.listen not allowed by ACL");
}

TEST(PageBridge, TheTokenAndTheTopFrameBothCount) {
  BridgeRequest r{RequestKind::command, "secret", "x", {}};
  EXPECT_TRUE(from_app_page(r, "secret", "app://localhost/index.html"));
  EXPECT_FALSE(from_app_page(r, "other", "app://localhost/index.html"));
  EXPECT_FALSE(from_app_page(r, "secret", "https://example.com/"));
  BridgeRequest empty{RequestKind::command, "", "x", {}};
  EXPECT_FALSE(from_app_page(empty, "", "app://localhost/index.html"));
}

TEST(PageBridge, ScriptCarriesItsTokenAsAQuotedString) {
  const std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(token, new_bridge_token());
  const std::string script = bridge_script(token);
  EXPECT_NE(script.find("const token = \"" + token + "\";"), std::string::npos);
  EXPECT_NE(script.find("handlers.vmdShell"), std::string::npos);
  EXPECT_EQ(script.find('@'), std::string::npos) << "every placeholder is filled";
}

TEST(PageBridge, EventNames) {
  for (const char* ok : {"download-progress", "a/b:c_d", "X1"})
    EXPECT_TRUE(is_valid_event_name(ok));
  for (const char* bad : {"", "has space", "quote'", "semi;colon", "\xe2\x80\xa8"})
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

// A batch travels as one text that the injected script reads with JSON.parse:
// every event comes back whole and in order, whatever its payload holds.
TEST(PageBridge, EventBatchTextKeepsEveryEventInOrder) {
  const std::vector<std::pair<std::string, std::string>> events = {
      {"download-progress", R"({"overall":{"percentage":12.5},"speed":0})"},
      {"download-complete", "{\"filename\":\"a \\\"b\\\"\\n\u00e9\u2028.mp4\"}"},
      {"download-error", "\"line one\nline two\""},
      {"download-error", "\"bad \xff byte\""},
  };
  const auto list = nlohmann::json::parse(event_batch_text(events));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2 * events.size());
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(list[2 * i], events[i].first);
    EXPECT_EQ(list[2 * i + 1], events[i].second);
  }
  // Bytes that are not UTF-8 cannot reach the page as they are.
  EXPECT_EQ(list[7], "\"bad \xef\xbf\xbd byte\"");
  EXPECT_EQ(event_batch_text({}), "[]");
}

}  // namespace
}  // namespace vorlen::platform
