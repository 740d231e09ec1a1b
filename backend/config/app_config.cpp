#include "config/app_config.h"

#include "build_settings.h"

namespace vorlen {

std::string content_security_policy() { return build::content_security_policy; }

bool opener_allows(const OpenerConfig& config, std::string_view target) {
  if (!config.open_enabled) return false;
  // The rule ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ written out: a known
  // scheme, a word character, then one more character that is no line break.
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (!target.starts_with(prefix)) continue;
    std::size_t p = prefix.size();
    return target.size() > p + 1 && is_word(target[p]) && target[p + 1] != '\n' &&
           target[p + 1] != '\r';
  }
  return false;
}

AppContext build_app_context(AssetTable assets) {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.identifier = std::string(kIdentifier);
  ctx.window.title = ctx.product_name;
  ctx.content_security_policy = content_security_policy();
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns", "icons/icon.ico"};
  ctx.package =
      PackageInfo{std::string(kProductName),
                  SemanticVersion{build::version_major, build::version_minor, build::version_patch},
                  std::string(kVersion),
                  build::publisher,
                  std::string(kDescription),
                  std::string(kPackageName)};
  ctx.capability = default_capability();
  ctx.default_icon = WindowIcon{32, 32, embedded_window_icon_rgba()};
  ctx.assets = assets;
  return ctx;
}

}  // namespace vorlen
