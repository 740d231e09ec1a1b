#pragma once
// The "app" URI scheme: serves the embedded page files from memory, with the
// content-security policy on HTML pages.

#include <webkit2/webkit2.h>

#include "config/app_config.h"

namespace vorlen::platform::gtk {

// Registers the scheme on `context` (as a secure scheme). Main thread only.
void register_app_scheme(WebKitWebContext* context, const AppContext& app);

}  // namespace vorlen::platform::gtk
