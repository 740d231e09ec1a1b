#pragma once
// Inside net/: the libcurl share behind a HttpClient. Connections, TLS sessions
// and DNS answers are shared; each kind of data has its own lock, as libcurl
// asks of a share used from several threads. Beside it, the pool of idle
// handle pairs that requests lease and the trust store of TLS connections.

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>

#include "net/ca_store.h"
#include "net/handle_pool.h"
#include "net/http_client.h"

namespace vorlen::net {

struct HttpClient::Share {
  // `ca_bundle`: the CA file that replaces libcurl's bundle (empty: none).
  explicit Share(std::string ca_bundle);
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  [[nodiscard]] CURLSH* handle() const { return handle_; }
  [[nodiscard]] HandlePool& handles() { return handles_; }
  [[nodiscard]] CaStore& ca_store() { return ca_store_; }

 private:
  static void lock(CURL* easy, curl_lock_data data, curl_lock_access access, void* self);
  static void unlock(CURL* easy, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* handle_ = nullptr;
  CaStore ca_store_;
  HandlePool handles_;  // closed before the share: their easy handles use it
};

}  // namespace vorlen::net
