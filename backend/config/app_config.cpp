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
  ctx.window.title = std::string(kProductName);
  ctx.content_security_policy = content_security_policy();
  ctx.capability = default_capability();
  ctx.default_icon = WindowIcon{32, 32, embedded_window_icon_rgba()};
  ctx.assets = assets;
  return ctx;
}

}  // namespace vorlen
