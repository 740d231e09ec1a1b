// The queue's count of items that left it: a state save in steps trusts it
// to tell whether a step it copied still stands where it did.

#include "state/download_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vorlen {
namespace {

DownloadItem item(const std::string& id) {
  DownloadItem i;
  i.id = id;
  return i;
}

std::vector<std::string> ids(const DownloadQueue& queue) {
  std::vector<std::string> out;
  for (const DownloadItem& i : queue) out.push_back(i.id);
  return out;
}

// Every way of leaving counts every item up to the one that left; joining
// counts nothing.
TEST(DownloadQueue, EveryWayOfLeavingCounts) {
  const DownloadQueue other{item("x"), item("y")};
  struct Case {
    const char* name;
    std::function<void(DownloadQueue&)> change;
    std::uint64_t taken;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"taken at the head", [](DownloadQueue& q) { (void)q.take(q.begin()); }, 1, {"b", "c", "d"}},
      {"taken from further in",
       [](DownloadQueue& q) { (void)q.take(q.begin() + 2); },
       3,
       {"a", "b", "d"}},
      {"cleared", [](DownloadQueue& q) { q.clear(); }, 4, {}},
      {"replaced", [](DownloadQueue& q) { q.replace({item("x")}); }, 4, {"x"}},
      {"assigned a list", [](DownloadQueue& q) { q = {item("x")}; }, 4, {"x"}},
      {"assigned another queue", [&](DownloadQueue& q) { q = other; }, 4, {"x", "y"}},
      {"assigned a queue moved from",
       [](DownloadQueue& q) { q = DownloadQueue{item("x")}; },
       4,
       {"x"}},
      {"joined at both ends",
       [](DownloadQueue& q) {
         q.push_front(item("0"));
         q.push_back(item("e"));
         DownloadQueue::Items more{item("f")};
         q.append(more);
       },
       0,
       {"0", "a", "b", "c", "d", "e", "f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadQueue queue{item("a"), item("b"), item("c"), item("d")};
    c.change(queue);
    EXPECT_EQ(queue.taken(), c.taken);
    EXPECT_EQ(ids(queue), c.left);
  }
  EXPECT_EQ(ids(other), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(other.taken(), 0u);
}

}  // namespace
}  // namespace vorlen
