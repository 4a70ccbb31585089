// The libcurl transport. Each exchange runs on its caller's thread through that thread's
// lane: a multi handle with a connection cache and a DNS cache of its own and the easy
// handles that ran on it. A thread finds its lane without a lock and keeps it until it
// ends, so that no connection is ever used by two threads at once, each thread keeps its
// connections, and threads never wait for one another. TLS sessions are shared by all lanes
// under the share handle's lock. DNS answers are not: libcurl prunes the DNS cache after
// every transfer, which on a shared cache would take a lock common to all threads each time.
// Redirects are followed by the exchange rather than by libcurl, one transfer per hop, so
// that each hop's status, scheme and credentials are judged before it is sent. A child
// forked from the process makes lanes and a share of its own, and leaves the parent's open.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/decoding.h"
#include "nimbrel/ctxhttp/internal/driver_core.h"
#include "nimbrel/ctxhttp/internal/easy_options.h"
#include "nimbrel/ctxhttp/internal/exchange.h"
#include "nimbrel/ctxhttp/internal/fork.h"
#include "nimbrel/ctxhttp/internal/lane.h"
#include "nimbrel/ctxhttp/internal/request.h"
#include "nimbrel/ctxhttp/internal/share.h"
#include "nimbrel/ctxhttp/internal/websocket_run.h"
#include "nimbrel/ctxhttp/stream.h"
#include "nimbrel/ctxhttp/websocket.h"

namespace nimbrel::ctxhttp {

namespace internal {

CURLcode GlobalInit() {
  static const CURLcode result = [] {
    // OpenSSL frees its tables at exit unless its first initialisation says otherwise,
    // and a thread still in a TLS handshake then reads freed memory: exchanges may run
    // while the process exits. A program that initialised OpenSSL before keeps its choice.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT);
  }();
  return result;
}

}  // namespace internal

namespace {

using namespace internal;

constexpr std::size_t kMaxIdleEasies = 256;  // per lane

std::atomic<std::uint64_t> transportSerials{0};

// What a transport has made in one process: the share handle, the lanes and the idle easy
// handles of drivers. Every exchange holds it until it ends, so that a transport released
// meanwhile, on any thread, frees nothing the exchange still uses; the last holder closes
// the lanes and the handles, then the share.
struct State {
  // A state of this process whose last holder destroys it, unless that holder is a child
  // forked since: closing would close the parent's connections (a TLS close_notify on a
  // socket the parent still uses) and take locks another of its threads may have held at
  // the fork, so the child leaves the parent's state as it is.
  static std::shared_ptr<State> Make(TransportOptions options) {
    return {new State(std::move(options)), [](State* state) {
              if (state->generation == ForkGeneration()) delete state;
            }};
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const TransportOptions options;
  const CURLcode init = GlobalInit();
  const std::uint64_t serial = ++transportSerials;
  const std::uint64_t generation = ForkGeneration();
  Share share;            // declared first: the easy handles below must go before it
  EasyPool drivenEasies;  // for the exchanges started on drivers
  LaneTable table;        // the lanes of every thread that used the transport in this process

 private:
  explicit State(TransportOptions o) : options(std::move(o)) {}
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : state_(State::Make(std::move(options))) {}

  Result<Response> RoundTrip(const Request& request) override;
  std::vector<Result<Response>> RoundTripAll(std::span<const Request> requests) override;
  void Begin(Driver& driver, Request request, Completion done) override;
  void Stream(Driver& driver, Request request, std::string body,
              std::shared_ptr<StreamHandler> handler, StreamOptions options) override;
  void OpenWebSocket(Driver& driver, Request request, std::shared_ptr<WebSocketHandler> handler,
                     WebSocketOptions options) override;

 private:
  // The state of this process: the one made with the transport, or in a child forked since,
  // one made in the child, which never touches a connection or TLS session of its parent.
  std::shared_ptr<State> Current();

  const std::shared_ptr<State> state_;
  std::mutex forkedMutex_;
  std::shared_ptr<State> forked_;  // this process's when it is a child forked since
};

// The calling thread's lane, made at its first exchange; null when libcurl cannot provide
// one (`err` says why).
Lane* OwnLane(const std::shared_ptr<State>& state, Error& err) {
  if (Lane* lane = ThisThreadLanes().Find(state->serial)) return lane;
  if (state->init != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(state->init), state->init);
    return nullptr;
  }
  if (state->share.get() == nullptr) {
    err = Error(ErrorKind::Transport, "cannot set up libcurl's shared caches", CURLE_FAILED_INIT);
    return nullptr;
  }
  auto lane = std::make_unique<Lane>();
  lane->multi.reset(curl_multi_init());
  // libcurl's own bound of 100 streams on a connection would open another for a larger
  // batch; the server's bound (its SETTINGS_MAX_CONCURRENT_STREAMS) is the one that counts.
  if (!lane->multi ||
      curl_multi_setopt(lane->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                        state->options.maxConnectionsPerHost) != CURLM_OK ||
      curl_multi_setopt(lane->multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS,
                        static_cast<long>(std::numeric_limits<std::int32_t>::max())) != CURLM_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
    return nullptr;
  }
  Lane* own = lane.get();
  {
    std::lock_guard lock(state->table.mutex);
    state->table.lanes.push_back(std::move(lane));
  }
  ThisThreadLanes().Add(state->serial, std::shared_ptr<LaneTable>(state, &state->table), own);
  return own;
}

// A new easy handle set up for `state`'s transport; null when libcurl cannot make one.
std::unique_ptr<Easy> NewEasy(const State& state, Error& err) {
  if (state.init != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(state.init), state.init);
    return nullptr;
  }
  auto easy = std::make_unique<Easy>();
  easy->handle.reset(curl_easy_init());
  if (!easy->handle) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
    return nullptr;
  }
  CURL* h = easy->handle.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_SHARE, state.share.get());
  set(CURLOPT_ERRORBUFFER, easy->errorText.data());
  set(CURLOPT_HEADERFUNCTION, &Receiver::OnHeader);
  set(CURLOPT_WRITEFUNCTION, &Receiver::OnBody);
  set(CURLOPT_HEADERDATA, &easy->receiver);
  set(CURLOPT_WRITEDATA, &easy->receiver);
  set(CURLOPT_PRIVATE, static_cast<void*>(easy.get()));
  set(CURLOPT_PREREQFUNCTION, &Exchange::OnSend);
  set(CURLOPT_PREREQDATA, static_cast<void*>(easy.get()));
  set(CURLOPT_DEBUGFUNCTION, &SendAccount::OnDebug);
  set(CURLOPT_DEBUGDATA, static_cast<void*>(&easy->account));
  if (rc == CURLE_OK) rc = SetTransportOptions(h, state.options);
  // Decoded by the receiver, which checks each coded stream to its end.
  set(CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (rc != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(rc), rc);
    return nullptr;
  }
  return easy;
}

