/*
 * Refuses text without a URL scheme, launches the rest through the desktop's default application,
 * and returns GIO's message as the error when the launch fails.
 */
#include "platform/gtk/url_opener.h"

#include <gio/gio.h>

namespace vorlen::platform::gtk {

Result<void> open_with_default_handler(const std::string& url) {
  if (url.empty() || g_uri_peek_scheme(url.c_str()) == nullptr)
    return fail(ErrorKind::refused, "not an absolute URL: " + url);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "no application opens " + url;
  g_clear_error(&error);
  return fail(ErrorKind::io, std::move(message));
}

}  // namespace vorlen::platform::gtk
