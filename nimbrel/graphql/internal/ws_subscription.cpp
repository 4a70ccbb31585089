#include "nimbrel/graphql/internal/ws_subscription.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/websocket.h"
#include "nimbrel/graphql/internal/payload_next.h"
#include "nimbrel/graphql/internal/request_form.h"
#include "nimbrel/graphql/internal/subscription_state.h"
#include "nimbrel/graphql/metrics.h"
#include "nimbrel/graphql/payload.h"
#include "nimbrel/graphql/response.h"
#include "nimbrel/json/reader.h"

namespace nimbrel::graphql::internal {

namespace {

using std::chrono::milliseconds;
using Clock = Context::Clock;
using State = Subscription::State;

constexpr std::string_view kProtocol = "graphql-transport-ws";
// How long a socket stays open after its last subscription ended, for the next one.
constexpr milliseconds kLinger{1000};

// The members of one protocol message that matter: its type, id and payload's bytes.
struct Message {
  std::string type;
  std::string id;
  std::string_view payload;
};

// Reads `text` into `out`. Where the type and id come before the payload, `payload(reader)`
// may read the payload's value itself and return true; otherwise it is skipped and kept
// as bytes.
template <class F>
Error ParseMessage(std::string_view text, Message& out, F&& payload) {
  json::TokenReader reader(text);
  json::Token tok;
  if (!reader.next(tok)) return reader.error();
  if (tok.kind != json::TokenKind::Delim || tok.delim != '{') return Error("not a JSON object");
  for (;;) {
    if (!reader.next(tok)) return reader.error();
    if (tok.kind == json::TokenKind::Delim && tok.delim == '}') return {};
    if (tok.kind != json::TokenKind::String) return Error("not a JSON object");
    const std::string_view key = tok.text;  // valid until the next token
    if (key == "type" || key == "id") {
      std::string& field = key == "type" ? out.type : out.id;
      if (!reader.next(tok)) return reader.error();
      if (tok.kind != json::TokenKind::String) {
        return Error("\"" + std::string(&field == &out.type ? "type" : "id") +
                     "\" is not a string");
      }
      field = tok.text;
      continue;
    }
    if (key == "payload") {
      if (payload(reader)) {
        if (reader.error()) return reader.error();
        continue;
      }
      Result<std::string_view> value = reader.skipValue();
      if (value.error) return value.error;
      out.payload = value.value;
      continue;
    }
    Result<std::string_view> value = reader.skipValue();
    if (value.error) return value.error;
  }
}

// The number an id we gave stands for; 0 (never given) for any other text.
std::uint64_t IdOf(std::string_view id) {
  std::uint64_t n = 0;
  const char* end = id.data() + id.size();
  if (id.empty() || id.front() == '0' || std::from_chars(id.data(), end, n).ptr != end) return 0;
  return n;
}

Error EncodeParams(const Variables& params, std::string& out) {
  for (const auto& [name, value] : params) {
    if (value.isAbsent()) return Error("connection parameter \"" + name + "\" has no value");
  }
  return AppendVariables(out, params);
}

// Close codes after which the same connection would fail the same way.
bool IsFinalClose(long code) {
  switch (code) {
    case 4400:  // a message the server could not read
    case 4406:  // no subprotocol it speaks
    case 4409:  // an id it holds already
    case 1002:  // and ours, for frames that break the protocol
    case 1003:
    case 1007:
    case 1008:
    case 1009:
      return true;
    default:
      return false;
  }
}

class Socket;

using Key = std::tuple<const ctxhttp::Driver*, const ctxhttp::HttpClient*, std::string>;

struct Registry {
  std::mutex mutex;
  std::map<Key, std::weak_ptr<Socket>> sockets;
};

Registry& Sockets() {
  static auto* const registry = new Registry;  // used until the process ends
  return *registry;
}

// One socket and every subscription it carries, across its reconnections. On the driver's
// thread alone.
class Socket final : public ctxhttp::WebSocketHandler, public std::enable_shared_from_this<Socket> {
 public:
  Socket(Key key, ctxhttp::Driver& driver, std::shared_ptr<const ctxhttp::HttpClient> http,
         ErrorShape shape, SubscribeOptions settings)
      : key_(std::move(key)),
        driver_(driver),
        http_(std::move(http)),
        shape_(shape),
        settings_(std::move(settings)),
        random_(std::random_device{}()) {}

