#pragma once
// Opens a URL with the user's default handler through GIO.

#include <string>

#include "base/error.h"

namespace vorlen::platform::gtk {

// The URL goes to the handler as one argument, never through a shell
// command line. Callable from any thread.
[[nodiscard]] Result<void> open_with_default_handler(const std::string& url);

}  // namespace vorlen::platform::gtk
