#include "nimbrel/graphql/subscription.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "nimbrel/base/ascii.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/stream.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/event_stream.h"
#include "nimbrel/graphql/internal/subscription_state.h"
#include "nimbrel/graphql/internal/ws_subscription.h"
#include "nimbrel/graphql/metrics.h"
#include "nimbrel/graphql/payload.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/response.h"
#include "nimbrel/json/terminal.h"

namespace nimbrel::graphql {

namespace {

using std::chrono::milliseconds;

// Statuses worth another attempt: the server is there but cannot serve the stream now.
bool IsTransient(int status) { return status == 429 || status >= 500; }

bool IsEventStream(const std::string* type) {
  return type != nullptr &&
         asciiEqualFold(std::string_view(*type).substr(0, 17), "text/event-stream");
}

// application/json, or any application/...+json.
bool IsJson(const std::string* type) {
  if (type == nullptr) return false;
  std::string_view media = std::string_view(*type).substr(0, type->find(';'));
  while (media.ends_with(' ')) media.remove_suffix(1);
  return asciiEqualFold(media.substr(0, 12), "application/") &&
         (asciiEqualFold(media.substr(12), "json") ||
          (media.size() >= 17 && asciiEqualFold(media.substr(media.size() - 5), "+json")));
}

// Why an answer that is no event stream ends the subscription, carrying the answer and the
// error list its body held. A server that refuses the event stream as not acceptable, or
// answers with JSON as to a query, is most likely one that serves subscriptions only over
// WebSocket; the text says so, unless the server's own list says what was wrong.
Error NotAStream(const ctxhttp::Response& answer, ErrorShape shape) {
  errors list;
  if (shape == ErrorShape::Standard) {
    response envelope;
    if (!decodeResponse(answer.body, envelope, shape)) list = std::move(envelope.Errors);
  }
  Error status = asStatusError(answer, list);
  if (IsTransient(answer.statusCode)) return status;
  const std::string* type = answer.header.Get("Content-Type");
  const bool json = IsJson(type);
  std::string message = answer.statusCode != 200
                            ? status.message()
                            : "unexpected content type: " + (type != nullptr ? *type : "none");
  if (answer.statusCode == 200 && !list.empty()) {
    message += ": " + json::shownText(list.front().Message.Message);
  }
  message += "; the server did not answer with an event stream";
  if (answer.statusCode == 406 || (json && (answer.statusCode == 200 || list.empty()))) {
    message += "; the server may speak subscriptions over WebSocket only (a ws:// or wss:// URL)";
  }
  return WithResponse(
      answer.statusCode != 200 ? ErrorKind::HttpStatus : ErrorKind::ResponseDecoding,
      std::move(message), answer, std::move(list));
}

}  // namespace

namespace internal {

milliseconds Backoff(const SubscribeOptions& options, std::optional<milliseconds> retry, int drops,
                     Jitter& random) {
  // The server may ask for longer waits, never for shorter ones: `retry: 0` from a server
  // that drops each stream at once would be a storm of connections.
  const milliseconds cap = std::max(options.maxBackoff, milliseconds(1));
  milliseconds ceiling =
      std::clamp(std::max(retry.value_or(options.initialBackoff), options.initialBackoff),
                 milliseconds(1), cap);
  for (int i = 1; i < drops && ceiling < cap; ++i) ceiling = ceiling > cap / 2 ? cap : ceiling * 2;
  std::uniform_int_distribution<std::int64_t> half(ceiling.count() / 2, ceiling.count());
  return milliseconds(half(random));
}

}  // namespace internal

namespace {

// The server-sent-event side of one subscription: one stream at a time, each opened anew
// after a drop. The open stream, or the wait before the next, holds it.
class EventStream final : public ctxhttp::StreamHandler,
                          public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(std::shared_ptr<Subscription::State> state,
              std::shared_ptr<const ctxhttp::HttpClient> http, ctxhttp::Request request,
              SubscribeOptions options)
      : state_(std::move(state)),
        http_(std::move(http)),
        request_(std::move(request)),
        options_(std::move(options)),
        random_(std::random_device{}()) {}

  // Opens the next stream after `delay`; never under a lock, since a driver that is gone
  // ends the stream at once.
  void Open(milliseconds delay);

  bool OnResponse(const ctxhttp::Response& head) override;
  bool OnData(std::string_view bytes) override;
  void OnEnd(const Error& err) override;

 private:
  Error OnEvent(const ServerSentEvent& event);

