// Events on their way to the page, without a window: the pacing of the
// evaluations, the order, and how often the main thread is woken for them.

#include "platform/event_backlog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlen::platform {
namespace {

constexpr std::int64_t kInterval = 250'000;

std::vector<std::string> payloads(const std::vector<EventBacklog::Event>& events) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events) out.push_back(payload);
  return out;
}

constexpr std::int64_t kStart = 10'000'000;

// A first event, delivered at once at kStart: its evaluation is running.
void send_first(EventBacklog& backlog) {
  ASSERT_TRUE(backlog.push("a", "first"));
  ASSERT_EQ(backlog.due(kStart).events.size(), 1U);
  backlog.sending(kStart);
}

// A steady stream while one evaluation runs and the pause after it is timed:
// the main thread is woken once for it, and the events arrive whole and in
// order at the end of the pause, whatever the download rate.
TEST(EventBacklog, AStreamDuringADeliveryWakesTheMainThreadOnce) {
  EventBacklog backlog(kInterval);
  std::int64_t now = 10'000'000;
  ASSERT_TRUE(backlog.push("download-progress", "0"));
  EventBacklog::Due first = backlog.due(now);
  ASSERT_EQ(payloads(first.events), std::vector<std::string>{"0"});
  backlog.sending(now);

  std::vector<std::string> sent;
  int wakeups = 0;
  for (int i = 1; i <= 50; ++i) {
    sent.push_back(std::to_string(i));
    if (backlog.push("download-progress", sent.back())) {
      ++wakeups;
      EXPECT_TRUE(backlog.due(now + i).events.empty()) << "an evaluation is still running";
    }
    if (i == 20) {
      backlog.delivered();
      const EventBacklog::Due paced = backlog.due(now + i);
      EXPECT_TRUE(paced.events.empty());
      EXPECT_EQ(paced.wait_us, kInterval - i);
    }
  }
  EXPECT_EQ(wakeups, 1);

  backlog.timer_fired();
  const EventBacklog::Due rest = backlog.due(now + kInterval);
  EXPECT_EQ(payloads(rest.events), sent);
  EXPECT_TRUE(backlog.due(now + kInterval).events.empty());
  // Once the backlog has been delivered, the next event wakes the main thread again.
  EXPECT_TRUE(backlog.push("download-complete", "51"));
}

TEST(EventBacklog, AnEventAfterAQuietSpellGoesAtOnce) {
  EventBacklog backlog(kInterval);
  ASSERT_NO_FATAL_FAILURE(send_first(backlog));
  backlog.delivered();
  ASSERT_TRUE(backlog.push("b", "2"));
  const EventBacklog::Due later = backlog.due(kStart + kInterval + 1);
  EXPECT_EQ(later.wait_us, 0);
  EXPECT_EQ(payloads(later.events), std::vector<std::string>{"2"});
}

// An answer takes every waiting event along, in order, paced or not; what
// the woken delivery finds after it is nothing.
TEST(EventBacklog, AnAnswerTakesEveryWaitingEvent) {
  EventBacklog backlog(kInterval);
  ASSERT_NO_FATAL_FAILURE(send_first(backlog));
  (void)backlog.push("b", "2");
  (void)backlog.push("c", "3");
  const auto taken = backlog.take_all();
  EXPECT_EQ(payloads(taken), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(taken.front().first, "b");
  backlog.delivered();
  const EventBacklog::Due after = backlog.due(kStart + 1);
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(after.wait_us, 0);
}

}  // namespace
}  // namespace vorlen::platform
