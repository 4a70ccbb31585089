// The share handle of one transport: what libcurl lets every lane share. Internal to ctxhttp.
#pragma once

#include <array>
#include <mutex>

#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp::internal {

// Serialises libcurl's access to the shared TLS session cache. The mutexes are
// declared before the handle, so they outlive it: curl_share_cleanup still locks.
class Share {
 public:
  Share() : handle_(curl_share_init()) {
    if (!handle_) return;
    CURLSH* h = handle_.get();
    bool ok = curl_share_setopt(h, CURLSHOPT_LOCKFUNC, &Share::Lock) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_UNLOCKFUNC, &Share::Unlock) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(h, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) handle_.reset();
  }

  [[nodiscard]] CURLSH* get() const { return handle_.get(); }

 private:
  static void Lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<Share*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  ShareHandle handle_;
};

}  // namespace nimbrel::ctxhttp::internal
