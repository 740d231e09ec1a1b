/*
 * Builds a command context on a temporary home folder and turns the dispatcher's callback into a
 * blocking call. A call goes through call_ordered, which dispatches it, sleeps until the callback
 * has stored an answer and returns a copy. Engine and runtime can feed each other work, so waiting
 * for quiet takes rounds over both.
 */
#include "support/command_harness.h"

#include <condition_variable>
#include <mutex>

#include "config/app_config.h"
#include "download/engine.h"
#include "net/http_client.h"

namespace vorlen::testing {

CommandHarness::CommandHarness(ServiceSettings settings)
    : shell_(std::make_shared<RecordingShell>()) {
  ctx_.app.shell = shell_;
  ctx_.app.runtime = std::make_shared<Runtime>();
  ctx_.app.settings = std::make_shared<const ServiceSettings>(std::move(settings));
  ctx_.app.http = std::make_shared<const net::HttpClient>(ctx_.app.settings);
  ctx_.app.version = std::string(kVersion);
  auto home = home_.path();
  ctx_.app.home_folder = [home] { return std::optional<std::filesystem::path>(home); };
  ctx_.state = make_app_state();
}

CommandHarness::~CommandHarness() {
  // Let running tasks end before the home folder goes away; what the
  // engine still runs is dropped.
  download::stop_engine(*ctx_.state);
  ctx_.app.runtime->wait_idle();
}

void CommandHarness::wait_idle() {
  download::Engine& engine = download::engine_of(*ctx_.state);
  // Each may hand work to the other: settled once a round in which the
  // runtime's tasks handed the engine nothing new.
  for (;;) {
    // Read before both waits: if it was 5 and a runtime task then hands the engine a sixth piece,
    // the counts differ and another round runs.
    const std::uint64_t before = engine.handed();
    engine.wait_idle();
    ctx_.app.runtime->wait_idle();
    if (engine.handed() == before) return;
  }
}

std::optional<Answer> CommandHarness::call(const std::string& name, nlohmann::json args,
                                           std::chrono::milliseconds timeout) {
  return call_ordered(name, nlohmann::ordered_json(args), timeout);
}

std::optional<Answer> CommandHarness::call_ordered(const std::string& name,
                                                   nlohmann::ordered_json args,
                                                   std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Answer answer;
  };
  // Shared with the callback, so an answer that comes after the timeout has thrown still finds
  // live memory.
  auto shared = std::make_shared<Shared>();
  CommandCall call{name, std::move(args), [shared](bool ok, std::string text) {
                     std::lock_guard lock(shared->m);
                     shared->answer.ok = ok;
                     shared->answer.text = std::move(text);
                     ++shared->answer.answers;
                     shared->cv.notify_all();
                   }};
  if (!dispatch_command(ctx_, std::move(call))) return std::nullopt;
  // Locked only after dispatching, so a command that answers inside the dispatch cannot deadlock;
  // the predicate then sees its count and does not sleep.
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->answer.answers > 0; }))
    throw std::runtime_error("command " + name + " did not answer in time");
  return shared->answer;
}

}  // namespace vorlen::testing
