#include "nimbrel/bearer.h"

#include <strings.h>

#include <utility>

#include "nimbrel/env/transport_env.h"

namespace nimbrel {

std::string schemeWord(std::string_view tokenType) {
  // strcasecmp needs a terminated string, which a string_view does not promise, hence the copy.
  std::string type(tokenType);
  if (type.empty() || strcasecmp(type.c_str(), "bearer") == 0) return "Bearer";
  if (strcasecmp(type.c_str(), "mac") == 0) return "MAC";
  if (strcasecmp(type.c_str(), "basic") == 0) return "Basic";
  return type;
}

BearerTransport::BearerTransport(std::string accessToken, std::string_view tokenType,
                                 std::shared_ptr<ctxhttp::Transport> base)
    : ForwardingTransport(base ? std::move(base) : env::DefaultTransport()),
      authorization_(schemeWord(tokenType) + " " + std::move(accessToken)) {}

void BearerTransport::Edit(ctxhttp::Request& request) const {
  request.header.Set("Authorization", authorization_);
}

}  // namespace nimbrel