  // The socket to `url` through `http` on `state`'s driver; a new one takes `settings`.
  static std::shared_ptr<Socket> For(const State& state,
                                     std::shared_ptr<const ctxhttp::HttpClient> http,
                                     std::string url, SubscribeOptions& settings) {
    Key key{&state.driver, http.get(), std::move(url)};
    Registry& registry = Sockets();
    std::lock_guard lock(registry.mutex);
    std::weak_ptr<Socket>& slot = registry.sockets[key];
    std::shared_ptr<Socket> socket = slot.lock();
    if (!socket) {
      socket = std::make_shared<Socket>(key, state.driver, std::move(http), state.shape,
                                        std::move(settings));
      socket->keep_ = socket;
      slot = socket;
    }
    return socket;
  }

  void Attach(std::shared_ptr<State> state) {
    const std::uint64_t serial = ++serials_;
    Sub& sub = subs_[serial];
    sub.state = std::move(state);
    const Context& ctx = sub.state->ctx;
    auto drop = [self = weak_from_this(), serial] {
      if (std::shared_ptr<Socket> s = self.lock()) s->Drop(serial);
    };
    sub.watch = ctx.OnCancel([&driver = driver_, drop] { driver.Post(drop); });
    if (std::optional<Clock::time_point> due = ctx.Deadline()) driver_.PostAt(*due, ctx, drop);
    if (ctx.Done()) return Drop(serial);
    switch (phase_) {
      case Phase::Ready:
        return Send(serial, sub);
      case Phase::Down:
        return Connect();
      default:
        return;  // sent once the server acknowledges
    }
  }

  void OnOpen(ctxhttp::WebSocket& ws, const ctxhttp::Response& /*head*/) override {
    ws_ = &ws;
    phase_ = Phase::Acking;
    std::string init = R"({"type":"connection_init")";
    if (settings_.connectionParams) {
      init += R"(,"payload":)";
      if (Error err = EncodeParams(settings_.connectionParams(), init)) {
        return Abort(err.withKind(ErrorKind::RequestEncoding), 1000);
      }
    }
    init += '}';
    ws.Send(init);
    At(Clock::now() + settings_.ackTimeout, [](Socket& s) {
      if (s.phase_ != Phase::Acking) return;
      s.cause_ = {ErrorKind::DeadlineExceeded, "websocket: no connection_ack within " +
                                                   std::to_string(s.settings_.ackTimeout.count()) +
                                                   " ms"};
      s.ws_->Close(4408, "connection_ack timeout");
    });
  }

  void OnMessage(ctxhttp::WebSocket& /*ws*/, std::string_view text) override {
    if (phase_ != Phase::Acking && phase_ != Phase::Ready) return;
    // An event's payload is decoded as the message is read, into the record of the
    // subscription its id names; anything that reading refuses is read again the long
    // way, for the same outcome and text as that would give.
    Message msg;
    std::uint64_t serial = 0;
    Error decoded;
    bool refused = false;
    Error err = ParseMessage(text, msg, [&](json::TokenReader& reader) {
      if (phase_ != Phase::Ready || msg.type != "next") return false;
      auto it = byId_.find(IdOf(msg.id));
      if (it == byId_.end()) return false;
      serial = it->second;
      decoded = DecodePayloadNext(reader, text, subs_.at(serial).state->sink.fresh(), shape_);
      refused = decoded.kind() == ErrorKind::ResponseDecoding;
      return !refused;
    });
    if (refused) return LongWay(text);
    if (err) return Unreadable(err);
    if (serial != 0) {
      // A type or id given twice is the last one's.
      auto it = byId_.find(IdOf(msg.id));
      if (msg.type != "next" || it == byId_.end() || it->second != serial) return LongWay(text);
      return Deliver(serial, decoded);
    }
    Handle(msg);
  }

