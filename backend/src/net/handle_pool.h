#pragma once
// Inside net/: idle (multi, easy) handle pairs kept between requests. A multi
// handle's connection limit decides how many idle connections the shared
// cache keeps; building a new one per request threw them away. A request leases a pair, sets every
// option afresh on the easy handle, and the pair is reset when it comes back,
// so nothing of one request's settings reaches the next.

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace vorlen::net {

class HandlePool {
 public:
  // Idle pairs kept; a pair returned beyond this is closed.
  static constexpr std::size_t kMaxIdle = 16;
  // Idle connections each multi handle lets the shared cache keep (libcurl's
  // default is four per handle in the multi, so with one each, parallel
  // requests closed one another's connections).
  static constexpr long kMaxConnections = 64;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] explicit operator bool() const { return easy_ != nullptr; }
    [[nodiscard]] CURLM* multi() const { return multi_; }
    [[nodiscard]] CURL* easy() const { return easy_; }

   private:
    friend class HandlePool;
    Lease(HandlePool* pool, CURLM* multi, CURL* easy) : pool_(pool), multi_(multi), easy_(easy) {}
    void give_back() noexcept;

    HandlePool* pool_ = nullptr;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
  };

  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() { clear(); }

  // An idle pair, or a new one; an empty lease when libcurl cannot make one.
  // The easy handle is fresh or reset, and not in its multi handle.
  [[nodiscard]] Lease take();

  // Closes every idle pair. Leases still out come back to an empty pool.
  void clear() noexcept;

 private:
  struct Pair {
    CURLM* multi;
    CURL* easy;
  };
  static void close(Pair pair) noexcept;
  void put(Pair pair) noexcept;

  std::mutex mutex_;
  std::vector<Pair> idle_;
};

}  // namespace vorlen::net
