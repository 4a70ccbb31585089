/*
 * Tells whether addresses share an origin, by parsing or by text. OriginOf has libcurl parse the
 * URL and supply a missing port, so a written default port makes no difference; OriginText only
 * cuts and lower-cases, so there it gives a different key.
 */
#include "nimbrel/ctxhttp/internal/origin.h"

#include "nimbrel/base/ascii.h"
#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp::internal {

bool Origin::operator==(const Origin& other) const {
  return scheme == other.scheme && asciiEqualFold(host, other.host) && port == other.port;
}

std::optional<Origin> OriginOf(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part, std::string& text, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, flags) != CURLUE_OK) return false;
    text.assign(value);
    curl_free(value);
    return true;
  };
  Origin origin;
  // With the default port asked for, an https URL that names none yields 443.
  if (!get(CURLUPART_SCHEME, origin.scheme, 0) || !get(CURLUPART_HOST, origin.host, 0) ||
      !get(CURLUPART_PORT, origin.port, CURLU_DEFAULT_PORT)) {
    return std::nullopt;
  }
  for (char& c : origin.scheme) c = asciiLower(c);
  return origin;
}

bool IsHttps(std::string_view url) { return asciiEqualFold(url.substr(0, 6), "https:"); }

std::string OriginText(std::string_view url) {
  const std::size_t authority = url.find("://");
  // The search starts past "://", whose slashes would otherwise end it: for https that is found at
  // 5, so it starts at 8.
  const std::size_t end =
      url.find_first_of("/?#", authority == std::string_view::npos ? 0 : authority + 3);
  std::string text(url.substr(0, end));
  for (char& c : text) c = asciiLower(c);
  return text;
}

}  // namespace nimbrel::ctxhttp::internal
