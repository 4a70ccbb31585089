// What a subscription's handle and its transport share, for the transports' files.
// Internal to graphql.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "nimbrel/base/context.h"
#include "nimbrel/graphql/subscription.h"

namespace nimbrel::graphql {

namespace internal {
// Draws the jitter of reconnection delays: a small engine, since every live subscription
// holds one.
using Jitter = std::minstd_rand;
}  // namespace internal

// Lives while the handle or its transport holds it; only what every transport needs, since
// a socket carries thousands. The transport's callbacks run on the driver's thread one at a
// time; the handle's thread meets them through `cancelled` and, for the end, `mutex`.
struct Subscription::State final {
  State(ctxhttp::Driver& d, Context c, std::function<void()> cancelIt, std::string b, ErrorShape s,
        SubscriptionSink k, std::function<void(const SubscriptionStatus&)> onStatus,
        std::shared_ptr<Metrics> m)
      : driver(d),
        ctx(std::move(c)),
        cancel(std::move(cancelIt)),
        body(std::move(b)),
        shape(s),
        sink(std::move(k)),
        OnStatus(std::move(onStatus)),
        metrics(std::move(m)) {}

  // Runs `callback` unless the subscription has ended or is being cancelled. Callbacks and
  // the end come one at a time, on the driver's thread: a Cancel that waits for the end
  // therefore returns after any callback that began before it.
  template <class F>
  void Call(F&& callback) {
    if (cancelled.load(std::memory_order_acquire) || ended.load(std::memory_order_relaxed)) {
      return;
    }
    callback();
  }
  bool Cancelled() const { return cancelled.load(std::memory_order_acquire); }
  void Finish(Error err);

  ctxhttp::Driver& driver;
  const Context ctx;                   // the subscription's own
  const std::function<void()> cancel;  // cancels `ctx`, which ends the transport's part
  const std::string body;              // the request: document, variables, operation name
  const ErrorShape shape;
  const SubscriptionSink sink;
  const std::function<void(const SubscriptionStatus&)> OnStatus;
  const std::shared_ptr<Metrics> metrics;
  std::string operation;  // the operation's name, for the metrics

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::atomic<bool> cancelled{false};  // set under `mutex`
  std::atomic<bool> ended{false};      // set under `mutex`
  Error end;                           // under `mutex`
};

namespace internal {

// The wait before reconnecting after the `drops`th drop in a row: from `initialBackoff`
// (or the server's `retry`, when that is longer) doubling up to `maxBackoff`, drawn at
// random between half and all of that.
std::chrono::milliseconds Backoff(const SubscribeOptions& options,
                                  std::optional<std::chrono::milliseconds> retry, int drops,
                                  Jitter& random);

}  // namespace internal

}  // namespace nimbrel::graphql
