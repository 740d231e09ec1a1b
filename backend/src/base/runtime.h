#pragma once
// Runs detached tasks and delayed tasks. Network and file work may block a
// task, so the pool grows while every thread is busy (up to a bound) and
// shrinks when threads stay idle: a slow download never starves a command.
// Every task body is guarded: an exception ends the task, not the program.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace vorlen {

class Runtime {
 public:
  using Task = std::function<void()>;

  explicit Runtime(std::size_t max_threads = 64,
                   std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Stops taking delayed tasks and waits until the tasks already started or
  // queued have ended. Called from one of its own tasks (the task held the
  // last owner), it waits for the other tasks only.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Throws std::system_error only when no thread at all can be created.
  void spawn(Task task);
  void spawn_after(std::chrono::milliseconds delay, Task task);

#ifdef VORLEN_TEST_BUILD
  // Test builds only: blocks until no task is queued or running and no
  // delayed task waits, so that a test can look at what its tasks left.
  void wait_idle();
#endif

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorlen
