#include "download/engine.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlen::download {

// The thread's own pacing (its waits, the order of its timers, a bounded
// wait for runs to end) is real time; what decides by time reads clock().
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How often the runs read the flags when nobody wakes the engine. Whatever
// changes what they read wakes it (a pause, and end_job for a cancel, a
// reset or a studio switch): this look bounds a change made without a wake.
constexpr milliseconds kLookEvery{100};
// The longest wait with nothing to do; a post or a wake ends it at once.
constexpr milliseconds kIdleWait{60000};

void report(const char* what) { std::fprintf(stderr, "download engine: %s\n", what); }

template <class Fn>
void guarded(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown failure");
  }
}

}  // namespace

struct Engine::Core {
  std::mutex mutex;  // guards what other threads hand over
  std::vector<std::function<void()>> posted;
  std::multimap<SteadyTime, std::function<void()>> timers;
  bool stopping = false;
  bool woken = false;
  bool idle = true;  // at its wait with nothing to do
  std::uint64_t handed = 0;
  std::condition_variable idled;
  std::thread thread;  // started with the first work handed over
  Books books;         // guarded by the download lock
  Clock clock;

  // The network thread's own.
  CURLM* multi = nullptr;
  std::list<std::unique_ptr<Run>> runs;
  std::unordered_map<CURL*, std::pair<Run*, net::Exchange*>> exchanges;
  SteadyTime last_look{};

  Core() {
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("could not create the download engine");
    // Idle connections kept for reuse across the many files of a job.
    (void)curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
  }
  ~Core() {
    runs.clear();
    exchanges.clear();
    curl_multi_cleanup(multi);
  }

  void wake() { (void)curl_multi_wakeup(multi); }

  void run(Engine& engine) {
    for (;;) {
      std::vector<std::function<void()>> work;
      bool look = false;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        work.swap(posted);
        const auto now = SteadyClock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
          work.push_back(std::move(timers.begin()->second));
          timers.erase(timers.begin());
        }
        look = std::exchange(woken, false);
      }
      for (auto& fn : work) guarded(fn);
      work.clear();

      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) report("curl_multi_perform failed");
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = exchanges.find(msg->easy_handle);
        if (it == exchanges.end()) continue;
        // Plain names: clang 14 (the fuzz build) lets no lambda capture a structured binding.
        Run* run = it->second.first;
        net::Exchange* exchange = it->second.second;
        const CURLcode result = msg->data.result;
        detach(*exchange);
        guarded([&] { run->done(engine, *exchange, result); });
      }

      const auto now = SteadyClock::now();
      if (now - last_look >= kLookEvery) look = true;
      if (look) last_look = now;
      milliseconds wait = runs.empty() ? kIdleWait : kLookEvery;
      for (auto& run : runs) guarded([&] { run->tick(engine, look, wait); });
      runs.remove_if([](const std::unique_ptr<Run>& run) { return run->ended(); });

      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        idle = posted.empty() && timers.empty() && runs.empty();
        if (idle) idled.notify_all();
        if (!posted.empty() || woken) wait = milliseconds(0);
        if (!timers.empty()) {
          const auto due =
              std::chrono::ceil<milliseconds>(timers.begin()->first - SteadyClock::now());
          wait = std::clamp(due, milliseconds(0), wait);
        }
      }
      if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK)
        report("curl_multi_poll failed");
    }
    // Dropped here, on the thread that drove them.
    std::vector<std::function<void()>> dropped;
    std::multimap<SteadyTime, std::function<void()>> dropped_timers;
    {
      std::lock_guard lock(mutex);
      dropped.swap(posted);
      dropped_timers.swap(timers);
    }
    exchanges.clear();
    runs.clear();
    std::lock_guard lock(mutex);
    idle = true;
    idled.notify_all();
  }

  void detach(net::Exchange& exchange) {
    exchanges.erase(exchange.easy());
    (void)curl_multi_remove_handle(multi, exchange.easy());
  }
};

Engine::Engine() : core_(std::make_shared<Core>()) {}

