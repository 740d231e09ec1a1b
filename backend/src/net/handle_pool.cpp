/*
 * Lends out libcurl handle pairs and takes them back for reuse. take() pops an idle pair or makes
 * one; a Lease returns its pair through give_back() and put(), which closes it when the pool is
 * full. The mutex guards just the idle list, so handles are created and closed outside it. A lease
 * keeps a plain pointer to its pool, which must outlive it.
 */
#include "net/handle_pool.h"

#include <utility>

namespace vorlen::net {

HandlePool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      multi_(std::exchange(other.multi_, nullptr)),
      easy_(std::exchange(other.easy_, nullptr)) {}

HandlePool::Lease& HandlePool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The pair held so far goes back first; overwriting the pointers would leak it.
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    multi_ = std::exchange(other.multi_, nullptr);
    easy_ = std::exchange(other.easy_, nullptr);
  }
  return *this;
}

HandlePool::Lease::~Lease() { give_back(); }

void HandlePool::Lease::give_back() noexcept {
  // Empty and moved-from leases stop here, so no pair is returned twice.
  if (easy_ == nullptr) return;
  // Removing an unfinished transfer closes its connection, so no reply half
  // read is left on a connection that another request could reuse.
  (void)curl_multi_remove_handle(multi_, easy_);
  curl_easy_reset(easy_);
  pool_->put(Pair{multi_, easy_});
  pool_ = nullptr;
  multi_ = nullptr;
  easy_ = nullptr;
}

HandlePool::Lease HandlePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      const Pair pair = idle_.back();  // the most recent: its connections are warm
      idle_.pop_back();
      return Lease(this, pair.multi, pair.easy);
    }
  }
  Pair pair{curl_multi_init(), curl_easy_init()};
  if (pair.multi == nullptr || pair.easy == nullptr ||
      curl_multi_setopt(pair.multi, CURLMOPT_MAXCONNECTS, kMaxConnections) != CURLM_OK) {
    // One of the two may exist; close() skips a null handle.
    close(pair);
    return Lease();
  }
  return Lease(this, pair.multi, pair.easy);
}

void HandlePool::put(Pair pair) noexcept {
  {
    std::lock_guard lock(mutex_);
    // With 16 pairs idle, a 17th falls through to close().
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(pair);
      return;
    }
  }
  close(pair);
}

void HandlePool::clear() noexcept {
  std::vector<Pair> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  for (const Pair& pair : idle) close(pair);
}

void HandlePool::close(Pair pair) noexcept {
  if (pair.easy != nullptr) curl_easy_cleanup(pair.easy);
  if (pair.multi != nullptr) curl_multi_cleanup(pair.multi);
}

}  // namespace vorlen::net
