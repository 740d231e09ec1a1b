// The shell's decisions about messages from the page, without a window: which
// pages count as the app's own, which messages are refused and with what text.

#include "platform/page_bridge.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(parse_bridge_request(bad).error(), "invalid message from the page") << bad;
}

TEST(PageBridge, RefusesByOriginAndPermissionList) {
  const AppContext ctx = build_app_context(AssetTable{});
  auto request = [](RequestKind kind, const char* name) {
    return BridgeRequest{kind, "t", name, nlohmann::json::object()};
  };
  // Commands: never in the list, but only from the app page.
  EXPECT_EQ(refuse_request(request(RequestKind::command, "select_folder"), ctx, true),
            std::nullopt);
  EXPECT_EQ(refuse_request(request(RequestKind::command, "select_folder"), ctx, false),
            "Command select_folder not allowed from this page");
  // Operations: the list decides, and a foreign page gets nothing.
  EXPECT_EQ(refuse_request(request(RequestKind::operation, "event.listen"), ctx, true),
            std::nullopt);
  EXPECT_EQ(refuse_request(request(RequestKind::operation, "window.set_size"), ctx, true),
            std::nullopt);
  for (const char* refused : {"window.set_title", "window.minimize", "opener.execute"})
    EXPECT_EQ(refuse_request(request(RequestKind::operation, refused), ctx, true),
              "Command " + std::string(refused) + " not allowed by ACL");
  EXPECT_EQ(refuse_request(request(RequestKind::operation, "event.listen"), ctx, false),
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

}  // namespace
}  // namespace vorlen::platform