  void LongWay(std::string_view text) {
    Message msg;
    if (Error err = ParseMessage(text, msg, [](json::TokenReader& /*reader*/) { return false; })) {
      return Unreadable(err);
    }
    Handle(msg);
  }

  void Unreadable(const Error& err) {
    Abort({ErrorKind::ResponseDecoding, "websocket: unreadable message: " + err.message()}, 4400,
          true);
  }

  void Handle(const Message& msg) {
    if (phase_ == Phase::Ready &&
        (msg.type == "next" || msg.type == "error" || msg.type == "complete")) {
      auto it = byId_.find(IdOf(msg.id));
      if (it == byId_.end()) return;  // one that ended here meanwhile
      return Received(it->second, msg);
    }
    if (msg.type == "ping") return ws_->Send(R"({"type":"pong"})");
    if (msg.type == "pong") return;
    if (msg.type == "connection_ack" && phase_ == Phase::Acking) return Acknowledged();
    if (msg.type == "connection_error") {  // a refusal, by servers of the older protocol
      return Abort(
          {ErrorKind::Transport,
           "websocket: the server refused the connection: " + std::string(msg.payload), 4403},
          1000);
    }
    Abort({ErrorKind::ResponseDecoding, "websocket: unexpected message \"" + msg.type + "\""}, 4400,
          true);
  }

  void OnEnd(const Error& err) override {
    ws_ = nullptr;
    const Phase was = phase_;
    phase_ = Phase::Down;
    ++generation_;
    // A socket we closed for having no subscription is no drop, whatever the server said.
    Error cause = lingered_ ? Error() : cause_ ? cause_ : err;
    const bool final = final_;
    cause_ = {};
    final_ = false;
    lingered_ = false;
    if (subs_.empty()) return Unregister();
    if (!cause) {
      // We closed it for good, and subscriptions came meanwhile.
      return Connect();
    }
    const long code = cause.kind() == ErrorKind::Transport ? cause.code() : 0;
    const bool refused = code == 4401 || code == 4403 || (was == Phase::Acking && code == 1005);
    bool hopeless =
        final || IsFinalClose(code) || cause.kind() == ErrorKind::InvalidArgument ||
        cause.kind() == ErrorKind::Canceled || cause.kind() == ErrorKind::RequestEncoding ||
        (cause.kind() == ErrorKind::HttpStatus && cause.code() != 429 && cause.code() < 500);
    // A refusal renews the parameters once: they are asked for again on the next connect.
    if (refused) {
      hopeless = hopeless || renewed_;
      renewed_ = true;
    }
    if (hopeless) {
      while (!subs_.empty()) End(subs_.begin()->first, cause, false);
      return;
    }
    if (readyAt_ && Clock::now() - *readyAt_ >= settings_.maxBackoff) drops_ = 0;
    readyAt_.reset();
    ++drops_;
    const milliseconds delay =
        refused ? milliseconds(0) : Backoff(settings_, std::nullopt, drops_, random_);
    byId_.clear();
    At(Clock::now() + delay, [](Socket& s) {
      if (s.phase_ == Phase::Waiting) s.Connect();
    });
    phase_ = Phase::Waiting;
    Told told;
    for (auto& [serial, sub] : subs_) {
      sub.id = 0;
      ++sub.attempts;
      sub.lastDrop = cause;
      if (const auto& metrics = sub.state->metrics) {
        metrics->Reconnecting(std::get<2>(key_), sub.state->operation, cause);
      }
      told.emplace_back(sub.state, SubscriptionStatus{SubscriptionStatus::Kind::Disconnected, cause,
                                                      sub.attempts, delay});
    }
    Tell(told);
  }

