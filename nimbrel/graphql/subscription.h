// GraphQL subscriptions over server-sent events, one stream per subscription: the document
// is POSTed with "Accept: text/event-stream", each `next` event's payload fills a record of
// the subscription's type (as DecodePayload, payload.h, fills one), and `complete` ends it.
//
//   struct Ticks {
//     struct Tick { graphql::Int N; NIMBREL_RECORD(Tick, NIMBREL_FIELD(N)) } Tick;
//     NIMBREL_RECORD(Ticks, NIMBREL_FIELD(Tick, "ticks(count: $count)"))
//   };
//   auto client = graphql::NewClient(url, nullptr, graphql::ErrorShape::Standard);
//   graphql::Subscription sub = graphql::Subscribe<Ticks>(
//       client, ctx, [](Ticks& t, const nimbrel::Error& err) { use(t.Tick.N, err); },
//       {.variables = {{"count", graphql::Int(3)}},
//        .OnStatus = [](const graphql::SubscriptionStatus& s) { log(s.cause.message()); }});
//   nimbrel::Error end = sub.Wait();   // success once the server sent `complete`
//
// A subscription is a long-lived operation on a driver (nimbrel/ctxhttp/driver.h): the
// caller's, or ctxhttp::DefaultDriver() when none is named. Callbacks run on the thread that
// turns it, one at a time, never under a lock of the library's; they may cancel the
// subscription or start others. Destroying the driver ends its subscriptions (Canceled).
//
// Reconnection. When the connection drops before `complete` (a connection error, the body
// ending, a status of 5xx or 429, the idle bound), the subscription tells OnStatus
// (Disconnected, with the cause and the wait), waits, sends the subscription again and,
// once the new stream answers, tells OnStatus (Reconnected). The waits grow from
// `initialBackoff` (or the server's `retry` field, when that is longer) by doubling up to
// `maxBackoff`, each drawn at random between half and all of that, and start afresh only
// after a stream that stayed up for `maxBackoff`: a server that answers and drops at once
// sees them grow to the cap as one that refuses does. Only the context bounds the
// attempts: when it finishes, during a wait too, the subscription ends with its error.
// Every event of one stream is delivered once, in order; an event cut off by the drop is
// not delivered. What the server sent while the connection was down is the server's to
// send again: the new request carries "Last-Event-ID" with the last event ID any stream
// gave (an `id` field of an empty value clears it), and a server that keeps none starts
// afresh.
//
// The end. Every other failure ends the subscription: a status of 4xx or any other
// (HttpStatus), a response of 200 that is not an event stream or a malformed stream
// (ResponseDecoding), an event larger than `maxEventBytes` (Transport, code 63, as the body
// limit), an event whose payload does not fit the record (ResponseDecoding). Wait() and
// Done() tell the end; no callback runs after it.
//
// An answer that is no event stream is read up to kKeptBodyBytes, and its error (the end,
// or for a 5xx or 429 the cause that OnStatus hears) carries the response and the server's
// error list, through ResponseOf and ErrorListOf (errors.h). The end's text says that the
// server did not answer with an event stream, and, for a 406, a 200 in JSON (the
// subscription ran as a query) or another refusal in JSON without an error list, that the
// server may speak subscriptions over WebSocket only:
//   unexpected status: 406 Not Acceptable; the server did not answer with an event stream;
//   the server may speak subscriptions over WebSocket only (a ws:// or wss:// URL)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

class Metrics;

// What the status callback hears about the connection.
struct SubscriptionStatus {
  enum class Kind {
    Disconnected,  // the stream dropped before `complete`; another attempt follows `delay`
    Reconnected,   // a new stream answers after `attempt` attempts
  };
  Kind kind = Kind::Disconnected;
  Error cause;      // why the stream dropped (for Reconnected: the last drop recovered from)
  int attempt = 0;  // Disconnected: the number of the attempt to come, from 1
  std::chrono::milliseconds delay{0};  // Disconnected: the wait before that attempt
};

// How a subscription reaches its server.
enum class SubscriptionTransport {
  Auto,              // WebSocket for a ws:// or wss:// address, server-sent events otherwise
  ServerSentEvents,  // one event stream per subscription
  WebSocket,         // graphql-transport-ws; an http(s) address is upgraded as it stands
};

