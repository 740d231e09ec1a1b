#include "main/run.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "config/app_config.h"
#include "lib/startup.h"
#include "net/http_client.h"
#include "platform/native_shell.h"

namespace vorlen {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

struct ContextJob {
  AssetTable assets;
  std::optional<AppContext> context;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = run_context_builder(job->assets);
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack.
AppContext build_context_on_thread(AssetTable assets) {
  ContextJob job{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "building the application context failed\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

int run(int argc, char** argv) {
  platform::ShellOptions options;
#ifdef VORLEN_TEST_BUILD
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
#endif
  // A write past the file-size limit must fail with EFBIG, so that the item
  // fails with the system's text, rather than end the whole program.
  std::signal(SIGXFSZ, SIG_IGN);
  net::global_init();

  CommandContext ctx;
  ctx.state = make_app_state();
  auto home = platform::home_folder();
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
  ctx.app.http = std::make_shared<const net::Session>(ctx.app.settings);
  ctx.app.version = std::string(kVersion);
  ctx.app.home_folder = [] { return platform::home_folder(); };
  shell->set_command_handler(
      [ctx](CommandCall call) { return dispatch_command(ctx, std::move(call)); });

  AppContext app_context = build_context_on_thread(embedded_asset_table());
  try {
    shell->build(app_context);
    shell->run();
  } catch (const std::exception& e) {
    fatal(std::string("the application failed to run: ") + e.what());
  }
  // The window is closed: end now, whatever tasks still run. Partial files
  // and the last saved state stay as they are.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vorlen