 private:
  enum class Phase { Down, Connecting, Acking, Ready, Waiting, Closing };

  struct Sub {
    std::shared_ptr<State> state;
    std::uint64_t id = 0;  // on the current connection; 0 until sent
    CancelWatch watch;
    int attempts = 0;
    Error lastDrop;
  };

  using Told = std::vector<std::pair<std::shared_ptr<State>, SubscriptionStatus>>;

  // Each status callback may end its subscription, which goes through Drop later.
  static void Tell(const Told& told) {
    for (const auto& one : told) {
      State& state = *one.first;
      if (state.OnStatus) state.Call([&] { state.OnStatus(one.second); });
    }
  }

  // Runs `task` on the driver's thread at `when`, if the connection is still the same.
  template <class F>
  void At(Clock::time_point when, F task) {
    driver_.PostAt(when, Context::Background(),
                   [self = weak_from_this(), generation = generation_, task] {
                     std::shared_ptr<Socket> s = self.lock();
                     if (s && s->generation_ == generation) task(*s);
                   });
  }

  void Connect() {
    phase_ = Phase::Connecting;
    ++generation_;
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancelConnect_ = std::move(cancel);
    ctxhttp::Request request{.url = std::get<2>(key_), .ctx = ctx};
    http_->OpenWebSocket(driver_, std::move(request), shared_from_this(),
                         {.protocol = std::string(kProtocol),
                          .maxMessageBytes = settings_.maxEventBytes,
                          .pingInterval = settings_.pingInterval,
                          .pongTimeout = settings_.pongTimeout});
  }

  void Acknowledged() {
    phase_ = Phase::Ready;
    renewed_ = false;
    readyAt_ = Clock::now();
    Told told;
    for (auto& [serial, sub] : subs_) {
      Send(serial, sub);
      if (sub.attempts == 0) continue;
      told.emplace_back(sub.state, SubscriptionStatus{SubscriptionStatus::Kind::Reconnected,
                                                      sub.lastDrop, sub.attempts, milliseconds(0)});
      sub.attempts = 0;
    }
    Tell(told);
  }

  // Ids count up for the socket's whole life: a server that still holds an old one never
  // sees it again.
  void Send(std::uint64_t serial, Sub& sub) {
    sub.id = ++ids_;
    byId_[sub.id] = serial;
    std::string_view body = sub.state->body;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    std::string text = R"({"id":")" + std::to_string(sub.id) + R"(","type":"subscribe","payload":)";
    text += body;
    text += '}';
    ws_->Send(text);
  }

  void Received(std::uint64_t serial, const Message& msg) {
    if (msg.type == "complete") return End(serial, {}, false);
    if (msg.type == "error") {
      const std::string wrapped = R"({"errors":)" + std::string(msg.payload) + "}";
      response envelope;
      if (Error err = decodeResponse(wrapped, envelope, shape_)) {
        return End(serial, err.withKind(ErrorKind::ResponseDecoding), false);
      }
      Error err = asError(std::move(envelope.Errors));
      if (!err) err = Error(ErrorKind::GraphQL, "the server refused the subscription");
      return End(serial, err, false);
    }
    Deliver(serial, DecodePayload(msg.payload, subs_.at(serial).state->sink.fresh(), shape_));
  }

  // Hands the event decoded into the subscription's record over.
  void Deliver(std::uint64_t serial, const Error& decoded) {
    if (decoded.kind() == ErrorKind::ResponseDecoding) return End(serial, decoded, true);
    std::shared_ptr<State> state = subs_.at(serial).state;
    state->Call([&] { state->sink.deliver(decoded); });
  }

