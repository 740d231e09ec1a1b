/*
 * Supplies wall-clock stamps and steady time, and starts delayed work. run_after offers the work
 * to to_test_timer first and turns to the runtime only when that declines, as it always does
 * without VORLEN_TEST_BUILD. In test builds mutex_ guards both replaceable functions.
 */
#include "download/clock.h"

#include <utility>

namespace vorlen::download {

std::uint64_t unix_time_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void Clock::run_after(std::chrono::milliseconds delay, Runtime& runtime, std::function<void()> fn) {
  if (to_test_timer(delay, fn)) return;
  runtime.spawn_after(delay, std::move(fn));
}

#ifdef VORLEN_TEST_BUILD
SteadyTime Clock::now() const {
  TestClock clock;
  {
    // Copied under the lock but called after its release, so a test's clock may call set_clock
    // itself.
    std::lock_guard lock(mutex_);
    clock = test_clock_;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

bool Clock::to_test_timer(std::chrono::milliseconds delay, std::function<void()>& fn) {
  TestTimer timer;
  {
    std::lock_guard lock(mutex_);
    timer = test_timer_;
  }
  // Returning before the move leaves `fn` intact for run_after.
  if (!timer) return false;
  timer(delay, std::move(fn));
  return true;
}

void Clock::set_clock(TestClock now) {
  std::lock_guard lock(mutex_);
  test_clock_ = std::move(now);
}

void Clock::set_timer(TestTimer timer) {
  std::lock_guard lock(mutex_);
  test_timer_ = std::move(timer);
}
#else
SteadyTime Clock::now() const { return std::chrono::steady_clock::now(); }

bool Clock::to_test_timer(std::chrono::milliseconds, std::function<void()>&) { return false; }
#endif

}  // namespace vorlen::download
