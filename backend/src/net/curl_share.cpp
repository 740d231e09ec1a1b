#include <stdexcept>
#include <utility>

#include "net/curl_share.h"

namespace vorlen::net {

HttpClient::Share::Share(std::string ca_bundle) : ca_store_(std::move(ca_bundle)) {
  handle_ = curl_share_init();
  if (handle_ == nullptr) throw std::runtime_error("could not create the HTTP session");
  // Without the locks the share is not safe across threads: a client that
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

}  // namespace vorlen::net
