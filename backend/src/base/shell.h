#pragma once
// What the core needs of the window shell, and the handle that command
// handlers and background tasks carry: events, the folder picker, the URL
// opener, the runtime, the settings and the home folder. Tests replace the
// shell with a recording one.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/runtime.h"
#include "config/service_settings.h"

namespace vorlen {

namespace net {
class Session;  // net/http_client.h
}

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event with a JSON payload to the page. Callable from any thread.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // Shows the folder picker without blocking the caller; `done` receives the
  // chosen folder, or nothing when the user cancelled. Callable from any thread.
  using FolderChosen = std::function<void(std::optional<std::string>)>;
  virtual void pick_folder(const std::string& title, FolderChosen done) = 0;
  // Opens a URL in the system browser.
  [[nodiscard]] virtual Result<void> open_url(const std::string& url) = 0;
};

// The shell handle: copied into every task that a handler starts.
struct AppHandle {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<const ServiceSettings> settings;
  // The HTTP session every request of the program goes through (same settings).
  std::shared_ptr<const net::Session> http;
  std::string version;  // the program's own version (kVersion)
  // The user's home folder; nothing when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> home_folder;
};

}  // namespace vorlen
