#pragma once
// Inside net/: the libcurl share behind a Session. Connections, TLS sessions
// and DNS answers are shared; each kind of data has its own lock, as libcurl
// asks of a share used from several threads. Beside it, the pool of idle
// handle pairs that requests lease.

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "net/handle_pool.h"
#include "net/http_client.h"

namespace vorlen::net {

struct Session::Share {
  Share();
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  [[nodiscard]] CURLSH* handle() const { return handle_; }
  [[nodiscard]] HandlePool& handles() { return handles_; }

 private:
  static void lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* self);
  static void unlock(CURL* easy, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* handle_ = nullptr;
  HandlePool handles_;  // closed before the share: their easy handles use it
};

}  // namespace vorlen::net
