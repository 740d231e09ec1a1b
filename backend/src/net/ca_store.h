#pragma once
// Inside net/: the trust store that every TLS connection of an HTTP client checks
// its peer against. libcurl loads and decodes the CA bundle again for each
// multi handle, and there is one per parallel request: with the system
// bundle that is tens of milliseconds of CPU per connection. This store is
// loaded once per client, from the same bundle file and CA folder libcurl
// would use (the test CA file replaces the bundle in test builds), with the
// verification flags libcurl sets, and every new connection shares it.

#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <string>

namespace vorlen::net {

class CaStore {
 public:
  // `bundle_file` empty: libcurl's built-in bundle. The CA folder is always
  // libcurl's built-in one.
  explicit CaStore(std::string bundle_file);
  ~CaStore();
  CaStore(const CaStore&) = delete;
  CaStore& operator=(const CaStore&) = delete;

  // Loads the store when it is not loaded yet, or was loaded a day ago (as
  // libcurl's own cache expires). False when it cannot be loaded: requests
  // then leave the CA set-up to libcurl, which reports the failure itself.
  [[nodiscard]] bool ready();

  // Gives a new connection's SSL_CTX the shared store; false when there is none.
  [[nodiscard]] bool install(SSL_CTX* ctx);

 private:
  [[nodiscard]] X509_STORE* load() const;

  const std::string bundle_file_;
  std::mutex mutex_;
  X509_STORE* store_ = nullptr;
  bool failed_ = false;  // a load failed: not tried again
  std::chrono::steady_clock::time_point loaded_at_;
};

}  // namespace vorlen::net