  // The subscription's context is done.
  void Drop(std::uint64_t serial) {
    auto it = subs_.find(serial);
    if (it == subs_.end()) return;
    const Context& ctx = it->second.state->ctx;
    if (!ctx.Done()) return;
    End(serial, ctx.Err(), true);
  }

  // Ends one subscription; `tell` sends the server its `complete`.
  void End(std::uint64_t serial, const Error& err, bool tell) {
    auto it = subs_.find(serial);
    if (it == subs_.end()) return;
    Sub sub = std::move(it->second);
    subs_.erase(it);
    if (sub.id != 0) {
      byId_.erase(sub.id);
      if (tell && phase_ == Phase::Ready) {
        ws_->Send(R"({"id":")" + std::to_string(sub.id) + R"(","type":"complete"})");
      }
    }
    sub.watch = CancelWatch();
    sub.state->Finish(err);
    if (subs_.empty()) Linger();
  }

  void Linger() {
    At(Clock::now() + kLinger, [](Socket& s) {
      if (!s.subs_.empty()) return;
      switch (s.phase_) {
        case Phase::Acking:
        case Phase::Ready:
          s.phase_ = Phase::Closing;
          s.lingered_ = true;
          s.ws_->Close(1000, "");
          return;
        case Phase::Connecting:
          s.lingered_ = true;
          s.cancelConnect_();
          return;
        case Phase::Waiting:
        case Phase::Down:
          s.phase_ = Phase::Down;
          s.Unregister();
          return;
        case Phase::Closing:
          return;
      }
    });
  }

  // Closes the socket with `code` for `why`, which OnEnd reports; `final` ends every
  // subscription instead of reconnecting.
  void Abort(Error why, int code, bool final = false) {
    cause_ = std::move(why);
    final_ = final;
    ws_->Close(code, "");
  }

  // The socket has no subscription and no connection left: a later subscription makes
  // another.
  void Unregister() {
    {
      Registry& registry = Sockets();
      std::lock_guard lock(registry.mutex);
      auto it = registry.sockets.find(key_);
      if (it != registry.sockets.end() && it->second.lock().get() == this) {
        registry.sockets.erase(it);
      }
    }
    if (keep_) driver_.Post([held = std::move(keep_)] {});  // goes once this call returns
  }

  const Key key_;
  ctxhttp::Driver& driver_;
  const std::shared_ptr<const ctxhttp::HttpClient> http_;
  const ErrorShape shape_;
  const SubscribeOptions settings_;

  Phase phase_ = Phase::Down;
  std::uint64_t generation_ = 0;      // of the connection; a timer of an older one does nothing
  ctxhttp::WebSocket* ws_ = nullptr;  // while open
  std::function<void()> cancelConnect_;
  std::map<std::uint64_t, Sub> subs_;  // in the order they came
  // The serials of those sent on the current connection, by their ids.
  std::unordered_map<std::uint64_t, std::uint64_t> byId_;
  std::uint64_t serials_ = 0;
  std::uint64_t ids_ = 0;
  Error cause_;            // why we closed the connection
  bool final_ = false;     // and whether that ends every subscription
  bool lingered_ = false;  // closed for having no subscription left
  bool renewed_ = false;
  int drops_ = 0;
  std::optional<Clock::time_point> readyAt_;
  Jitter random_;
  std::shared_ptr<Socket> keep_;  // itself, until Unregister
};

}  // namespace

void SubscribeOverWebSocket(std::shared_ptr<State> state,
                            std::shared_ptr<const ctxhttp::HttpClient> http, std::string url,
                            SubscribeOptions settings) {
  ctxhttp::Driver& driver = state->driver;
  driver.Post([state = std::move(state), http = std::move(http), url = std::move(url),
               settings = std::move(settings)]() mutable {
    std::shared_ptr<Socket> socket = Socket::For(*state, std::move(http), std::move(url), settings);
    socket->Attach(std::move(state));
  });
}

}  // namespace nimbrel::graphql::internal
