#pragma once
// The queue of waiting downloads, head first, O(1) at both ends.
//
// Items join at either end. They leave at the head, from further in (a
// retry still waiting out its delay is passed over), or all at once, and
// every way of leaving counts in taken(): an item taken from further in
// counts as every item up to it. A state save copies a long queue in steps
// from its tail, each in a hold of its own, and relies on that count to
// know whether a step it copied still stands where it did; so the queue
// offers no other way to remove an item, and assigning to it counts as
// replace() does.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <utility>

#include "records/download_records.h"

namespace vorlen {

class DownloadQueue {
 public:
  using Items = std::deque<DownloadItem>;
  using iterator = Items::iterator;
  using const_iterator = Items::const_iterator;

  DownloadQueue() = default;
  DownloadQueue(std::initializer_list<DownloadItem> items) : items_(items) {}
  DownloadQueue(const DownloadQueue&) = default;
  DownloadQueue(DownloadQueue&&) = default;
  // Replaces the whole queue with a copy of `other`'s items (the items here
  // leave). There is no move assignment: a queue assigned from keeps its
  // items, so none leaves it uncounted.
  DownloadQueue& operator=(const DownloadQueue& other) {
    if (this != &other) replace(other.items_);
    return *this;
  }
  // Replaces the whole queue (the items there leave).
  DownloadQueue& operator=(std::initializer_list<DownloadItem> items) {
    replace(Items(items));
    return *this;
  }

  // Reading, and changing the items' fields in place (never their places).
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] DownloadItem& operator[](std::size_t i) { return items_[i]; }
  [[nodiscard]] const DownloadItem& operator[](std::size_t i) const { return items_[i]; }
  [[nodiscard]] const DownloadItem& front() const { return items_.front(); }
  [[nodiscard]] const DownloadItem& back() const { return items_.back(); }
  [[nodiscard]] iterator begin() { return items_.begin(); }
  [[nodiscard]] iterator end() { return items_.end(); }
  [[nodiscard]] const_iterator begin() const { return items_.begin(); }
  [[nodiscard]] const_iterator end() const { return items_.end(); }

  // Joining.
  void push_back(DownloadItem item) { items_.push_back(std::move(item)); }
  void push_front(DownloadItem item) { items_.push_front(std::move(item)); }
  // Appends `items` in their order; an empty queue takes them whole, and
  // `items` then holds the old (empty) list, to be freed by the caller.
  void append(Items& items) {
    if (items_.empty()) {
      items_.swap(items);
      return;
    }
    for (DownloadItem& item : items) items_.push_back(std::move(item));
  }

  // Leaving.
  // Takes the item at `at` out of the queue.
  [[nodiscard]] DownloadItem take(iterator at) {
    taken_ += static_cast<std::uint64_t>(at - items_.begin()) + 1;
    DownloadItem item = std::move(*at);
    items_.erase(at);
    return item;
  }
  // Every item leaves.
  void clear() {
    taken_ += items_.size();
    items_.clear();
  }
  // Every item leaves, and `items` become the queue.
  void replace(Items items) {
    clear();
    items_ = std::move(items);
  }

  // How many items have left the queue so far, by the rule above.
  [[nodiscard]] std::uint64_t taken() const { return taken_; }
  // Gives memory back once the queue has run empty.
  void shrink_to_fit() { items_.shrink_to_fit(); }

 private:
  Items items_;
  std::uint64_t taken_ = 0;
};

}  // namespace vorlen
