// The bearer layer: a transport that sends every request with an Authorization header
// built from an access token, on a copy of the request, over any other transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel {

// The scheme word of a token type: "Bearer", "MAC" or "Basic" for bearer, mac or basic in
// any letter case; any other non-empty type unchanged; "Bearer" for the empty type.
NIMBREL_EXPORT std::string schemeWord(std::string_view tokenType);

// Thread-safety: the header is fixed at construction; the transport may be used on several
// threads at once wherever `base` allows it (the default transports do).
class NIMBREL_EXPORT BearerTransport final : public ctxhttp::ForwardingTransport {
 public:
  // Every request through this transport, alone, in a batch, on a driver or as a stream,
  // leaves with "Authorization: <scheme> <token>", replacing any value it carried; `base`
  // sends it as it was asked to (env::DefaultTransport(), from the environment, when null).
  BearerTransport(std::string accessToken, std::string_view tokenType,
                  std::shared_ptr<ctxhttp::Transport> base);

 protected:
  void Edit(ctxhttp::Request& request) const override;

 private:
  std::string authorization_;
};

}  // namespace nimbrel
