#pragma once
// What the core needs of the window shell: events, the folder picker and the
// URL opener. Tests replace the shell with a recording one.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorlen {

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

}  // namespace vorlen
