#pragma once
// Stand-ins for the download engine's timer and clock: delayed work runs
// only when the test says so, and time moves only when the test moves it.
// (Transfers in tests are the engine's own, against the fake service:
// support/fake_service.h.)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlen::testing {

class FakeTimer {
 public:
  // Install with: download::engine_of(state).clock().set_timer(timer.hook());
  std::function<void(std::chrono::milliseconds, std::function<void()>)> hook() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      std::lock_guard lock(m_);
      due_.emplace_back(delay, std::move(fn));
    };
  }
  // Runs what is due now (not what those runs schedule); returns how many ran.
  std::size_t fire() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> now;
    {
      std::lock_guard lock(m_);
      now.swap(due_);
    }
    for (auto& [delay, fn] : now) fn();
    return now.size();
  }
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(m_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& d : due_) out.push_back(d.first);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due_;
};

// The engine's clock as the test moves it: still, or `step` further at each
// reading. It starts a second after the steady clock's start, far behind
// that clock's time now, so that a decision that reads the steady clock in
// its place shows.
class FakeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit FakeClock(std::chrono::milliseconds step = std::chrono::milliseconds(0))
      : ticks_(ticks_of(std::chrono::seconds(1))), step_(ticks_of(step)) {}
  // Install with: download::engine_of(state).clock().set_clock(clock.hook());
  std::function<TimePoint()> hook() {
    return [this] {
      ++readings_;
      const TimePoint::rep step = step_;
      return at(ticks_.fetch_add(step) + step);
    };
  }
  // How often the hook has been read.
  [[nodiscard]] std::uint64_t readings() const { return readings_; }
  // The time now, read without a step.
  [[nodiscard]] TimePoint now() const { return at(ticks_.load()); }
  void advance(std::chrono::milliseconds by) { ticks_ += ticks_of(by); }
  void set(TimePoint to) { ticks_ = to.time_since_epoch().count(); }
  void set_step(std::chrono::milliseconds step) { step_ = ticks_of(step); }

 private:
  static TimePoint::rep ticks_of(std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<TimePoint::duration>(ms).count();
  }
  static TimePoint at(TimePoint::rep ticks) { return TimePoint(TimePoint::duration(ticks)); }

  std::atomic<TimePoint::rep> ticks_;
  std::atomic<TimePoint::rep> step_;
  std::atomic<std::uint64_t> readings_{0};
};

}  // namespace vorlen::testing
