#pragma once
// The downloads' time, in one place: the clock by which everything decides
// (the end of a retry's wait and the scheduler's look at it, the bandwidth
// limit's hold, the spacing of progress events and of a transfer's
// write-outs, the spacing of state saves), and the delayed work that writes
// files (a state save) on the command runtime. The engine owns one
// (download/engine.h), and its own timers go through it too, so that a test
// sets the clock and the timers here and nowhere else.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/runtime.h"

namespace vorlen::download {

// A time on a clock that never steps (its start is of no meaning), so that a
// step of the wall clock neither lifts the throttle nor bunches or stops
// progress events.
using SteadyTime = std::chrono::steady_clock::time_point;

// The wall clock's milliseconds since 1970-01-01 UTC (0 before that): a stamp
// written into files and ids, never a time anything is decided by.
[[nodiscard]] std::uint64_t unix_time_ms();

class Clock {
 public:
  using TestClock = std::function<SteadyTime()>;
  using TestTimer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

  // The steady clock; in a test build, the test's clock when it set one.
  [[nodiscard]] SteadyTime now() const;
  // Runs `fn` on `runtime` once `delay` has passed: work that writes files
  // and so must not hold up the network thread.
  void run_after(std::chrono::milliseconds delay, Runtime& runtime, std::function<void()> fn);
  // A test's timer takes `fn` (test builds, when one is set): true when it did.
  [[nodiscard]] bool to_test_timer(std::chrono::milliseconds delay, std::function<void()>& fn);

#ifdef VORLEN_TEST_BUILD
  // Test builds only: the clock now() reads; empty: the steady clock.
  void set_clock(TestClock now);
  // Test builds only: delayed work (the engine's timers, run_after) is
  // handed to `timer`, which runs it where and when the test likes; empty:
  // the engine's and the runtime's own timers.
  void set_timer(TestTimer timer);
#endif

 private:
#ifdef VORLEN_TEST_BUILD
  mutable std::mutex mutex_;
  TestClock test_clock_;
  TestTimer test_timer_;
#endif
};

}  // namespace vorlen::download
