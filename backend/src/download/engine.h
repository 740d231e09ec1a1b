#pragma once
// The download engine's network thread: one libcurl multi handle runs every
// file transfer and link lookup of the downloads, whatever their number, so
// no download holds a command thread and the program's thread count stays
// fixed. Commands only post work to it and wake it.
//
// What runs on it is a Run: the run of one queued item
// (download/item_run.h). A run adds its requests as net::Exchanges; the
// engine hands each one back when libcurl has finished it, and between two
// waits lets every run look at the state it depends on (the pause and
// cancel flags, the limits). Ending a run's exchange takes its transfer out
// of the multi handle at once, also while the server is silent.
//
// A job is the whole of what the user started: its generation in the
// books (download/books.h) tells its runs from those of a job that a
// cancel, a reset or a studio switch ended (end_job).
//
// Timers (a retry's delay) run on the same thread; what decides by time
// reads the engine's clock (download/clock.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "download/books.h"
#include "download/clock.h"
#include "net/http_client.h"
#include "state/app_state.h"
#include "state/command_context.h"

namespace vorlen::download {

class Engine;

using DownloadsGuard = Locked<DownloadManagerState>::Guard;

// What the network thread runs: one item's run (download/item_run.h).
class Run {
 public:
  virtual ~Run() = default;
  // Runs once on the network thread when the run is taken up.
  virtual void begin(Engine& engine) = 0;
  // `exchange` of this run has finished with `result`; the engine no longer
  // drives it, and the run may destroy it.
  virtual void done(Engine& engine, net::Exchange& exchange, CURLcode result) = 0;
  // Between two waits. `look`: the flags may have changed (the engine was
  // woken, or 100 ms have passed), so read them. May shorten `wait`.
  virtual void tick(Engine& engine, bool look, std::chrono::milliseconds& wait) = 0;
  // The run has ended and may be dropped.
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
  // The books; `held` is the caller's hold of the download lock, which
  // guards them.
  [[nodiscard]] Books& books(DownloadsGuard& held);
  // Runs `fn` on the network thread soon; posts run in their order.
  void post(std::function<void()> fn);
  // Runs `fn` on the network thread once `delay` has passed (steady clock).
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Takes up a run on the network thread: at once when called there, else
  // as a post.
  void start(std::unique_ptr<Run> run);
  // Something the runs read has changed (a pause): they look at once.
  void wake();
  // Ends the live job: its runs book nothing more and end at once (the
  // engine is woken so that they look). `held` is the caller's hold of the
  // download lock, which guards the books. Returns the new job's generation.
  JobGeneration end_job(DownloadsGuard& held);
  // Ends the thread: runs are dropped (their exchanges leave the
  // multi handle; part files stay), waiting posts and timers too, and later
  // ones are dropped as they come. Returns once the thread has ended (at
  // once when called on it).
  void stop();

  // The downloads' clock and delayed work (download/clock.h).
  [[nodiscard]] Clock& clock();
  // clock().now(): the time by which the engine's users decide.
  [[nodiscard]] SteadyTime now() const;

#ifdef VORLEN_TEST_BUILD
  // Test builds only: blocks until nothing is posted, no timer waits and no
  // run is under way (or the engine has stopped).
  void wait_idle();
  // How many posts and timers have been handed to it so far.
  [[nodiscard]] std::uint64_t handed();
#endif

  // On the network thread only.
  // Adds `exchange` of `run` with `request` to the multi handle; `done` of
  // the run hears of its end.
  [[nodiscard]] Result<void> attach(Run& run, net::Exchange& exchange, const net::Request& request);
  // Takes `exchange` out of the multi handle before its owner destroys it.
  void detach(net::Exchange& exchange);

  struct Core;

 private:
  void start_thread();

  std::shared_ptr<Core> core_;
};

// The engine of `state`, made on first use.
[[nodiscard]] Engine& engine_of(AppState& state);

// Stops the engine of `state` if it was started (see Engine::stop).
void stop_engine(AppState& state);

// The books of the engine of `state`; `held` guards them (see Engine::books).
[[nodiscard]] Books& books_of(AppState& state, DownloadsGuard& held);

// Waits until the engine has let go of every run of a job before
// `generation` (each has written out and closed its part file), at most
// `bound`. False when some still run then.
[[nodiscard]] bool await_runs_before(AppState& state, JobGeneration generation,
                                     std::chrono::milliseconds bound);

}  // namespace vorlen::download