void Engine::start_thread() {
  // The caller holds core_->mutex. The thread keeps the core alive until it
  // has ended, also when the last owner of the engine lets go on the thread
  // itself.
  if (core_->thread.joinable() || core_->stopping) return;
  core_->thread = std::thread([core = core_, this] { core->run(*this); });
}

Books& Engine::books(DownloadsGuard&) { return core_->books; }

Engine::~Engine() { stop(); }

void Engine::post(std::function<void()> fn) {
  bool own = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    start_thread();
    core_->posted.push_back(std::move(fn));
    core_->idle = false;
    ++core_->handed;
    own = core_->thread.get_id() == std::this_thread::get_id();
  }
  // The network thread itself looks at its posts before it waits again.
  if (!own) core_->wake();
}

void Engine::post_after(milliseconds delay, std::function<void()> fn) {
  if (core_->clock.to_test_timer(delay, fn)) return;
  bool own = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    start_thread();
    core_->timers.emplace(SteadyClock::now() + delay, std::move(fn));
    core_->idle = false;
    ++core_->handed;
    own = core_->thread.get_id() == std::this_thread::get_id();
  }
  if (!own) core_->wake();
}

void Engine::start(std::unique_ptr<Run> run) {
  // On the network thread (a pass of the scheduler runs there) the run is
  // taken up at once: a post would cost every file one more round of the
  // loop, in which libcurl looks at every transfer.
  bool own = false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    own = core_->thread.get_id() == std::this_thread::get_id();
    if (own) ++core_->handed;
  }
  auto take_up = [this](std::unique_ptr<Run>& given) {
    Run& taken = *given;
    core_->runs.push_back(std::move(given));
    taken.begin(*this);
  };
  if (own) {
    guarded([&] { take_up(run); });
    return;
  }
  // A std::function must be copyable: the run travels in a shared pointer.
  auto held = std::make_shared<std::unique_ptr<Run>>(std::move(run));
  post([take_up, held] { take_up(*held); });
}

void Engine::wake() {
  {
    std::lock_guard lock(core_->mutex);
    core_->woken = true;
  }
  core_->wake();
}

JobGeneration Engine::end_job(DownloadsGuard& held) {
  const JobGeneration generation = ++books(held).generation;
  wake();
  return generation;
}

void Engine::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    core_->idled.notify_all();
  }
  core_->wake();
  if (!core_->thread.joinable()) return;
  if (core_->thread.get_id() == std::this_thread::get_id())
    core_->thread.detach();
  else
    core_->thread.join();
}

Clock& Engine::clock() { return core_->clock; }

SteadyTime Engine::now() const { return core_->clock.now(); }

#ifdef VORLEN_TEST_BUILD
void Engine::wait_idle() {
  std::unique_lock lock(core_->mutex);
  core_->idled.wait(lock, [&] { return core_->idle || core_->stopping; });
}

std::uint64_t Engine::handed() {
  std::lock_guard lock(core_->mutex);
  return core_->handed;
}
#endif

Result<void> Engine::attach(Run& run, net::Exchange& exchange, const net::Request& request) {
  auto started = exchange.start(request, core_->multi);
  if (!started) return started;
  core_->exchanges[exchange.easy()] = {&run, &exchange};
  return {};
}

void Engine::detach(net::Exchange& exchange) { core_->detach(exchange); }

Engine& engine_of(AppState& state) {
  std::lock_guard lock(state.engine.mutex);
  if (!state.engine.engine) state.engine.engine = std::make_shared<Engine>();
  return *state.engine.engine;
}

void stop_engine(AppState& state) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(state.engine.mutex);
    engine = state.engine.engine;
  }
  if (engine) engine->stop();
}

Books& books_of(AppState& state, DownloadsGuard& held) { return engine_of(state).books(held); }

bool await_runs_before(AppState& state, JobGeneration generation, milliseconds bound) {
  Engine& engine = engine_of(state);
  const auto until = SteadyClock::now() + bound;
  for (;;) {
    {
      auto d = state.downloads.lock();
      const Books& books = engine.books(d);
      if (std::none_of(books.running.begin(), books.running.end(),
                       [&](const auto& entry) { return entry.second.generation < generation; }))
        return true;
    }
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace vorlen::download