  const std::shared_ptr<Subscription::State> state_;
  const std::shared_ptr<const ctxhttp::HttpClient> http_;
  const ctxhttp::Request request_;  // its body is sent from the state's
  const SubscribeOptions options_;  // the bounds and waits

  std::optional<EventStreamParser> parser_;  // the current stream's
  // An answer that is no event stream, its body read up to what an error keeps.
  std::optional<ctxhttp::Response> refusal_;
  std::string lastEventId_;
  std::optional<milliseconds> retry_;
  Error failure_;       // why the current stream must end, seen by a callback
  bool fatal_ = false;  // and whether that ends the subscription
  bool completed_ = false;
  int attempts_ = 0;  // since the last stream that answered
  int drops_ = 0;     // since the last stream that stayed up for maxBackoff
  std::optional<Context::Clock::time_point> answeredAt_;  // the current stream's answer
  Error lastDrop_;
  internal::Jitter random_;
};

void EventStream::Open(milliseconds delay) {
  ctxhttp::Request r = request_;
  if (!lastEventId_.empty()) r.header.Set("Last-Event-ID", lastEventId_);
  http_->Stream(state_->driver, std::move(r), state_->body, shared_from_this(),
                {delay, options_.idle});
}

bool EventStream::OnResponse(const ctxhttp::Response& head) {
  parser_.reset();
  refusal_.reset();
  failure_ = {};
  fatal_ = false;
  if (head.statusCode != 200 || !IsEventStream(head.header.Get("Content-Type"))) {
    refusal_ = head;  // its body says why, read before the end
    return true;
  }
  parser_.emplace(
      options_.maxEventBytes, [this](const ServerSentEvent& event) { return OnEvent(event); },
      lastEventId_);
  answeredAt_ = Context::Clock::now();
  Subscription::State& s = *state_;
  if (attempts_ > 0) {
    const SubscriptionStatus status{SubscriptionStatus::Kind::Reconnected, lastDrop_, attempts_,
                                    milliseconds(0)};
    attempts_ = 0;
    if (s.OnStatus) s.Call([&] { s.OnStatus(status); });
  }
  return !s.Cancelled();
}

Error EventStream::OnEvent(const ServerSentEvent& event) {
  if (event.type == "complete") {
    completed_ = true;
    return {ErrorKind::Unknown, "complete"};  // stops the parser; `completed_` tells why
  }
  if (event.type != "next") {
    return {ErrorKind::ResponseDecoding,
            "event stream: unexpected event \"" + std::string(event.type) + "\""};
  }
  Subscription::State& s = *state_;
  Error decoded = DecodePayload(event.data, s.sink.fresh(), s.shape);
  if (decoded.kind() == ErrorKind::ResponseDecoding) return decoded;
  s.Call([&] { s.sink.deliver(decoded); });
  if (s.Cancelled()) return {ErrorKind::Canceled, "context canceled"};
  return {};
}

bool EventStream::OnData(std::string_view bytes) {
  if (refusal_) {
    refusal_->body.append(bytes.substr(0, kKeptBodyBytes - refusal_->body.size()));
    return refusal_->body.size() < kKeptBodyBytes;
  }
  if (!parser_) return false;
  Error err = parser_->Feed(bytes);
  if (!err) return true;
  if (!completed_ && err.kind() != ErrorKind::Canceled) {
    failure_ = std::move(err);
    fatal_ = true;
  }
  return false;
}

void EventStream::OnEnd(const Error& err) {
  Subscription::State& s = *state_;
  if (refusal_) {
    if (err) refusal_->bodyError = err;
    failure_ = NotAStream(*refusal_, s.shape);
    fatal_ = !IsTransient(refusal_->statusCode);
    refusal_.reset();
  }
  if (parser_) {
    lastEventId_ = parser_->lastEventId();
    if (parser_->retry()) retry_ = parser_->retry();
  }
  parser_.reset();
  Error cause = failure_ ? failure_ : err;
  if (!cause && !completed_) {
    cause = Error(ErrorKind::Transport, "event stream ended before complete");
  }
  if (s.Cancelled()) return s.Finish({ErrorKind::Canceled, "context canceled"});
  if (completed_) return s.Finish({});
  // A request the transport refuses, or a driver that is gone, will not get better.
  const bool hopeless =
      err.kind() == ErrorKind::InvalidArgument || err.kind() == ErrorKind::Canceled;
  if (fatal_ || hopeless || request_.ctx.Done()) {
    return s.Finish(request_.ctx.Done() ? request_.ctx.Err() : cause);
  }
  // Only a stream that stayed up for a while starts the waits afresh, so that a server
  // that answers and drops at once meets waits that grow as a refusing one does.
  if (answeredAt_ && Context::Clock::now() - *answeredAt_ >= options_.maxBackoff) drops_ = 0;
  answeredAt_.reset();
  ++attempts_;
  ++drops_;
  lastDrop_ = cause;
  const milliseconds delay = internal::Backoff(options_, retry_, drops_, random_);
  if (s.metrics) s.metrics->Reconnecting(request_.url, s.operation, cause);
  Open(delay);  // a Cancel meanwhile has cancelled the context, which ends this stream
  const SubscriptionStatus status{SubscriptionStatus::Kind::Disconnected, cause, attempts_, delay};
  if (s.OnStatus) s.Call([&] { s.OnStatus(status); });
}

}  // namespace

