#include "base/runtime.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vorlen {

using Clock = std::chrono::steady_clock;

namespace {
// The runtime whose worker runs on this thread, if any.
thread_local const void* current_runtime = nullptr;
}  // namespace

// Threads hold the Impl through a shared pointer, so a worker that is still
// leaving never touches freed memory.
struct Runtime::Impl : std::enable_shared_from_this<Impl> {
  std::size_t max_threads = 1;
  std::chrono::milliseconds idle_timeout{0};

  mutable std::mutex m;
  std::condition_variable work_cv;   // a task was queued, or stopping
  std::condition_variable state_cv;  // a thread left, or the runtime went idle
  std::condition_variable timer_cv;  // a delayed task was added, or stopping
  std::deque<Task> queue;
  std::multimap<Clock::time_point, Task> timers;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool timer_thread_started = false;
  bool timer_thread_alive = false;
  bool stopping = false;

  static void run_guarded(Task& task) {
    try {
      task();
    } catch (...) {
      // A task reports its own failures; nothing may reach std::terminate.
    }
  }

  void post(Task task) {
    std::unique_lock lock(m);
    enqueue_locked(std::move(task));
  }

  // Each idle thread takes one waiting task; a task beyond those gets a new
  // thread while the bound allows, so it never waits behind a slow one.
  void enqueue_locked(Task task) {
    if (stopping) return;
    queue.push_back(std::move(task));
    if (queue.size() > idle && threads < max_threads) {
      try {
        std::thread([self = shared_from_this()] { self->worker(); }).detach();
        ++threads;
      } catch (...) {
        // No thread to be had: the running ones take the task later. With
        // none running, it could never run, so the caller hears of it.
        if (threads == 0) {
          queue.pop_back();
          throw;
        }
      }
    }
    work_cv.notify_one();
  }

  void worker() {
    current_runtime = this;
    std::unique_lock lock(m);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        ++idle;
        bool woke =
            work_cv.wait_for(lock, idle_timeout, [&] { return !queue.empty() || stopping; });
        --idle;
        if (!woke) break;  // idle too long: let the pool shrink
        continue;
      }
      Task task = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      run_guarded(task);
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      --running;
      if (running == 0 && queue.empty()) state_cv.notify_all();
    }
    --threads;
    state_cv.notify_all();
  }

  void add_timer(Clock::time_point due, Task task) {
    std::unique_lock lock(m);
    if (stopping) return;
    timers.emplace(due, std::move(task));
    if (!timer_thread_started) {
      try {
        std::thread([self = shared_from_this()] { self->timer_loop(); }).detach();
      } catch (...) {
        timers.clear();
        throw;
      }
      timer_thread_started = true;
      timer_thread_alive = true;
    }
    timer_cv.notify_one();
  }

  void timer_loop() {
    std::unique_lock lock(m);
    while (!stopping) {
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      auto due = timers.begin()->first;
      if (Clock::now() < due) {
        timer_cv.wait_until(lock, due);
        continue;
      }
      Task task = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      try {
        enqueue_locked(std::move(task));
      } catch (...) {
        // No thread could run it; the delayed task is dropped, the timer lives on.
      }
    }
    timer_thread_alive = false;
    state_cv.notify_all();
  }
};

Runtime::Runtime(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : impl_(std::make_shared<Impl>()) {
  impl_->max_threads = max_threads == 0 ? 1 : max_threads;
  impl_->idle_timeout = idle_timeout;
}

Runtime::~Runtime() {
  std::multimap<Clock::time_point, Task> dropped;
  std::unique_lock lock(impl_->m);
  impl_->stopping = true;
  dropped.swap(impl_->timers);
  impl_->work_cv.notify_all();
  impl_->timer_cv.notify_all();
  // The last owner may be a task of this runtime: its own thread then ends
  // after the task, so only the others are waited for.
  const std::size_t own = current_runtime == impl_.get() ? 1 : 0;
  impl_->state_cv.wait(lock, [&] { return impl_->threads == own && !impl_->timer_thread_alive; });
}

void Runtime::spawn(Task task) { impl_->post(std::move(task)); }

void Runtime::spawn_after(std::chrono::milliseconds delay, Task task) {
  impl_->add_timer(Clock::now() + delay, std::move(task));
}

#ifdef VORLEN_TEST_BUILD
void Runtime::wait_idle() {
  std::unique_lock lock(impl_->m);
  for (;;) {
    if (impl_->queue.empty() && impl_->running == 0 && impl_->timers.empty()) return;
    impl_->state_cv.wait_for(lock, std::chrono::milliseconds(5));
  }
}
#endif

}  // namespace vorlen
