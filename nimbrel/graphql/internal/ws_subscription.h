// Subscriptions over graphql-transport-ws: one socket per endpoint, HTTP client and driver
// carries every subscription to it. Internal to graphql.
#pragma once

#include <memory>

#include "nimbrel/graphql/subscription.h"

namespace nimbrel::graphql::internal {

// Starts `state`'s subscription (its request names the endpoint and its context, its body
// is the subscribe payload) on the socket to its endpoint, opening one if none is open.
void SubscribeOverWebSocket(std::shared_ptr<Subscription::State> state);

}  // namespace nimbrel::graphql::internal
