// The server an endpoint's URL names, as the trace and metrics links show it. Internal to
// graphql.
#pragma once

#include <string_view>

namespace nimbrel::graphql::internal {

struct ServerAddress {
  std::string_view host;  // between "//" and the port or path; an IPv6 address keeps its []
  int port = 0;           // the URL's, or else its scheme's (80, 443); 0 when unknown
};

ServerAddress ServerOf(std::string_view url);

}  // namespace nimbrel::graphql::internal
