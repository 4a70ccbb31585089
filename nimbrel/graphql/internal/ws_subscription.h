// Subscriptions over graphql-transport-ws: one socket per endpoint, HTTP client and driver
// carries every subscription to it. Internal to graphql.
#pragma once

#include <memory>
#include <string>

#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/subscription.h"

namespace nimbrel::graphql::internal {

// Starts `state`'s subscription (its body is the subscribe payload) on the socket to `url`
// through `http`, opening one with `settings` if none is open.
void SubscribeOverWebSocket(std::shared_ptr<Subscription::State> state,
                            std::shared_ptr<const ctxhttp::HttpClient> http, std::string url,
                            SubscribeOptions settings);

}  // namespace nimbrel::graphql::internal
