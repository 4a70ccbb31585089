// The libcurl transport. Each exchange runs on its caller's thread through that thread's
// lane: a multi handle with a connection cache and a DNS cache of its own and the easy
// handles that ran on it. A thread finds its lane without a lock and keeps it until it
// ends, so that no connection is ever used by two threads at once, each thread keeps its
// connections, and threads never wait for one another. TLS sessions are shared by all lanes
// under the share handle's lock. DNS answers are not: libcurl prunes the DNS cache after
// every transfer, which on a shared cache would take a lock common to all threads each time.
// Redirects are followed by the exchange rather than by libcurl, one transfer per hop, so
// that each hop's status, scheme and credentials are judged before it is sent.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/decoding.h"
#include "nimbrel/ctxhttp/internal/driver_core.h"
#include "nimbrel/ctxhttp/internal/easy_options.h"
#include "nimbrel/ctxhttp/internal/exchange.h"
#include "nimbrel/ctxhttp/internal/lane.h"
#include "nimbrel/ctxhttp/internal/request.h"
#include "nimbrel/ctxhttp/internal/share.h"
#include "nimbrel/ctxhttp/internal/stream_driver.h"

namespace nimbrel::ctxhttp {

namespace internal {

CURLcode GlobalInit() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

}  // namespace internal

namespace {

using namespace internal;

constexpr std::size_t kMaxIdleEasies = 256;  // per lane

std::atomic<std::uint64_t> transportSerials{0};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions options)
      : options_(std::move(options)), init_(GlobalInit()), serial_(++transportSerials) {}
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  ~CurlTransport() override {
    std::vector<std::unique_ptr<Lane>> lanes;  // closed here, before the share
    std::lock_guard lock(table_->mutex);
    table_->closed = true;
    lanes.swap(table_->lanes);
  }

  Result<Response> RoundTrip(const Request& request) override;
  std::vector<Result<Response>> RoundTripAll(std::span<const Request> requests) override;
  void Begin(Driver& driver, Request request, Completion done) override;
  std::shared_ptr<StreamDriver> Streams() override { return streams_; }

 private:
  // The calling thread's lane, made at its first exchange; null when libcurl cannot
  // provide one (`err` says why).
  Lane* OwnLane(Error& err);
  std::unique_ptr<Easy> TakeEasy(Lane& lane, Error& err);
  // A new easy handle set up for this transport; null when libcurl cannot make one.
  std::unique_ptr<Easy> NewEasy(Error& err);
  // The same for a driver, which holds thousands of transfers at once.
  std::unique_ptr<Easy> NewDrivenEasy(Error& err);

  const TransportOptions options_;
  const CURLcode init_;
  const std::uint64_t serial_;
  Share share_;            // declared before the lanes: easy handles must go before the share does
  EasyPool drivenEasies_;  // for the exchanges started on drivers
  std::shared_ptr<LaneTable> table_ = std::make_shared<LaneTable>();
  // Its thread starts with the first stream.
  std::shared_ptr<StreamDriver> streams_ = NewStreamDriver(options_);
};

Lane* CurlTransport::OwnLane(Error& err) {
  if (Lane* lane = ThisThreadLanes().Find(serial_)) return lane;
  if (init_ != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(init_), init_);
    return nullptr;
  }
  if (share_.get() == nullptr) {
    err = Error(ErrorKind::Transport, "cannot set up libcurl's shared caches", CURLE_FAILED_INIT);
    return nullptr;
  }
  auto lane = std::make_unique<Lane>();
  lane->multi.reset(curl_multi_init());
  if (!lane->multi || curl_multi_setopt(lane->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                                        options_.maxConnectionsPerHost) != CURLM_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
    return nullptr;
  }
  Lane* own = lane.get();
  {
    std::lock_guard lock(table_->mutex);
    table_->lanes.push_back(std::move(lane));
  }
  ThisThreadLanes().Add(serial_, table_, own);
  return own;
}

std::unique_ptr<Easy> CurlTransport::TakeEasy(Lane& lane, Error& err) {
  if (!lane.easies.empty()) {
    std::unique_ptr<Easy> easy = std::move(lane.easies.back());
    lane.easies.pop_back();
    return easy;
  }
  return NewEasy(err);
}

