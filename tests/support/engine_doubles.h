#pragma once
// A stand-in for the download engine's timer: delayed work runs only when
// the test says so. (Transfers in tests are the engine's own, against the
// fake service: support/fake_service.h.)

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vorlen::testing {

class FakeTimer {
 public:
  // Install with: download::engine_of(state).set_timer(timer.hook());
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

}  // namespace vorlen::testing
