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

ServerAddress ServerOf(std::string_view url) {
  const std::size_t slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, slashes == 0 ? 0 : slashes - 1);
  std::string_view rest = url.substr(slashes + 2);
  ServerAddress server;
  if (!rest.empty() && rest.front() == '[') {
    server.host = rest.substr(0, rest.find(']') + 1);
  } else {
    server.host = rest.substr(0, rest.find_first_of(":/?#"));
  }
  rest.remove_prefix(server.host.size());
  if (rest.empty() || rest.front() != ':') {
    server.port = defaultPort(scheme);
    return server;
  }
  rest.remove_prefix(1);
  int port = 0;
  std::size_t i = 0;
  for (; i < rest.size() && i < 5 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    port = port * 10 + (rest[i] - '0');
  }
  const bool ends = i == rest.size() || rest[i] == '/' || rest[i] == '?' || rest[i] == '#';
  server.port = i > 0 && ends && port <= 65535 ? port : 0;
  return server;
}

}  // namespace nimbrel::graphql::internal
