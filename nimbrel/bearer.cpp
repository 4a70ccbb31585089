/*
 * Puts one Authorization value, built once in the constructor, on each outgoing request and leaves
 * the sending to the wrapped transport. RoundTrip and RoundTripAll receive const requests, so they
 * go through authorise and send copies; Begin and Stream own their request and set the header in
 * place. Results, completions and stream handlers pass through unchanged.
 */
#include "nimbrel/bearer.h"

#include <strings.h>

#include <utility>

#include "nimbrel/ctxhttp/stream.h"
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

// Token "abc" with type "mac" is stored as "MAC abc"; an empty type gives "Bearer abc".
BearerTransport::BearerTransport(std::string accessToken, std::string_view tokenType,
                                 std::shared_ptr<ctxhttp::Transport> base)
    : authorization_(schemeWord(tokenType) + " " + std::move(accessToken)),
      base_(base ? std::move(base) : env::DefaultTransport()) {}

ctxhttp::Request BearerTransport::authorise(const ctxhttp::Request& request) const {
  ctxhttp::Request copy = request;  // the caller's request and header map stay unchanged
  copy.header.Set("Authorization", authorization_);
  return copy;
}

Result<ctxhttp::Response> BearerTransport::RoundTrip(const ctxhttp::Request& request) {
  return base_->RoundTrip(authorise(request));
}

std::vector<Result<ctxhttp::Response>> BearerTransport::RoundTripAll(
    std::span<const ctxhttp::Request> requests) {
  std::vector<ctxhttp::Request> copies;
  copies.reserve(requests.size());
  // Keeps the order of the input, so copies[i] stands for requests[i] in the batch.
  for (const ctxhttp::Request& request : requests) copies.push_back(authorise(request));
  return base_->RoundTripAll(copies);
}

void BearerTransport::Begin(ctxhttp::Driver& driver, ctxhttp::Request request,
                            ctxhttp::Completion done) {
  request.header.Set("Authorization", authorization_);
  base_->Begin(driver, std::move(request), std::move(done));
}

void BearerTransport::Stream(ctxhttp::Driver& driver, ctxhttp::Request request, std::string body,
                             std::shared_ptr<ctxhttp::StreamHandler> handler,
                             ctxhttp::StreamOptions options) {
  request.header.Set("Authorization", authorization_);
  base_->Stream(driver, std::move(request), std::move(body), std::move(handler), options);
}

}  // namespace nimbrel