struct SubscribeOptions {
  Variables variables{};
  // Names the operation in place of the name its record declares (operationNameOf).
  std::string operationName{};
  // Hears of each drop and recovery; may be empty.
  std::function<void(const SubscriptionStatus&)> OnStatus{};
  std::chrono::milliseconds initialBackoff{100};
  std::chrono::milliseconds maxBackoff{std::chrono::seconds(10)};
  // A stream that sends nothing (not even a keep-alive) for this long is dropped, and the
  // subscription reconnects; 0 for no bound.
  std::chrono::milliseconds idle{0};
  // Bound on one event, its line ends included (over WebSocket: on one message).
  std::size_t maxEventBytes = std::size_t{16} << 20;

  SubscriptionTransport transport = SubscriptionTransport::Auto;
  // Over WebSocket, the settings of the socket that the first subscription to an endpoint
  // opens; later ones share that socket as it is.
  // The payload of connection_init, asked for on every connect and reconnect (a renewed
  // token goes into the next one); may be empty, for none.
  std::function<Variables()> connectionParams{};
  // A server that sends no connection_ack within this long is dropped and reconnected.
  std::chrono::milliseconds ackTimeout{std::chrono::seconds(10)};
  // A control ping after this long without a byte from the server; a server that sends
  // nothing within `pongTimeout` after it is dead, and the socket reconnects. 0: no pings.
  std::chrono::milliseconds pingInterval{std::chrono::seconds(15)};
  std::chrono::milliseconds pongTimeout{std::chrono::seconds(5)};

  // Counts each attempt to reconnect after a drop, with its cause, as OnStatus hears of it
  // (nimbrel.subscription.reconnects, metrics.h); null for none.
  std::shared_ptr<Metrics> metrics{};
};

// A running subscription. Destroying it cancels it.
class NIMBREL_EXPORT Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Cancel(); }

  // Ends the subscription (unless it has ended already: then nothing changes) and returns
  // once it has ended; no callback runs after that. Called on the thread that turns its
  // driver (from a callback of its own or of anything else on that driver), it returns at
  // once, no callback of it follows, and the end comes once that thread is free.
  void Cancel();
  // Waits for the end: success after `complete`, Canceled after Cancel, otherwise why.
  Error Wait() const;
  bool Done() const;

  struct State;

 private:
  explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend Subscription subscribe(const Client& client, ctxhttp::Driver& driver, const Context& ctx,
                                SubscriptionSink sink, SubscribeOptions options);
  std::shared_ptr<State> state_;
};

// The record side of a subscription, for subscribe: `fresh` empties the record and refers
// to it, `deliver` hands it over with the event's error.
struct SubscriptionSink {
  std::function<TypedValue()> fresh;
  std::function<void(const Error&)> deliver;
};

// Starts the subscription that `sink`'s record describes on `driver`, through `client`'s
// HTTP client and under `ctx` (which ends it once done). Failures to start (a transport that
// streams nothing, a variable without JSON form) are its end.
NIMBREL_EXPORT Subscription subscribe(const Client& client, ctxhttp::Driver& driver,
                                      const Context& ctx, SubscriptionSink sink,
                                      SubscribeOptions options = {});
// The same on ctxhttp::DefaultDriver().
NIMBREL_EXPORT Subscription subscribe(const Client& client, const Context& ctx,
                                      SubscriptionSink sink, SubscribeOptions options = {});

// Starts a subscription whose events fill records of type T: `onEvent` gets each one with
// the event's error (the server's error list, through ErrorListOf, when it sent one).
template <Described T>
Subscription Subscribe(const Client& client, ctxhttp::Driver& driver, const Context& ctx,
                       std::function<void(T&, const Error&)> onEvent,
                       SubscribeOptions options = {}) {
  auto record = std::make_shared<T>();
  SubscriptionSink sink{
      [record] {
        *record = T{};
        return ref(*record);
      },
      [record, callback = std::move(onEvent)](const Error& err) { callback(*record, err); }};
  return subscribe(client, driver, ctx, std::move(sink), std::move(options));
}
// The same on ctxhttp::DefaultDriver().
template <Described T>
Subscription Subscribe(const Client& client, const Context& ctx,
                       std::function<void(T&, const Error&)> onEvent,
                       SubscribeOptions options = {}) {
  return Subscribe<T>(client, ctxhttp::DefaultDriver(), ctx, std::move(onEvent),
                      std::move(options));
}

}  // namespace nimbrel::graphql
