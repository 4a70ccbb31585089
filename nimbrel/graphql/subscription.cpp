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

void Subscription::State::Open(milliseconds delay) {
  ctxhttp::Request r = request;
  if (!lastEventId.empty()) r.header.Set("Last-Event-ID", lastEventId);
  http->Stream(driver, std::move(r), body, shared_from_this(), {delay, options.idle});
}

bool Subscription::State::OnResponse(const ctxhttp::Response& head) {
  parser.reset();
  refusal.reset();
  failure = {};
  fatal = false;
  if (head.statusCode != 200 || !IsEventStream(head.header.Get("Content-Type"))) {
    refusal = head;  // its body says why, read before the end
    return true;
  }
  parser.emplace(
      options.maxEventBytes, [this](const ServerSentEvent& event) { return OnEvent(event); },
      lastEventId);
  answeredAt = Context::Clock::now();
  if (attempts > 0) {
    const SubscriptionStatus status{SubscriptionStatus::Kind::Reconnected, lastDrop, attempts,
                                    milliseconds(0)};
    attempts = 0;
    if (options.OnStatus) Call([&] { options.OnStatus(status); });
  }
  std::lock_guard lock(mutex);
  return !cancelled;
}

Error Subscription::State::OnEvent(const ServerSentEvent& event) {
  if (event.type == "complete") {
    completed = true;
    return {ErrorKind::Unknown, "complete"};  // stops the parser; `completed` tells why
  }
  if (event.type != "next") {
    return {ErrorKind::ResponseDecoding,
            "event stream: unexpected event \"" + std::string(event.type) + "\""};
  }
  Error decoded = DecodePayload(event.data, sink.fresh(), shape);
  if (decoded.kind() == ErrorKind::ResponseDecoding) return decoded;
  Call([&] { sink.deliver(decoded); });
  std::lock_guard lock(mutex);
  if (cancelled) return {ErrorKind::Canceled, "context canceled"};
  return {};
}

bool Subscription::State::OnData(std::string_view bytes) {
  if (refusal) {
    refusal->body.append(bytes.substr(0, kKeptBodyBytes - refusal->body.size()));
    return refusal->body.size() < kKeptBodyBytes;
  }
  if (!parser) return false;
  Error err = parser->Feed(bytes);
  if (!err) return true;
  if (!completed && err.kind() != ErrorKind::Canceled) {
    failure = std::move(err);
    fatal = true;
  }
  return false;
}

void Subscription::State::OnEnd(const Error& err) {
  if (refusal) {
    if (err) refusal->bodyError = err;
    failure = NotAStream(*refusal, shape);
    fatal = !IsTransient(refusal->statusCode);
    refusal.reset();
  }
  if (parser) {
    lastEventId = parser->lastEventId();
    if (parser->retry()) retry = parser->retry();
  }
  parser.reset();
  Error cause = failure ? failure : err;
  if (!cause && !completed) {
    cause = Error(ErrorKind::Transport, "event stream ended before complete");
  }
  std::unique_lock lock(mutex);
  if (cancelled) {
    lock.unlock();
    return Finish({ErrorKind::Canceled, "context canceled"});
  }
  if (completed) {
    lock.unlock();
    return Finish({});
  }
  // A request the transport refuses, or a driver that is gone, will not get better.
  const bool hopeless =
      err.kind() == ErrorKind::InvalidArgument || err.kind() == ErrorKind::Canceled;
  if (fatal || hopeless || request.ctx.Done()) {
    lock.unlock();
    return Finish(request.ctx.Done() ? request.ctx.Err() : cause);
  }
  // Only a stream that stayed up for a while starts the waits afresh, so that a server
  // that answers and drops at once meets waits that grow as a refusing one does.
  if (answeredAt && Context::Clock::now() - *answeredAt >= options.maxBackoff) drops = 0;
  answeredAt.reset();
  ++attempts;
  ++drops;
  lastDrop = cause;
  const milliseconds delay = internal::Backoff(options, retry, drops, random);
  lock.unlock();
  if (options.metrics) options.metrics->Reconnecting(request.url, operation, cause);
  Open(delay);  // a Cancel meanwhile has cancelled the context, which ends this stream
  const SubscriptionStatus status{SubscriptionStatus::Kind::Disconnected, cause, attempts, delay};
  if (options.OnStatus) Call([&] { options.OnStatus(status); });
}

void Subscription::State::Finish(Error err) {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    end = cancelled ? Error(ErrorKind::Canceled, "context canceled") : std::move(err);
  }
  changed.notify_all();
}

void Subscription::Cancel() {
  if (!state_) return;
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.ended) return;
  const bool first = !s.cancelled;
  s.cancelled = true;
  if (first && s.cancel) s.cancel();
  // On the thread that turns the driver, where every callback runs, the end cannot come
  // while this waits; `cancelled` already keeps every later callback away.
  if (s.driver.TurnsHere()) return;
  s.changed.wait(lock, [&] { return s.ended; });
}

Error Subscription::Wait() const {
  if (!state_) return {};
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->ended; });
  return state_->end;
}

bool Subscription::Done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

Subscription subscribe(const Client& client, ctxhttp::Driver& driver, const Context& ctx,
                       SubscriptionSink sink, SubscribeOptions options) {
  auto ended = [&](Error err) {
    auto state = std::make_shared<Subscription::State>(
        driver, client.httpClient, ctxhttp::Request{}, nullptr, std::string(), client.errorShape,
        std::move(sink), std::move(options));
    state->Finish(std::move(err));
    return Subscription(std::move(state));
  };
  std::string body;
  if (Error err = client.prepare(Client::subscriptionOperation, sink.fresh(), options.variables,
                                 options.operationName, body)) {
    return ended(std::move(err));
  }
  body.shrink_to_fit();  // held for the subscription's life, sent again on each reconnect
  std::string operation(operationNameOf(sink.fresh(), options.operationName));
  auto [own, cancel] = WithCancel(ctx);
  if (options.transport == SubscriptionTransport::WebSocket ||
      (options.transport == SubscriptionTransport::Auto &&
       (asciiEqualFold(std::string_view(client.url).substr(0, 5), "ws://") ||
        asciiEqualFold(std::string_view(client.url).substr(0, 6), "wss://")))) {
    auto state = std::make_shared<Subscription::State>(
        driver, client.httpClient, ctxhttp::Request{.url = client.url, .ctx = own},
        std::move(cancel), std::move(body), client.errorShape, std::move(sink), std::move(options));
    state->operation = std::move(operation);
    internal::SubscribeOverWebSocket(state);
    return Subscription(std::move(state));
  }
  Result<ctxhttp::Request> post = client.newRequest(own, Client::subscriptionOperation, "");
  if (post.error) return ended(std::move(post.error));
  post.value.header.Set("Accept", "text/event-stream");
  auto state = std::make_shared<Subscription::State>(
      driver, client.httpClient, std::move(post.value), std::move(cancel), std::move(body),
      client.errorShape, std::move(sink), std::move(options));
  state->operation = std::move(operation);
  state->Open(milliseconds(0));
  return Subscription(std::move(state));
}

Subscription subscribe(const Client& client, const Context& ctx, SubscriptionSink sink,
                       SubscribeOptions options) {
  return subscribe(client, ctxhttp::DefaultDriver(), ctx, std::move(sink), std::move(options));
}

}  // namespace nimbrel::graphql
