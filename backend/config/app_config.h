#pragma once
// The application context: everything the window shell needs before it
// opens the window. Built once at start-up; nothing in it changes later.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "config/embedded_assets.h"
#include "config/permissions.h"

namespace vorlen {

// Names and version: their one home is backend/config/app.json and the
// CMake project (build_settings.h).
inline constexpr std::string_view kProductName = build::product_name;
inline constexpr std::string_view kVersion = build::version;
inline constexpr std::string_view kIdentifier = build::identifier;

// The page's own scheme and origin.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 1200;
  int height = 800;
  bool maximized = true;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  bool center = false;
  bool fullscreen = false;
};

// Opener settings: the page may ask the URL opener to open only targets
// that match ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ (see opener_allows).
struct OpenerConfig {
  bool open_enabled = true;
};

struct WindowIcon {
  int width = 32;
  int height = 32;
  std::span<const std::uint8_t> rgba;  // 4,096 bytes, straight alpha, rows top to bottom
};

struct AppContext {
  WindowConfig window;  // the only window
  std::string content_security_policy;
  OpenerConfig opener;
  WindowIcon default_icon;
  AssetTable assets;
  Capability capability;  // what built-in operations the page may call
};

// The policy sent with every HTML page (backend/config/app.json).
[[nodiscard]] std::string content_security_policy();

// Whether the page may ask the opener to open `target`.
[[nodiscard]] bool opener_allows(const OpenerConfig& config, std::string_view target);

[[nodiscard]] AppContext build_app_context(AssetTable assets);

}  // namespace vorlen
