// The application context: embedded page files, lookup fallbacks, the
// policy, the opener rule and the page's permissions.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "config/app_config.h"

#ifndef VORLEN_SOURCE_DIR
#error "VORLEN_SOURCE_DIR must point at the repository"
#endif

namespace vorlen {
namespace {

// Reads a file of the source tree in binary, so that the bytes can be compared exactly. A file
// that cannot be opened gives an empty string and no error, so callers that compare bytes check
// for emptiness first.
std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(VORLEN_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryFileIsServedByteIdentical) {
  AssetTable table = embedded_asset_table();
  // The count matches the list of names below. A file added to the page must be added to both, or
  // its bytes go uncompared.
  ASSERT_EQ(table.files.size(), 4u);
  for (const char* name : {"index.html", "styles.css", "app.js", "logo.png"}) {
    std::string plain = read_source(std::string("src/") + name);
    ASSERT_FALSE(plain.empty()) << name;
    if (std::string_view(name) == "app.js") {
      // The build writes its studio site domain into the script.
      const std::string token = "@VORLEN_STUDIO_SITE_DOMAIN@";
      // Only the first token is replaced here. The search after it fails if the script holds a
      // second one, which this replacement would leave in the expected text.
      auto at = plain.find(token);
      ASSERT_NE(at, std::string::npos);
      plain.replace(at, token.size(), build::studio_site_domain);
      EXPECT_EQ(plain.find(token), std::string::npos);
    }
    // The policy text is arbitrary here, since only the body and the path are looked at.
    // FallbacksAndPolicy covers which files carry a policy.
    auto served = serve_asset(table, std::string("/") + name, "POLICY");
    ASSERT_TRUE(served) << name;
    EXPECT_EQ(served->body, plain) << name;
    EXPECT_EQ(served->path, std::string("/") + name);
    // Stored compressed, except where brotli cannot win (an already compressed picture).
    for (const auto& f : table.files) {
      if (f.path == served->path && std::string_view(name) != "logo.png") {
        EXPECT_LT(f.compressed.size(), plain.size()) << name;
      }
    }
  }
}

TEST(EmbeddedAssets, FallbacksAndPolicy) {
  AssetTable table = embedded_asset_table();
  // Each row gives a request, the path it is served from and its type. A query and a fragment are
  // cut off, a missing leading slash is added, and an unknown path gets the index page.
  // "/../app.js" is not folded into "/app.js", so it counts as unknown too.
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/nothing/here", "/index.html", "text/html"},
      {"/index.html?x=1#top", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"app.js", "/app.js", "text/javascript"},
      {"/styles.css", "/styles.css", "text/css"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/../app.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table, c.request, content_security_policy());
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
    // The policy goes with HTML pages only.
    EXPECT_EQ(served->content_security_policy.has_value(), std::string(c.mime) == "text/html")
        << c.request;
  }
}

TEST(EmbeddedAssets, CorruptStreamIsRefused) {
  // Five bytes that are no brotli stream, with 10 given as the size they should unpack to.
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(brotli_decompress(junk, 10).error().kind, ErrorKind::parse);
  // The entry bears the index page's name, so that "/" finds it and the failure comes from
  // unpacking (parse) and not from the lookup (not_found).
  EmbeddedFile f{"/index.html", junk, 10};
  EXPECT_EQ(serve_asset(AssetTable{std::span(&f, 1)}, "/", "").error().kind, ErrorKind::parse);
  // With an empty table even the fallback to the index page finds nothing.
  EXPECT_EQ(serve_asset(AssetTable{}, "/", "").error().kind, ErrorKind::not_found);
}

// The names and the policy come from backend/config/app.json, the file the
// packaging and the page tests read too.
TEST(AppContext, NamesAndPolicyComeFromTheSharedFile) {
  const AppContext ctx = build_app_context(embedded_asset_table());
  const auto app = nlohmann::json::parse(read_source("backend/config/app.json"));
  EXPECT_EQ(kProductName, app.at("productName").get<std::string>());
  EXPECT_EQ(kIdentifier, app.at("identifier").get<std::string>());
  EXPECT_EQ(ctx.content_security_policy, app.at("contentSecurityPolicy"));
  // The window shows the product's name.
  EXPECT_EQ(ctx.window.title, kProductName);
  // The icon's picture fills the icon.
  EXPECT_EQ(ctx.default_icon.rgba.size(),
            static_cast<std::size_t>(ctx.default_icon.width * ctx.default_icon.height * 4));
}

// What the policy lets the page do: load nothing but its own files unless a
// directive says otherwise, and run scripts and styles from its own files only.
TEST(AppContext, PolicyKeepsScriptsAndStylesToThePage) {
  std::map<std::string, std::vector<std::string>> directives;
  std::istringstream policy(content_security_policy());
  // Splits at semicolons, then at white space. Two semicolons in a row give a directive without a
  // name, which the first assertion refuses.
  for (std::string directive; std::getline(policy, directive, ';');) {
    std::istringstream words(directive);
    std::string name;
    ASSERT_TRUE(words >> name) << "empty directive";
    ASSERT_FALSE(directives.contains(name)) << name << " given twice";
    auto& sources = directives[name];
    for (std::string source; words >> source;) sources.push_back(source);
  }
  // A directive that is absent reads as an empty list here, so a policy without default-src fails
  // this comparison too.
  EXPECT_EQ(directives["default-src"], std::vector<std::string>{"'self'"});
  for (const char* name : {"script-src", "style-src"}) {
    // Without this assertion a missing directive would pass, as the loop below would have no
    // sources to look at.
    ASSERT_TRUE(directives.contains(name)) << name;
    for (const auto& source : directives[name]) {
      // Keywords are quoted; a host, scheme or wildcard would let in another origin.
      EXPECT_TRUE(source.size() > 2 && source.front() == '\'' && source.back() == '\'')
          << name << " " << source;
    }
  }
}

TEST(AppContext, OpenerRule) {
  OpenerConfig rule;
  struct Case {
    const char* target;
    bool allowed;
  } cases[] = {
      {"https://ab", true},
      {"https://a", false},
      {"http://example.org/x", true},
      {"mailto:ab", true},
      {"tel:12", true},
      {"file:///etc/passwd", false},
      {"HTTPS://example.org", false},
      {"javascript:alert(1)", false},
      {"https://_x", true},
      {"https://-x", false},
      {"https://a\nb", false},
      {"", false},
      {" https://ab", false},
      {"https://a\rb", false},
      {"https://é", false},
      {"tel:1\n", false},
      {"mailto:a b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_allows(rule, c.target), c.allowed) << c.target;
}

TEST(Permissions, AllowListAndDecision) {
  Capability cap = default_capability();
  // Window names are compared exactly, so "Main" is refused where "main" is allowed. The last row
  // repeats the first with only the local flag turned off, which alone is enough for a refusal.
  struct Case {
    const char* op;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"event.listen", "main", true, true},      {"event.unlisten", "main", true, true},
      {"event.listen", "auth", true, true},      {"window.set_size", "main", true, true},
      {"window.close", "main", true, true},      {"window.is_maximized", "main", true, true},
      {"dialog.open", "main", true, true},       {"opener.open", "main", true, true},
      {"window.set_title", "main", true, false}, {"window.minimize", "main", true, false},
      {"window.hide", "main", true, false},      {"window.maximize", "main", true, false},
      {"webview.create", "main", true, false},   {"opener.execute", "main", true, false},
      {"opener.spawn", "main", true, false},     {"app.hide", "main", true, false},
      {"select_folder", "main", true, false},  // commands never reach this list
      {"event.listen", "other", true, false},    {"event.listen", "Main", true, false},
      {"event.listen", "main", false, false},
  };
  for (const auto& c : cases) {
    auto access = check_access(cap, {c.op, c.window, "", c.local});
    EXPECT_EQ(access.has_value(), c.allowed) << c.op << " from " << c.window;
    // A refusal names the operation but neither the window nor the reason, so the same text is
    // expected whichever part of the request was at fault.
    if (!access) {
      EXPECT_EQ(access.error().kind, ErrorKind::refused);
      EXPECT_EQ(access.error().message, std::string("Command ") + c.op + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace vorlen
