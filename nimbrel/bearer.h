// The bearer layer: a transport that sends every request with an Authorization header
// built from an access token, on a copy of the request, over any other transport.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel {

// The scheme word of a token type: "Bearer", "MAC" or "Basic" for bearer, mac or basic in
// any letter case; any other non-empty type unchanged; "Bearer" for the empty type.
NIMBREL_EXPORT std::string schemeWord(std::string_view tokenType);

// Thread-safety: the header is fixed at construction; RoundTrip may run on several threads
// at once wherever `base` allows it (the default transports do).
class NIMBREL_EXPORT BearerTransport final : public ctxhttp::Transport {
 public:
  // Every request through this transport leaves with "Authorization: <scheme> <token>",
  // replacing any value it carried; `base` sends it (env::DefaultTransport(), from the environment, when null).
  BearerTransport(std::string accessToken, std::string_view tokenType,
                  std::shared_ptr<ctxhttp::Transport> base);

  Result<ctxhttp::Response> RoundTrip(const ctxhttp::Request& request) override;
  // Authorises every request, then hands them to `base` together, so that a batch still
  // runs at once.
  std::vector<Result<ctxhttp::Response>> RoundTripAll(
      std::span<const ctxhttp::Request> requests) override;
  // Authorises the request and starts it on `driver` through `base`.
  void Begin(ctxhttp::Driver& driver, ctxhttp::Request request, ctxhttp::Completion done) override;
  // Authorises the request and streams it on `driver` through `base`.
  void Stream(ctxhttp::Driver& driver, ctxhttp::Request request, std::string body,
              std::shared_ptr<ctxhttp::StreamHandler> handler,
              ctxhttp::StreamOptions options) override;

 private:
  ctxhttp::Request authorise(const ctxhttp::Request& request) const;

  std::string authorization_;
  std::shared_ptr<ctxhttp::Transport> base_;
};

}  // namespace nimbrel
