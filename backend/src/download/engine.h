#pragma once
// The download engine's network thread: one libcurl multi handle runs every
// file transfer and link lookup of the downloads, whatever their number, so
// no download holds a command thread and the program's thread count stays
// fixed. Commands only post work to it and wake it.
//
// What runs on it is a Job (download/worker.h has the one of a queued
// item). A job adds its requests as net::Exchanges; the engine hands each
// one back when libcurl has finished it, and between two waits lets every
// job look at the state it depends on (the pause and cancel flags, the
// limits). Ending a job's exchange takes its transfer out of the multi
// handle at once, also while the server is silent.
//
// Timers (a retry's delay) run on the same thread, on the steady clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "net/http_client.h"
#include "state/app_state.h"

namespace vorlen::download {

class Engine;

class Job {
 public:
  virtual ~Job() = default;
  // Runs once on the network thread when the job is taken up.
  virtual void begin(Engine& engine) = 0;
  // `exchange` of this job has finished with `result`; the engine no longer
  // drives it, and the job may destroy it.
  virtual void done(Engine& engine, net::Exchange& exchange, CURLcode result) = 0;
  // Between two waits. `look`: the flags may have changed (the engine was
  // woken, or 100 ms have passed), so read them. May shorten `wait`.
  virtual void tick(Engine& engine, bool look, std::chrono::milliseconds& wait) = 0;
  // The job has ended and may be dropped.
  [[nodiscard]] virtual bool ended() const = 0;
};

class Engine {
 public:
  Engine();
  // Ends the thread (see stop()).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // From any thread.
  // Runs `fn` on the network thread soon; posts run in their order.
  void post(std::function<void()> fn);
  // Runs `fn` on the network thread once `delay` has passed (steady clock).
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Takes up a job on the network thread.
  void start(std::unique_ptr<Job> job);
  // Something the jobs read has changed (pause, cancel, a reset): they look at once.
  void wake();
  // Ends the thread: running jobs are dropped (their exchanges leave the
  // multi handle; part files stay), waiting posts and timers too, and later
  // ones are dropped as they come. Returns once the thread has ended (at
  // once when called on it).
  void stop();

#ifdef VORLEN_TEST_BUILD
  // Test builds only: blocks until nothing is posted, no timer waits and no
  // job runs (or the engine has stopped).
  void wait_idle();
  // How many posts and timers have been handed to it so far.
  [[nodiscard]] std::uint64_t handed();
#endif

  // On the network thread only.
  // Adds `exchange` of `job` with `request` to the multi handle; `done` of
  // the job hears of its end.
  [[nodiscard]] Result<void> attach(Job& job, net::Exchange& exchange, const net::Request& request);
  // Takes `exchange` out of the multi handle before its owner destroys it.
  void detach(net::Exchange& exchange);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The engine of `state`, started on first use.
[[nodiscard]] Engine& engine_of(AppState& state);

// Stops the engine of `state` if it was started (see Engine::stop).
void stop_engine(AppState& state);

}  // namespace vorlen::download
