#include <stdexcept>
#include <utility>

#include "net/curl_share.h"

namespace vorlen::net {

HttpClient::Share::Share(std::string ca_bundle) : ca_store_(std::move(ca_bundle)) {
  handle_ = curl_share_init();
  if (handle_ == nullptr) throw std::runtime_error("could not create the HTTP session");
  // Without the locks the share is not safe across threads: a session that
  // cannot have them shares nothing (every request then has its own cache).
  if (curl_share_setopt(handle_, CURLSHOPT_USERDATA, static_cast<void*>(this)) != CURLSHE_OK ||
      curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Share::lock) != CURLSHE_OK ||
      curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Share::unlock) != CURLSHE_OK) {
    return;
  }
  for (curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    (void)curl_share_setopt(handle_, CURLSHOPT_SHARE, data);
  }
}

HttpClient::Share::~Share() {
  handles_.clear();
  curl_share_cleanup(handle_);
}

void HttpClient::Share::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Share*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void HttpClient::Share::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Share*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

HttpClient::HttpClient(ServiceSettings settings)
    : HttpClient(std::make_shared<const ServiceSettings>(std::move(settings))) {}

namespace {

// Test builds trust the test CA file in place of the system bundle.
std::string ca_bundle_of([[maybe_unused]] const ServiceSettings& settings) {
#ifdef VORLEN_TEST_BUILD
  return settings.extra_ca_file;
#else
  return {};
#endif
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<const ServiceSettings> settings)
    : settings_(std::move(settings)), share_(std::make_unique<Share>(ca_bundle_of(*settings_))) {}

HttpClient::~HttpClient() = default;

}  // namespace vorlen::net
