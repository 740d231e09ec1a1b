#pragma once
// Stand-ins for the download engine's outside: a timer that fires only when
// the test says so, and a scripted download task that completes, fails or
// holds its item until released, counting how many run at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/download_task.h"
#include "download/queue.h"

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

class ScriptedTask {
 public:
  enum class Outcome { complete, fail, hold };

  ScriptedTask() : s_(std::make_shared<Shared>()) {}
  ~ScriptedTask() { release(); }

  // What items do unless named in set(); call before tasks start.
  void set_default(Outcome o) { s_->fallback = o; }
  void set(const std::string& id, Outcome o) { s_->by_id[id] = o; }

  // Held tasks complete once released (and any started later do at once).
  void release() {
    std::lock_guard lock(s_->m);
    s_->released = true;
    s_->cv.notify_all();
  }
  // Waits until `n` tasks have started; false after `limit`.
  bool wait_started(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->m);
    return s_->cv.wait_for(lock, limit, [&] { return s_->started.size() >= n; });
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(s_->m);
    return s_->started;
  }
  std::vector<JobGeneration> generations() const {
    std::lock_guard lock(s_->m);
    return s_->generations;
  }
  int max_running() const { return s_->max_running.load(); }
  int max_active() const { return s_->max_active.load(); }

  DownloadTask task() {
    return [s = s_](const CommandContext& ctx, DownloadItem item, JobGeneration generation) {
      Outcome outcome = s->fallback;
      {
        std::unique_lock lock(s->m);
        if (auto it = s->by_id.find(item.id); it != s->by_id.end()) outcome = it->second;
        s->started.push_back(item.id);
        s->generations.push_back(generation);
        s->cv.notify_all();
      }
      int now = ++s->running;
      raise(s->max_running, now);
      raise(s->max_active, static_cast<int>(ctx.state->downloads.lock()->active.size()));
      if (outcome == Outcome::hold) {
        std::unique_lock lock(s->m);
        s->cv.wait(lock, [&] { return s->released; });
      }
      --s->running;
      if (outcome == Outcome::fail) {
        item.status = "failed";
        item.error = "scripted failure";
        if (!book_failed(*ctx.state, std::move(item), generation)) return;
      } else {
        item.status = "completed";
        if (!book_completed(*ctx.state, item, generation, item.size)) return;
      }
      start_scheduler(ctx);
    };
  }

 private:
  static void raise(std::atomic<int>& max, int value) {
    int seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
  }
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    Outcome fallback = Outcome::complete;
    std::map<std::string, Outcome> by_id;
    bool released = false;
    std::vector<std::string> started;
    std::vector<JobGeneration> generations;
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::atomic<int> max_active{0};
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace vorlen::testing
