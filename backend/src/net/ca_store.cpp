#include "net/ca_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <utility>

namespace vorlen::net {
namespace {

// libcurl keeps a loaded bundle for a day before it reads the file again.
constexpr std::chrono::hours kReloadAfter{24};

struct EasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};

}  // namespace

CaStore::CaStore(std::string bundle_file) : bundle_file_(std::move(bundle_file)) {}

CaStore::~CaStore() { X509_STORE_free(store_); }

bool CaStore::ready() {
  std::lock_guard lock(mutex_);
  if (failed_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (store_ != nullptr && now - loaded_at_ < kReloadAfter) return true;
  X509_STORE* fresh = load();
  X509_STORE_free(store_);  // connections made with it hold their own reference
  store_ = fresh;
  loaded_at_ = now;
  failed_ = fresh == nullptr;
  return !failed_;
}

bool CaStore::install(SSL_CTX* ctx) {
  std::lock_guard lock(mutex_);
  if (store_ == nullptr) return false;
  SSL_CTX_set1_cert_store(ctx, store_);  // takes its own reference
  return true;
}

X509_STORE* CaStore::load() const {
  // The bundle file and CA folder libcurl was built to use.
  std::unique_ptr<CURL, EasyCleanup> probe(curl_easy_init());
  if (!probe) return nullptr;
  const char* default_file = nullptr;
  const char* folder = nullptr;
  if (curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &default_file) != CURLE_OK ||
      curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder) != CURLE_OK) {
    return nullptr;
  }
  const char* file = bundle_file_.empty() ? default_file : bundle_file_.c_str();
  if (file == nullptr && folder == nullptr) return nullptr;

  X509_STORE* store = X509_STORE_new();
  bool ok = store != nullptr;
  if (ok && file != nullptr) ok = X509_STORE_load_file(store, file) == 1;
  if (ok && folder != nullptr) ok = X509_STORE_load_path(store, folder) == 1;
  // As libcurl sets them for a verified peer: issuers from the store first,
  // and a trusted intermediate certificate counts as an anchor.
  if (ok) ok = X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();  // nothing of a failed load is left for libcurl to read
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace vorlen::net