// An idle easy handle of `lane`, or a new one.
std::unique_ptr<Easy> TakeEasy(const State& state, Lane& lane, Error& err) {
  if (!lane.easies.empty()) {
    std::unique_ptr<Easy> easy = std::move(lane.easies.back());
    lane.easies.pop_back();
    return easy;
  }
  return NewEasy(state, err);
}

std::shared_ptr<State> CurlTransport::Current() {
  const std::uint64_t generation = ForkGeneration();
  if (state_->generation == generation) return state_;
  std::lock_guard lock(forkedMutex_);
  if (!forked_ || forked_->generation != generation) {
    forked_ = State::Make(state_->options);
  }
  return forked_;
}

// The exchanges below use their state alone, never the transport, which may be released
// while they run.
Result<Response> CurlTransport::RoundTrip(const Request& request) {
  const std::shared_ptr<State> state = Current();
  if (request.ctx.Done()) return {{}, request.ctx.Err()};
  if (std::string why = Refusal(request); !why.empty())
    return {{}, ForRequest(request, {ErrorKind::InvalidArgument, why})};
  Error err;
  Lane* lane = OwnLane(state, err);
  std::unique_ptr<Easy> easy = lane ? TakeEasy(*state, *lane, err) : nullptr;
  if (!easy) return {{}, ForRequest(request, err)};
  Result<Response> result;
  {
    Exchange exchange(request, state->options, *easy, result);
    if (exchange.Start()) {
      Exchange* one[] = {&exchange};
      Drive(*lane, one);
    }
  }
  if (!easy->worn) lane->easies.push_back(std::move(easy));
  return result;
}