void Subscription::State::Finish(Error err) {
  {
    std::lock_guard lock(mutex);
    if (ended.load(std::memory_order_relaxed)) return;
    end = cancelled.load(std::memory_order_relaxed) ? Error(ErrorKind::Canceled, "context canceled")
                                                    : std::move(err);
    ended.store(true, std::memory_order_release);
  }
  changed.notify_all();
}

void Subscription::Cancel() {
  if (!state_) return;
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.ended.load(std::memory_order_relaxed)) return;
  const bool first = !s.cancelled.exchange(true, std::memory_order_acq_rel);
  if (first && s.cancel) s.cancel();
  // On the thread that turns the driver, where every callback runs, the end cannot come
  // while this waits; `cancelled` already keeps every later callback away.
  if (s.driver.TurnsHere()) return;
  s.changed.wait(lock, [&] { return s.ended.load(std::memory_order_relaxed); });
}

Error Subscription::Wait() const {
  if (!state_) return {};
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->ended.load(std::memory_order_relaxed); });
  return state_->end;
}

bool Subscription::Done() const { return !state_ || state_->ended.load(std::memory_order_acquire); }

Subscription subscribe(const Client& client, ctxhttp::Driver& driver, const Context& ctx,
                       SubscriptionSink sink, SubscribeOptions options) {
  // The options that every transport keeps leave the rest, which only the transport's own
  // part (or, over WebSocket, the socket) needs.
  auto state = [&](Context own, std::function<void()> cancel, std::string body) {
    return std::make_shared<Subscription::State>(
        driver, std::move(own), std::move(cancel), std::move(body), client.errorShape,
        std::move(sink), std::exchange(options.OnStatus, {}), std::exchange(options.metrics, {}));
  };
  auto ended = [&](Error err) {
    std::shared_ptr<Subscription::State> s = state(ctx, nullptr, std::string());
    s->Finish(std::move(err));
    return Subscription(std::move(s));
  };
  std::string body;
  if (Error err = client.prepare(Client::subscriptionOperation, sink.fresh(), options.variables,
                                 options.operationName, body)) {
    return ended(std::move(err));
  }
  body.shrink_to_fit();  // held for the subscription's life, sent again on each reconnect
  std::string operation(operationNameOf(sink.fresh(), options.operationName));
  options.variables = {};  // in the body now
  options.operationName = {};
  auto [own, cancel] = WithCancel(ctx);
  if (options.transport == SubscriptionTransport::WebSocket ||
      (options.transport == SubscriptionTransport::Auto &&
       (asciiEqualFold(std::string_view(client.url).substr(0, 5), "ws://") ||
        asciiEqualFold(std::string_view(client.url).substr(0, 6), "wss://")))) {
    std::shared_ptr<Subscription::State> s = state(own, std::move(cancel), std::move(body));
    s->operation = std::move(operation);
    internal::SubscribeOverWebSocket(s, client.httpClient, client.url, std::move(options));
    return Subscription(std::move(s));
  }
  Result<ctxhttp::Request> post = client.newRequest(own, Client::subscriptionOperation, "");
  if (post.error) return ended(std::move(post.error));
  post.value.header.Set("Accept", "text/event-stream");
  std::shared_ptr<Subscription::State> s = state(own, std::move(cancel), std::move(body));
  s->operation = std::move(operation);
  std::make_shared<EventStream>(s, client.httpClient, std::move(post.value), std::move(options))
      ->Open(milliseconds(0));
  return Subscription(std::move(s));
}

Subscription subscribe(const Client& client, const Context& ctx, SubscriptionSink sink,
                       SubscribeOptions options) {
  return subscribe(client, ctxhttp::DefaultDriver(), ctx, std::move(sink), std::move(options));
}

}  // namespace nimbrel::graphql
