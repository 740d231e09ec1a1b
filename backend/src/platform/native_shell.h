#pragma once
// The window shell behind a small interface, so another toolkit's variant
// can sit beside the GTK one. It lives on the main thread; its Shell methods
// (events, folder picker, URL opener) may be called from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/shell.h"
#include "config/app_config.h"
#include "lib/dispatch.h"

namespace vorlen::platform {

struct ShellOptions {
  // Test builds only: let a WebDriver session drive the window.
  bool automation = false;
  // The lock identity of the home this program runs on (see
  // instance_lock_identity): a later start on the same home asks, through the
  // desktop's single-instance service, for this window to come to the front.
  // Empty: the service is not offered.
  std::string instance_identity;
};

class NativeShell : public Shell {
 public:
  // Receives every command call of the page; false means the name is not a
  // command, and the shell rejects the call with "Command {name} not found".
  using CommandHandler = std::function<bool(CommandCall)>;

  virtual void set_command_handler(CommandHandler handler) = 0;
  // Creates the main window from the context and loads the page. Throws
  // std::runtime_error when the window cannot be built.
  virtual void build(const AppContext& ctx) = 0;
  // Runs the event loop until the main window closes.
  virtual void run() = 0;
};

// Initialises the toolkit on the calling (main) thread. Throws
// std::runtime_error when it cannot.
[[nodiscard]] std::shared_ptr<NativeShell> make_native_shell(int& argc, char**& argv,
                                                             const ShellOptions& options);

// A start on a home folder that a running program holds: asks that program,
// named by its lock identity, to bring its window to the front, and where it
// cannot, says that the program is already running, on standard error and,
// where a display is available, in a message box. Returns this start's exit
// status: 0 when the running program was reached, 1 when it was not.
[[nodiscard]] int hand_over_to_running_program(int& argc, char**& argv,
                                               const std::string& instance_identity);

// The current user's home folder; nothing when it cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> home_folder();

}  // namespace vorlen::platform
