#pragma once
// Opens a URL with the user's default handler through GIO.

#include <optional>
#include <string>

namespace vorlen::platform::gtk {

// The URL goes to the handler as one argument, never through a shell
// command line. Returns the error text on failure. Callable from any thread.
[[nodiscard]] std::optional<std::string> open_with_default_handler(const std::string& url);

}  // namespace vorlen::platform::gtk
