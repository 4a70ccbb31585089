/*
 * Splits a URL into host and port in one forward pass, taking the scheme's default port when none
 * is written; the host is a view into the caller's URL and must not outlive it.
 */
#include "nimbrel/graphql/internal/server_address.h"

#include "nimbrel/base/ascii.h"

namespace nimbrel::graphql::internal {

namespace {

int defaultPort(std::string_view scheme) {
  if (asciiEqualFold(scheme, "https") || asciiEqualFold(scheme, "wss")) return 443;
  if (asciiEqualFold(scheme, "http") || asciiEqualFold(scheme, "ws")) return 80;
  return 0;
}

}  // namespace

// By hand, byte by byte: the library's searches cost several times as much on a URL this
// short.
ServerAddress ServerOf(std::string_view url) {
  std::size_t i = 0;
  const std::size_t n = url.size();
  while (i < n && url[i] != ':' && url[i] != '/') ++i;
  if (i + 2 >= n || url[i] != ':' || url[i + 1] != '/' || url[i + 2] != '/') return {};
  const std::string_view scheme = url.substr(0, i);
  const std::size_t begin = i + 3;
  std::size_t end = begin;
  // Colons inside the brackets belong to the address, so only one after "]" starts a port.
  if (end < n && url[end] == '[') {
    while (end < n && url[end] != ']') ++end;
    if (end < n) ++end;
  } else {
    while (end < n && url[end] != ':' && url[end] != '/' && url[end] != '?' && url[end] != '#') {
      ++end;
    }
  }
  ServerAddress server{url.substr(begin, end - begin), 0};
  if (end == n || url[end] != ':') {
    server.port = defaultPort(scheme);
    return server;
  }
  int port = 0;
  std::size_t digits = 0;
  // Stopping at five digits keeps port within 99999; a sixth stays unread and makes `ends` false.
  for (i = end + 1; i < n && digits < 5 && url[i] >= '0' && url[i] <= '9'; ++i, ++digits) {
    port = port * 10 + (url[i] - '0');
  }
  const bool ends = i == n || url[i] == '/' || url[i] == '?' || url[i] == '#';
  server.port = digits > 0 && ends && port <= 65535 ? port : 0;
  return server;
}

}  // namespace nimbrel::graphql::internal
