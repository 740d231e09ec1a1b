#pragma once
// Events on their way to the page, independent of the toolkit. Any thread
// queues one; the main thread sends every event waiting at that moment in
// one evaluation: at most one evaluation in `interval_us`, the next only once
// the page has run the last, and an event after a quiet spell at once.
//
// The main thread is woken once for a delivery, not once for each event:
// while an evaluation runs or the pause between two is timed, their ends
// deliver what has come meanwhile, so a new event asks for no wake-up.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorlen::platform {

class EventBacklog {
 public:
  using Event = std::pair<std::string, std::string>;  // name, payload (JSON text)

  explicit EventBacklog(std::int64_t interval_us) : interval_us_(interval_us) {}
  EventBacklog(const EventBacklog&) = delete;
  EventBacklog& operator=(const EventBacklog&) = delete;

  // Any thread: queues one event. True when the caller must wake the main
  // thread to call due().
  [[nodiscard]] bool push(std::string event, std::string payload);

  // What the main thread does now: send `events` (none: nothing to send
  // yet), or, when `wait_us` > 0, call timer_fired() after that long.
  struct Due {
    std::vector<Event> events;
    std::int64_t wait_us = 0;
  };
  // Main thread: the woken delivery, at `now_us` (a monotonic clock).
  [[nodiscard]] Due due(std::int64_t now_us);
  // Main thread: every waiting event, whatever the pacing (an answer must
  // not pass an event emitted before it).
  [[nodiscard]] std::vector<Event> take_all();
  // Main thread: an evaluation with taken events starts at `now_us`.
  void sending(std::int64_t now_us);
  // Main thread: an evaluation has ended; call due() next.
  void delivered();
  // Main thread: the timed pause is over; call due() next.
  void timer_fired();

 private:
  const std::int64_t interval_us_;
  std::mutex mutex_;
  std::vector<Event> waiting_;
  bool wakeup_asked_ = false;
  int in_flight_ = 0;
  bool timer_ = false;
  std::int64_t last_sent_us_ = 0;
};

}  // namespace vorlen::platform