std::unique_ptr<Easy> CurlTransport::NewEasy(Error& err) {
  if (init_ != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(init_), init_);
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
  set(CURLOPT_SHARE, share_.get());
  set(CURLOPT_ERRORBUFFER, easy->errorText.data());
  set(CURLOPT_HEADERFUNCTION, &Receiver::OnHeader);
  set(CURLOPT_WRITEFUNCTION, &Receiver::OnBody);
  set(CURLOPT_HEADERDATA, &easy->receiver);
  set(CURLOPT_WRITEDATA, &easy->receiver);
  set(CURLOPT_PRIVATE, static_cast<void*>(easy.get()));
  if (rc == CURLE_OK) rc = SetTransportOptions(h, options_);
  // Decoded by the receiver, which checks each coded stream to its end.
  set(CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (rc != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(rc), rc);
    return nullptr;
  }
  return easy;
}

Result<Response> CurlTransport::RoundTrip(const Request& request) {
  if (request.ctx.Done()) return {{}, request.ctx.Err()};
  if (std::string why = Refusal(request); !why.empty())
    return {{}, ForRequest(request, {ErrorKind::InvalidArgument, why})};
  Error err;
  Lane* lane = OwnLane(err);
  std::unique_ptr<Easy> easy = lane ? TakeEasy(*lane, err) : nullptr;
  if (!easy) return {{}, ForRequest(request, err)};
  Result<Response> result;
  {
    Exchange exchange(request, options_, *easy, result);
    if (exchange.Start()) {
      Exchange* one[] = {&exchange};
      Drive(*lane, one);
    }
  }
  lane->easies.push_back(std::move(easy));
  return result;
}

std::vector<Result<Response>> CurlTransport::RoundTripAll(std::span<const Request> requests) {
  std::vector<Result<Response>> results(requests.size());
  Error err;
  Lane* lane = OwnLane(err);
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
    std::unique_ptr<Easy> easy = lane ? TakeEasy(*lane, err) : nullptr;
    if (!easy) {
      results[i].error = ForRequest(request, err);
      continue;
    }
    exchanges[i] = std::make_unique<Exchange>(request, options_, *easy, results[i]);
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
      if (lane->easies.size() < kMaxIdleEasies) lane->easies.push_back(std::move(easy));
    }
  }
  return results;
}

std::unique_ptr<Easy> CurlTransport::NewDrivenEasy(Error& err) {
  std::unique_ptr<Easy> easy = NewEasy(err);
  if (!easy) return nullptr;
  // Each transfer has a receive buffer of its own from the moment it asks for a connection,
  // even while it waits for one, 16 KiB unless told; and over HTTP/2 an upload buffer for
  // the body, 64 KiB unless told. Smaller ones keep 10,000 transfers in a few hundred MB,
  // for a few more reads of a large answer.
  constexpr long kReceiveBuffer = 2 * 1024;
  constexpr long kUploadBuffer = 16 * 1024;  // the least libcurl takes
  CURL* h = easy->handle.get();
  if (curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer) != CURLE_OK) {
    err = Error(ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY);
    return nullptr;
  }
  return easy;
}

void CurlTransport::Begin(Driver& driver, Request request, Completion done) {
  auto job = std::make_shared<Job>(std::move(request), std::move(done));
  const Request& r = job->request;
  Error err;
  if (std::string why = Refusal(r); !why.empty()) {
    job->result.error = ForRequest(r, {ErrorKind::InvalidArgument, why});
  } else if (share_.get() == nullptr) {
    job->result.error = ForRequest(
        r, {ErrorKind::Transport, "cannot set up libcurl's shared caches", CURLE_FAILED_INIT});
  } else if (std::unique_ptr<Easy> easy = drivenEasies_.Take();
             easy || (easy = NewDrivenEasy(err))) {
    job->owner = shared_from_this();
    job->options = &options_;
    job->pool = &drivenEasies_;
    job->easy = std::move(easy);
  } else {
    job->result.error = ForRequest(r, err);
  }
  driver.core().Submit(std::move(job));
}

}  // namespace

std::shared_ptr<Transport> NewTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace nimbrel::ctxhttp
