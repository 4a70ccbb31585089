/*
 * Classifies a failed exchange by its error's kind and libcurl code, and turns a Retry-After field
 * into a wait. Both classifiers look at the code only for Transport errors, since other kinds do
 * not carry a CURLcode to compare.
 */
#include "nimbrel/ctxhttp/failure.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "nimbrel/base/internal/saturate.h"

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
  // The defaults of the two classifiers are opposite: a code not listed here counts as worth
  // retrying, while NeverSent must name a code to answer true.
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
  using std::chrono::seconds;
  const std::string* value = header.Get("Retry-After");
  if (value == nullptr || value->empty()) return std::nullopt;
  const std::string_view text = *value;
  // Seconds: digits alone, a count too large to hold read as the longest wait there is.
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    constexpr seconds::rep kMost = seconds::max().count();
    seconds::rep count = 0;
    for (const char c : text) {
      const int digit = c - '0';
      // Tested before multiplying, so the signed count cannot overflow. Were the maximum 127, a
      // count of 12 would take a 7 to 127, but an 8 would give (127 - 8) / 10 = 11 < 12 and clamp.
      // Later digits keep it clamped.
      count = count > (kMost - digit) / 10 ? kMost : count * 10 + digit;
    }
    return seconds(count);
  }
  if (text[0] == '-' || text[0] == '+') return std::nullopt;  // a sign is no date either
  const time_t at = curl_getdate(value->c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // Rounding now down makes the wait err on the long side: at 100.9 s, a date at 103 s gives 3
  // seconds, not 2.
  const auto since = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  const seconds wait(saturatingSub(static_cast<seconds::rep>(at), since));
  return std::max(wait, seconds(0));
}

}  // namespace nimbrel::ctxhttp
