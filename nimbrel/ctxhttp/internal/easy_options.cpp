/*
 * Puts transport options on a libcurl easy handle, split into settings that hold for both schemes
 * and those that depend on the scheme, and turns a failed transfer's code into an Error.
 */
#include "nimbrel/ctxhttp/internal/easy_options.h"

#include <string>
#include <string_view>

#include "nimbrel/ctxhttp/internal/tls.h"

namespace nimbrel::ctxhttp::internal {

CURLcode SetTransportOptions(CURL* h, const TransportOptions& options) {
  CURLcode rc = CURLE_OK;
  // After the first failure the remaining options are skipped, so the code returned is that of the
  // option that failed.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the response
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  set(CURLOPT_USERAGENT, options.userAgent.c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl decodes
  set(CURLOPT_NOPROXY, options.noProxy.c_str());
  if (!options.caFile.empty()) set(CURLOPT_CAINFO, options.caFile.c_str());
  if (!options.caDir.empty()) set(CURLOPT_CAPATH, options.caDir.c_str());
  // Zero leaves the limit off; 30 ends a transfer that stays below 1 byte per second for 30
  // seconds.
  if (options.idleTimeout.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idleTimeout.count()));
  }
  return rc;
}

CURLcode SetProxyFor(CURL* h, const TransportOptions& options, bool https) {
  CURLcode rc =
      curl_easy_setopt(h, CURLOPT_PROXY, (https ? options.httpsProxy : options.httpProxy).c_str());
  // Set for http too, because a reused handle would otherwise keep the value from its last https
  // address.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PIPEWAIT, https ? 1L : 0L);
  return rc;
}

Error TransferError(CURLcode code, const char* errorText) {
  std::string_view detail = errorText;
  // A text of only spaces and newlines ends up empty, so libcurl's general message for the code
  // replaces it.
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) {
    detail.remove_suffix(1);
  }
  return {ErrorKind::Transport, std::string(detail.empty() ? curl_easy_strerror(code) : detail),
          code};
}

}  // namespace nimbrel::ctxhttp::internal
