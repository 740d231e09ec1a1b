#include "main/run.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "base/instance_lock.h"
#include "config/app_config.h"
#include "download/close_down.h"
#include "lib/startup.h"
#include "net/http_client.h"
#include "platform/native_shell.h"
#include "state/state_folder.h"

namespace vorlen {
namespace {

// How long a closed window waits for the last save and for running downloads
// to write out what they hold.
constexpr std::chrono::seconds kCloseDownBound{5};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

int run(int argc, char** argv) {
  platform::ShellOptions options;
#ifdef VORLEN_TEST_BUILD
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
#endif
  // One program per home folder. The lock comes before anything reads or
  // writes a saved file, so that a second start leaves the first's queue,
  // part files and sign-in alone; it is held until the program ends.
  const auto home = platform::home_folder();
  const std::filesystem::path lock_folder = state_folder(home);
  Result<InstanceLock> instance_lock = InstanceLock::acquire(lock_folder);
  if (!instance_lock && instance_lock.error().kind == ErrorKind::refused)
    return platform::hand_over_to_running_program(argc, argv,
                                                  instance_lock_identity(lock_folder).value_or(""));
  if (instance_lock) {
    options.instance_identity = instance_lock_identity(lock_folder).value_or("");
  } else if (instance_lock.error().kind == ErrorKind::io) {
    // A home that cannot hold the lock (a read-only one, say) still runs the
    // program, as before the lock existed.
    std::fprintf(stderr, "%s; a second start on this home folder is not kept out\n",
                 instance_lock.error().message.c_str());
  } else {
    // Something else in the lock's place: running would let a second start
    // run over this home too.
    std::fprintf(stderr, "%s\n", instance_lock.error().message.c_str());
    return 1;
  }

  // A write past the file-size limit must fail with EFBIG, so that the item
  // fails with the system's text, rather than end the whole program.
  std::signal(SIGXFSZ, SIG_IGN);

  CommandContext ctx;
  ctx.state = make_app_state();
  ctx.app.settings = std::make_shared<const ServiceSettings>(build_service_settings());
  load_saved_state(*ctx.state, home, *ctx.app.settings);

  std::shared_ptr<platform::NativeShell> shell;
  try {
    shell = platform::make_native_shell(argc, argv, options);
  } catch (const std::exception& e) {
    fatal(std::string("the application failed to run: ") + e.what());
  }
  ctx.app.shell = shell;
  ctx.app.runtime = std::make_shared<Runtime>();
  ctx.app.http = std::make_shared<const net::HttpClient>(ctx.app.settings);
  ctx.app.version = std::string(kVersion);
  ctx.app.home_folder = [] { return platform::home_folder(); };
  shell->set_command_handler(
      [ctx](CommandCall call) { return dispatch_command(ctx, std::move(call)); });

  AppContext app_context = build_app_context(embedded_asset_table());
  try {
    shell->build(app_context);
    shell->run();
  } catch (const std::exception& e) {
    fatal(std::string("the application failed to run: ") + e.what());
  }
  // The window is closed: the state is saved once more and running
  // downloads write out what they hold (a few seconds at most), then the
  // program ends, whatever tasks still run.
  if (!download::close_down(ctx, kCloseDownBound))
    std::fprintf(stderr, "vorlen-downloader: closing took too long; ending all the same\n");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vorlen
