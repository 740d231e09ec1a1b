#include "download/close_down.h"

#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "download/engine.h"
#include "download/state_store.h"

namespace vorlen::download {

bool close_down(const CommandContext& ctx, std::chrono::milliseconds bound) {
  bool to_save = false;
  {
    std::lock_guard lock(ctx.state->saver.mutex);
    to_save = ctx.state->saver.asked > ctx.state->saver.served;
  }
  if (!to_save) to_save = !ctx.state->downloads.lock()->active.empty();
  // On a thread of its own, so that a stuck disk cannot keep the program
  // from ending. The save comes first: a stopped engine has let go of the
  // items that ran, and a save after it would leave them out.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  try {
    std::thread([ctx, to_save, finished] {
      try {
        if (to_save) save_state(ctx);
        stop_engine(*ctx.state);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "closing: %s\n", e.what());
      }
      finished->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return done.wait_for(bound) == std::future_status::ready;
}

}  // namespace vorlen::download
