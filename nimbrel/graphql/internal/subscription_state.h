// What a subscription's handle and its transport share, for the transports' files.
// Internal to graphql.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/stream.h"
#include "nimbrel/graphql/event_stream.h"
#include "nimbrel/graphql/subscription.h"

namespace nimbrel::graphql {

namespace internal {
// Draws the jitter of reconnection delays: a small engine, since every live subscription
// holds one.
using Jitter = std::minstd_rand;
}  // namespace internal

// Lives while the handle or an open stream holds it. The stream callbacks run on the
// driver's thread one at a time; what they share with the handle's thread is under `mutex`.
struct Subscription::State final : ctxhttp::StreamHandler,
                                   std::enable_shared_from_this<Subscription::State> {
  State(ctxhttp::Driver& d, std::shared_ptr<const ctxhttp::HttpClient> h, ctxhttp::Request r,
        std::function<void()> c, std::string b, ErrorShape s, SubscriptionSink k,
        SubscribeOptions o)
      : driver(d),
        http(std::move(h)),
        request(std::move(r)),
        cancel(std::move(c)),
        body(std::move(b)),
        shape(s),
        sink(std::move(k)),
        options(std::move(o)),
        random(std::random_device{}()) {}

  bool OnResponse(const ctxhttp::Response& head) override;
  bool OnData(std::string_view bytes) override;
  void OnEnd(const Error& err) override;

  // Opens the next stream after `delay`; never under `mutex`, since a driver that is gone
  // ends the stream at once.
  void Open(std::chrono::milliseconds delay);
  // Runs `callback` unless the subscription has ended or is being cancelled.
  template <class F>
  void Call(F&& callback);
  Error OnEvent(const ServerSentEvent& event);
  void Finish(Error err);

  ctxhttp::Driver& driver;
  const std::shared_ptr<const ctxhttp::HttpClient> http;
  const ctxhttp::Request request;      // its body is sent from `body`
  const std::function<void()> cancel;  // cancels the request's context, which ends the stream
  const std::string body;
  const ErrorShape shape;
  const SubscriptionSink sink;
  const SubscribeOptions options;
  std::string operation;  // the operation's name, for the metrics

  // The driver thread's own.
  std::optional<EventStreamParser> parser;  // the current stream's
  // An answer that is no event stream, its body read up to what an error keeps.
  std::optional<ctxhttp::Response> refusal;
  std::string lastEventId;
  std::optional<std::chrono::milliseconds> retry;
  Error failure;       // why the current stream must end, seen by a callback
  bool fatal = false;  // and whether that ends the subscription
  bool completed = false;
  int attempts = 0;  // since the last stream that answered
  int drops = 0;     // since the last stream that stayed up for maxBackoff
  std::optional<Context::Clock::time_point> answeredAt;  // the current stream's answer
  Error lastDrop;
  internal::Jitter random;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool cancelled = false;
  bool ended = false;
  Error end;
};

template <class F>
void Subscription::State::Call(F&& callback) {
  {
    std::lock_guard lock(mutex);
    if (cancelled || ended) return;
  }
  callback();
}

namespace internal {

// The wait before reconnecting after the `drops`th drop in a row: from `initialBackoff`
// (or the server's `retry`, when that is longer) doubling up to `maxBackoff`, drawn at
// random between half and all of that.
std::chrono::milliseconds Backoff(const SubscribeOptions& options,
                                  std::optional<std::chrono::milliseconds> retry, int drops,
                                  Jitter& random);

}  // namespace internal

}  // namespace nimbrel::graphql
