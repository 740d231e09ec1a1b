// The application context: embedded page files, lookup fallbacks, the
// policy, the opener rule and the page's permissions.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "build_settings.h"
#include "config/app_config.h"

#ifndef VORLEN_SOURCE_DIR
#error "VORLEN_SOURCE_DIR must point at the repository"
#endif

namespace vorlen {
namespace {

std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(VORLEN_SOURCE_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryFileIsServedByteIdentical) {
  AssetTable table = embedded_asset_table();
  ASSERT_EQ(table.files.size(), 4u);
  for (const char* name : {"index.html", "styles.css", "app.js", "logo.png"}) {
    std::string plain = read_source(std::string("src/") + name);
    ASSERT_FALSE(plain.empty()) << name;
    if (std::string_view(name) == "app.js") {
      // The build writes its studio site domain into the script.
      const std::string token = "@VORLEN_STUDIO_SITE_DOMAIN@";
      auto at = plain.find(token);
      ASSERT_NE(at, std::string::npos);
      plain.replace(at, token.size(), build::studio_site_domain);
      EXPECT_EQ(plain.find(token), std::string::npos);
    }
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
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(brotli_decompress(junk, 10).has_value());
  EmbeddedFile f{"/index.html", junk, 10};
  EXPECT_FALSE(serve_asset(AssetTable{std::span(&f, 1)}, "/", "").has_value());
}

TEST(AppContext, IdentityWindowAndPolicy) {
  AppContext ctx = build_app_context(embedded_asset_table());
  EXPECT_EQ(ctx.product_name, "Vorlen Media Downloader");
  EXPECT_EQ(ctx.identifier, "vorlen.media-downloader");
  EXPECT_EQ(ctx.package.version, (SemanticVersion{1, 0, 9}));
  EXPECT_EQ(ctx.package.version_text, "1.0.9");
  EXPECT_EQ(ctx.package.package_name, "vorlen-media-downloader");
  EXPECT_EQ(ctx.package.description, "Download all media from a Vorlen studio account");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Vorlen Media Downloader");
  EXPECT_EQ(ctx.window.width, 1200);
  EXPECT_EQ(ctx.window.height, 800);
  EXPECT_TRUE(ctx.window.maximized);
  EXPECT_EQ(ctx.default_icon.rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(ctx.content_security_policy,
            "default-src 'self'; img-src 'self' https: data:; connect-src 'self' https: ipc: "
            "ipc://localhost; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' "
            "'unsafe-inline'");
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
  EXPECT_EQ(cap.allowed.size(), 97u);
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
    auto refused = check_access(cap, {c.op, c.window, "", c.local});
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.op << " from " << c.window;
    if (refused) {
      EXPECT_EQ(*refused, std::string("Command ") + c.op + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace vorlen
