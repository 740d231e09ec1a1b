// The task runtime: blocked tasks never starve others, delays hold, and a
// throwing task ends alone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "support/eventually.h"

namespace vorlen {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(Runtime, BlockedTasksDoNotStarveNewOnes) {
  Runtime rt(16, 200ms);
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 6; ++i) rt.spawn([gate] { gate.wait(); });
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
  release.set_value();
  rt.wait_idle();
}

TEST(Runtime, QuickTaskPostedAfterASlowOneDoesNotWaitForIt) {
  // One idle worker, then a slow task and a quick one back to back: the
  // quick one must get a thread of its own.
  Runtime rt(16, 10s);
  std::promise<void> warm;
  rt.spawn([&] { warm.set_value(); });
  warm.get_future().wait();
  rt.wait_idle();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> quick;
  rt.spawn([gate] { gate.wait(); });
  rt.spawn([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(2s), std::future_status::ready);
  release.set_value();
  rt.wait_idle();
}

TEST(Runtime, DelayedTasksRunInOrderAfterTheirDelay) {
  Runtime rt;
  std::mutex m;
  std::vector<int> order;
  auto start = std::chrono::steady_clock::now();
  std::atomic<long long> first_ms{0};
  rt.spawn_after(120ms, [&] {
    std::lock_guard l(m);
    order.push_back(2);
  });
  rt.spawn_after(40ms, [&] {
    first_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
    std::lock_guard l(m);
    order.push_back(1);
  });
  rt.wait_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(first_ms.load(), 40);
}

TEST(Runtime, ThrowingTaskDoesNotStopOthers) {
  Runtime rt;
  std::promise<void> after;
  rt.spawn([] { throw std::runtime_error("boom"); });
  rt.spawn([] { throw 42; });
  rt.spawn([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(2s), std::future_status::ready);
}

// The threads of this process, as the kernel counts them.
std::size_t process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

TEST(Runtime, PoolShrinksWhenIdleAndStaysBounded) {
  const std::size_t before = process_threads();
  ASSERT_GT(before, 0u);
  Runtime rt(4, 50ms);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 10; ++i)
    rt.spawn([gate, &running, &peak, &done] {
      const int now = ++running;
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --running;
      ++done;
    });
  // Four threads take four tasks; the other six wait for them.
  ASSERT_TRUE(eventually([&] { return running.load() == 4; }));
  EXPECT_LE(process_threads(), before + 4);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done.load() == 10; }));
  EXPECT_EQ(peak.load(), 4);
  // Idle threads leave after the idle time-out.
  EXPECT_TRUE(eventually([&] { return process_threads() <= before; }));
}

}  // namespace
}  // namespace vorlen

namespace vorlen {
namespace {

// Handles carry the runtime into their tasks, so the last owner may be a
// task on one of its own threads: ending the runtime there must not wait
// for that very thread.
TEST(Runtime, EndsWhenItsLastOwnerIsOneOfItsTasks) {
  struct LastOwner {
    std::shared_ptr<Runtime> runtime;
    std::promise<void> ended;
    ~LastOwner() {
      runtime.reset();  // destroys the runtime on its own worker thread
      ended.set_value();
    }
  };
  auto owner = std::make_shared<LastOwner>();
  owner->runtime = std::make_shared<Runtime>();
  auto ended = owner->ended.get_future();
  std::promise<void> go;
  auto started = go.get_future().share();
  Runtime* rt = owner->runtime.get();
  // Only the task holds the runtime now; it lets go when the task ends.
  rt->spawn([owner = std::move(owner), started] { started.wait(); });
  go.set_value();
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vorlen
