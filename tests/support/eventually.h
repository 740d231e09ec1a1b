#pragma once
// Waiting for a state, not for a fixed time: the tests must hold on a
// heavily loaded machine, so the bound is far beyond any load and only a
// test that fails waits that long.

#include <chrono>
#include <functional>
#include <thread>

namespace vorlen::testing {

// True once `holds()` is, false when two minutes pass first. `between` (when
// given) runs between two looks, e.g. to fire a fake timer.
template <class Holds>
bool eventually(Holds holds, const std::function<void()>& between = {}) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    if (between) between();
    std::this_thread::sleep_for(5ms);
  }
  return holds();
}

}  // namespace vorlen::testing