std::vector<Result<Response>> CurlTransport::RoundTripAll(std::span<const Request> requests) {
  const std::shared_ptr<State> state = Current();
  std::vector<Result<Response>> results(requests.size());
  Error err;
  Lane* lane = OwnLane(state, err);
  std::vector<std::unique_ptr<Easy>> easies;
  std::vector<std::unique_ptr<Exchange>> exchanges(requests.size());
  std::vector<Exchange*> started;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& request = requests[i];
    if (request.ctx.Done()) {
      results[i].error = request.ctx.Err();
      continue;
    }
    if (std::string why = Refusal(request); !why.empty()) {
      results[i].error = ForRequest(request, {ErrorKind::InvalidArgument, why});
      continue;
    }
    std::unique_ptr<Easy> easy = lane ? TakeEasy(*state, *lane, err) : nullptr;
    if (!easy) {
      results[i].error = ForRequest(request, err);
      continue;
    }
    exchanges[i] = std::make_unique<Exchange>(request, state->options, *easy, results[i]);
    easies.push_back(std::move(easy));
    if (exchanges[i]->Start()) started.push_back(exchanges[i].get());
  }
  if (lane) {
    if (const auto n = static_cast<long>(started.size());
        n > lane->cachedConnections &&
        curl_multi_setopt(lane->multi.get(), CURLMOPT_MAXCONNECTS, n) == CURLM_OK) {
      lane->cachedConnections = n;
    }
    Drive(*lane, started);
  }
  exchanges.clear();
  if (lane) {
    for (auto& easy : easies) {
      if (!easy->worn && lane->easies.size() < kMaxIdleEasies) {
        lane->easies.push_back(std::move(easy));
      }
    }
  }
  return results;
}

// A new easy handle for a driver, which holds thousands of transfers at once.
std::unique_ptr<Easy> NewDrivenEasy(const State& state, Error& err) {
  std::unique_ptr<Easy> easy = NewEasy(state, err);
  if (!easy) return nullptr;
  // Each transfer has a receive buffer of its own from the moment it asks for a connection,
  // even while it waits for one, 16 KiB unless told; and over HTTP/2 an upload buffer for
  // the body, 64 KiB unless told. Smaller ones keep 10,000 transfers in a few hundred MB,
  // for a few more reads of a large answer.
  constexpr long kReceiveBuffer = 2L * 1024;
  constexpr long kUploadBuffer = 16L * 1024;  // the least libcurl takes
  CURL* h = easy->handle.get();
  if (curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer) != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
    return nullptr;
  }
  return easy;
}

void CurlTransport::Begin(Driver& driver, Request request, Completion done) {
  std::shared_ptr<State> state = Current();
  auto job = std::make_shared<Job>(std::move(request), std::move(done));
  const Request& r = job->request;
  Error err;
  if (std::string why = Refusal(r); !why.empty()) {
    job->result.error = ForRequest(r, {ErrorKind::InvalidArgument, why});
  } else if (state->share.get() == nullptr) {
    job->result.error = ForRequest(
        r, {ErrorKind::Transport, "cannot set up libcurl's shared caches", CURLE_FAILED_INIT});
  } else if (std::unique_ptr<Easy> easy = state->drivenEasies.Take();
             easy || (easy = NewDrivenEasy(*state, err))) {
    job->options = &state->options;
    job->pool = &state->drivenEasies;
    job->easy = std::move(easy);
    job->owner = std::move(state);
  } else {
    job->result.error = ForRequest(r, err);
  }
  internal::DriverAccess::Core(driver).Submit(std::move(job));
}

void CurlTransport::Stream(Driver& driver, Request request, std::string body,
                           std::shared_ptr<StreamHandler> handler, StreamOptions options) {
  auto job = std::make_shared<Job>(
      std::move(request), [handler](const Result<Response>& end) { handler->OnEnd(end.error); });
  job->stream = std::make_unique<StreamRun>(std::move(body), std::move(handler), options);
  job->request.body = job->stream->body;
  std::shared_ptr<State> state = Current();
  job->options = &state->options;
  job->owner = std::move(state);
  if (options.delay.count() > 0) job->notBefore = Context::Clock::now() + options.delay;
  internal::DriverAccess::Core(driver).Submit(std::move(job));
}

void CurlTransport::OpenWebSocket(Driver& driver, Request request,
                                  std::shared_ptr<WebSocketHandler> handler,
                                  WebSocketOptions options) {
  std::shared_ptr<State> state = Current();
  const TransportOptions& transport = state->options;
  DriverCore& core = internal::DriverAccess::Core(driver);
  auto job = std::make_shared<Job>(Request{}, nullptr);
  job->task = std::make_shared<WebSocketRun>(core, std::move(request), std::move(state), transport,
                                             std::move(handler), std::move(options));
  core.Submit(std::move(job));
}

}  // namespace

std::shared_ptr<Transport> NewTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace nimbrel::ctxhttp
