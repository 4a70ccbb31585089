/*
 * Sorts a failed exchange by its libcurl code and reads the wait a server asked for, to help
 * decide on a retry. NeverSent lists the codes it accepts and Transient those it rejects, so a
 * transport code named in neither counts as possibly sent yet worth another attempt.
 */
#include "nimbrel/ctxhttp/failure.h"

#include <curl/curl.h>

#include <charconv>
#include <string>

namespace nimbrel::ctxhttp {

bool NeverSent(const Error& err) {
  if (err.kind() != ErrorKind::Transport) return false;
  switch (err.code()) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

bool Transient(const Error& err) {
  if (err.kind() != ErrorKind::Transport) return false;
  switch (err.code()) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_FAILED_INIT:
      return false;
    default:
      return true;
  }
}

std::optional<std::chrono::seconds> RetryAfter(const Header& header,
                                               std::chrono::system_clock::time_point now) {
  const std::string* value = header.Get("Retry-After");
  if (value == nullptr || value->empty()) return std::nullopt;
  long long seconds = 0;
  const char* end = value->data() + value->size();
  // The number must fill the whole value: "120" gives 120 seconds, while "120x" stops short of the
  // end and goes on to the date parser.
  if (auto [p, ec] = std::from_chars(value->data(), end, seconds); ec == std::errc() && p == end) {
    if (seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  const time_t at = curl_getdate(value->c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - now;
  if (wait <= std::chrono::system_clock::duration::zero()) return std::chrono::seconds(0);
  // Rounded up so that the wait does not end before the date: 1.2 seconds left gives 2.
  return std::chrono::ceil<std::chrono::seconds>(wait);
}

}  // namespace nimbrel::ctxhttp
