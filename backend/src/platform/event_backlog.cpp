#include "platform/event_backlog.h"

namespace vorlen::platform {

bool EventBacklog::push(std::string event, std::string payload) {
  std::lock_guard lock(mutex_);
  waiting_.emplace_back(std::move(event), std::move(payload));
  return !std::exchange(wakeup_asked_, true);
}

EventBacklog::Due EventBacklog::due(std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  // The end of the running evaluation or of the timed pause delivers what
  // comes meanwhile: until then, new events need not wake the main thread.
  if (in_flight_ > 0 || timer_) return {};
  if (waiting_.empty()) {
    wakeup_asked_ = false;
    return {};
  }
  const std::int64_t wait_us = last_sent_us_ + interval_us_ - now_us;
  if (wait_us > 0) {
    timer_ = true;
    return Due{{}, wait_us};
  }
  wakeup_asked_ = false;
  Due due;
  due.events.swap(waiting_);
  return due;
}

std::vector<EventBacklog::Event> EventBacklog::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Event> events;
  events.swap(waiting_);
  return events;
}

void EventBacklog::sending(std::int64_t now_us) {
  std::lock_guard lock(mutex_);
  ++in_flight_;
  last_sent_us_ = now_us;
}

void EventBacklog::delivered() {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
}

void EventBacklog::timer_fired() {
  std::lock_guard lock(mutex_);
  timer_ = false;
}

}  // namespace vorlen::platform
