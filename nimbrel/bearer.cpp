#include "nimbrel/bearer.h"

#include <strings.h>

#include <utility>

namespace nimbrel {

std::string schemeWord(std::string_view tokenType) {
  std::string type(tokenType);
  if (type.empty() || strcasecmp(type.c_str(), "bearer") == 0) return "Bearer";
  if (strcasecmp(type.c_str(), "mac") == 0) return "MAC";
  if (strcasecmp(type.c_str(), "basic") == 0) return "Basic";
  return type;
}

BearerTransport::BearerTransport(std::string accessToken, std::string_view tokenType,
                                 std::shared_ptr<ctxhttp::Transport> base)
    : authorization_(schemeWord(tokenType) + " " + std::move(accessToken)),
      base_(base ? std::move(base) : ctxhttp::DefaultTransport()) {}

Result<ctxhttp::Response> BearerTransport::RoundTrip(const ctxhttp::Request& request) {
  ctxhttp::Request copy = request;  // the caller's request and header map stay unchanged
  copy.header.Set("Authorization", authorization_);
  return base_->RoundTrip(copy);
}

}  // namespace nimbrel
