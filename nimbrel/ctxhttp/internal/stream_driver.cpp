// One thread and one multi handle for every stream of a transport. Open and Close only
// queue their request and wake the thread, so they may be called from anywhere, a
// handler's callbacks included. The thread's state lives in a core that the thread holds
// too: a driver dropped on its own thread (by a handler letting go of the last reference)
// leaves the thread to finish by itself.
#include "nimbrel/ctxhttp/internal/stream_driver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/easy_options.h"
#include "nimbrel/ctxhttp/internal/origin.h"
#include "nimbrel/ctxhttp/internal/receiver.h"
#include "nimbrel/ctxhttp/internal/request.h"
#include "nimbrel/ctxhttp/internal/status.h"

namespace nimbrel::ctxhttp::internal {

namespace {

using Clock = Context::Clock;
using std::chrono::milliseconds;

// How long one wait lasts before the contexts are looked at again; with no stream at all
// the thread sleeps until woken.
constexpr milliseconds kPollInterval{10};
// Even then a wait lasts no longer than this; a wake-up only cuts it short.
constexpr milliseconds kIdleWait{1000};

// One stream from Open to its end. Its request views its body and libcurl holds raw pointers into
// it, so it stays behind a unique_ptr and keeps its address while the vectors that hold it grow or
// shrink.
struct Stream {
  std::uint64_t id = 0;
  Request request;
  std::string body;  // request.body views it
  std::shared_ptr<StreamHandler> handler;
  StreamOptions options;
  Clock::time_point startAt;
  Clock::time_point lastByte;
  EasyHandle easy;  // set once started
  Slist headers;    // declared after the handle: the handle goes first
  std::array<char, CURL_ERROR_SIZE> errorText{};
  Receiver receiver;
  Response head;
  bool headSent = false;
  bool stopped = false;  // a callback asked to end: the end is no failure
  bool ended = false;
};

// The driver and its thread each hold a reference. Callers touch only the guarded fields and the
// wake-up; `streams` belongs to Run and needs no lock.
struct Core {
  explicit Core(TransportOptions o) : options(std::move(o)), multi(curl_multi_init()) {}

  // Wakes the thread out of its wait; safe from any thread.
  void Wake() const {
    if (multi) curl_multi_wakeup(multi.get());
  }
  void Run();

  const TransportOptions options;
  const MultiHandle multi;

  std::mutex mutex;  // guards the three below
  std::vector<std::unique_ptr<Stream>> opened;
  std::vector<std::uint64_t> closed;
  bool stopping = false;

  std::vector<std::unique_ptr<Stream>> streams;  // the thread's own

 private:
  void Start(Stream& s);
  void End(Stream& s, const Error& err);
  static bool SendHead(Stream& s);
  static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user);
};

bool Core::SendHead(Stream& s) {
  s.headSent = true;
  s.head.statusCode = s.receiver.code();
  s.head.status = StatusText(s.head.statusCode, s.receiver.reason());
  if (!s.handler->OnResponse(s.head)) s.stopped = true;
  return !s.stopped;
}

// Returning less than `n` makes libcurl abort the transfer with a write error; `stopped` tells Run
// that the handler asked for it.
std::size_t Core::OnData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<Stream*>(user);
  const std::size_t n = size * count;
  s.lastByte = Clock::now();
  // Head and first bytes can arrive within one curl_multi_perform, before Run looks at the head
  // itself, so it is sent here first.
  if (!s.headSent && !SendHead(s)) return 0;
  if (!s.handler->OnData({data, n})) {
    s.stopped = true;
    return 0;
  }
  return n;
}

// Every OnEnd is called from here, and `ended` keeps it to one call. The stream stays in the list,
// marked, until Run erases it, so loops over the list may call this.
void Core::End(Stream& s, const Error& err) {
  if (s.ended) return;
  s.ended = true;
  // Out of the multi handle before OnEnd, so that no data callback can follow it.
  if (s.easy) curl_multi_remove_handle(multi.get(), s.easy.get());
  std::shared_ptr<StreamHandler> handler = std::move(s.handler);
  handler->OnEnd(err);
}

void Core::Start(Stream& s) {
  if (std::string why = Refusal(s.request); !why.empty()) {
    return End(s, ForRequest(s.request, {ErrorKind::InvalidArgument, why}));
  }
  s.easy.reset(curl_easy_init());
  const bool hasBody = s.request.method != "GET" || !s.body.empty();
  s.headers = BuildHeaderList(s.request.header, hasBody);
  if (!s.easy || !s.headers) {
    const Error oom(ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY),
                    CURLE_OUT_OF_MEMORY);
    return End(s, ForRequest(s.request, oom));
  }
  CURL* h = s.easy.get();
  CURLcode rc = SetTransportOptions(h, options);
  if (rc == CURLE_OK) rc = SetProxyFor(h, options, IsHttps(s.request.url));
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, s.errorText.data());
  set(CURLOPT_HEADERFUNCTION, &Receiver::OnHeader);
  set(CURLOPT_HEADERDATA, &s.receiver);
  set(CURLOPT_WRITEFUNCTION, &Core::OnData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&s));
  set(CURLOPT_PRIVATE, static_cast<void*>(&s));
  set(CURLOPT_URL, s.request.url.c_str());
  set(CURLOPT_HTTPHEADER, s.headers.get());
  // libcurl does not copy POSTFIELDS, so the bytes must stay in the stream. The option also makes
  // the request a POST, hence the override for other methods, such as PUT.
  if (hasBody) {
    set(CURLOPT_POSTFIELDS, s.body.c_str());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body.size()));
    if (s.request.method != "POST") set(CURLOPT_CUSTOMREQUEST, s.request.method.c_str());
  }
  if (rc != CURLE_OK)
    return End(s, ForRequest(s.request, {ErrorKind::Transport, curl_easy_strerror(rc), rc}));
  s.receiver.Start(s.head, options.maxResponseBytes, true);
  // The idle bound counts from here, so the opening delay does not use it up.
  s.lastByte = Clock::now();
  if (const CURLMcode mc = curl_multi_add_handle(multi.get(), h); mc != CURLM_OK) {
    // The handle never joined the multi handle; it is dropped now so that End does not try to
    // remove it.
    s.easy.reset();
    End(s, ForRequest(s.request, {ErrorKind::Transport, curl_multi_strerror(mc)}));
  }
}

// Each turn takes the queued requests, ends and starts streams, lets libcurl move data, reports
// finished transfers, checks contexts and idle bounds, then waits. Handlers are called from this
// thread with the mutex released, so they may call Open and Close.
void Core::Run() {
  for (;;) {
    std::vector<std::uint64_t> closing;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      // Both queues are taken under one lock and opened streams join the list first, so a Close
      // right after its Open finds the stream.
      for (auto& s : opened) streams.push_back(std::move(s));
      opened.clear();
      closing.swap(closed);
      stop = stopping;
    }
    if (stop || !multi) {
      const Error err = stop ? Error(ErrorKind::Canceled, "stream driver closed")
                             : Error(ErrorKind::Transport, "cannot set up a libcurl multi handle");
      for (auto& s : streams) End(*s, err);
      streams.clear();
      if (stop) return;
    }
    for (std::uint64_t id : closing) {
      for (auto& s : streams) {
        if (s->id == id) End(*s, {ErrorKind::Canceled, "stream closed"});
      }
    }

    Clock::time_point now = Clock::now();
    for (auto& s : streams) {
      if (s->ended || s->easy) continue;
      if (s->request.ctx.Done()) {
        End(*s, s->request.ctx.Err());
      } else if (s->startAt <= now) {
        Start(*s);
      }
    }

    int active = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &active);
    int queued = 0;
    while (CURLMsg* msg = mc == CURLM_OK ? curl_multi_info_read(multi.get(), &queued) : nullptr) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* user = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &user);
      Stream& s = *static_cast<Stream*>(user);
      // Copied before End, as the message does not outlive the handle's removal.
      const CURLcode code = msg->data.result;
      Error err;
      // A handler's stop shows up in `code` as a write error, so it is asked first; the receiver's
      // own fault also goes before libcurl's code.
      if (s.stopped) {
        err = {};
      } else if (s.receiver.fault()) {
        err = ForRequest(s.request, s.receiver.fault());
      } else if (code != CURLE_OK) {
        err = ForRequest(s.request, TransferError(code, s.errorText.data()));
      } else if (!s.receiver.headersComplete()) {
        err = ForRequest(s.request, {ErrorKind::Transport,
                                     "connection closed before the end of the response header",
                                     CURLE_GOT_NOTHING});
      } else if (!s.headSent) {
        SendHead(s);  // an answer without a body
      }
      End(s, err);
    }

    now = Clock::now();
    std::optional<Clock::time_point> wake;
    auto soonest = [&](Clock::time_point t) {
      if (!wake || t < *wake) wake = t;
    };
    for (auto& s : streams) {
      if (s->ended) continue;
      // A server may send its header and then nothing for long; the head goes out here without
      // waiting for a body byte.
      if (s->easy && !s->headSent && s->receiver.headersComplete() && !SendHead(*s)) {
        End(*s, {});
      } else if (s->request.ctx.Done()) {
        End(*s, s->request.ctx.Err());
      } else if (s->easy && s->options.idle.count() > 0 && now - s->lastByte >= s->options.idle) {
        // With a bound of 2000 ms and the last byte at 5.0 s, the stream ends at the first look
        // from 7.0 s on.
        End(*s, ForRequest(s->request,
                           {ErrorKind::DeadlineExceeded,
                            "stream idle for " + std::to_string(s->options.idle.count()) + " ms"}));
      } else {
        soonest(now + kPollInterval);  // the context is looked at again then
        // A delay that ends 4 ms from now shortens the wait from 10 ms to 4.
        if (!s->easy) soonest(s->startAt);
      }
    }
    // Only now, with no loop over the list running, are ended streams and their handles destroyed.
    std::erase_if(streams, [](const auto& s) { return s->ended; });
    if (mc != CURLM_OK) {
      const Error broken(ErrorKind::Transport, curl_multi_strerror(mc));
      for (auto& s : streams) End(*s, broken);
      streams.clear();
    }

    auto wait = kIdleWait;
    if (wake) {
      // Rounded up: 0.4 ms left becomes 1 ms, where 0 would turn the loop without sleeping; a time
      // already past gives 0.
      wait = std::clamp(std::chrono::ceil<milliseconds>(*wake - Clock::now()), milliseconds(0),
                        kIdleWait);
    }
    // Returns early on socket activity or a wake-up; a wake-up sent before the call is kept and
    // ends it at once.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

class CurlStreamDriver final : public StreamDriver {
 public:
  explicit CurlStreamDriver(const TransportOptions& options)
      : core_(std::make_shared<Core>(options)) {}
  CurlStreamDriver(const CurlStreamDriver&) = delete;
  CurlStreamDriver& operator=(const CurlStreamDriver&) = delete;
  // Joining waits until each open stream has had its OnEnd, unless a handler runs this on the
  // driver's own thread, where a join would wait for itself.
  ~CurlStreamDriver() override {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    core_->Wake();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the thread holds the core and ends after this callback
    } else {
      thread_.join();
    }
  }

  std::uint64_t Open(Request request, std::string body, std::shared_ptr<StreamHandler> handler,
                     StreamOptions options) override {
    auto s = std::make_unique<Stream>();
    s->request = std::move(request);
    s->body = std::move(body);
    // Set after the move, so that the view points at the stream's own string.
    s->request.body = s->body;
    s->handler = std::move(handler);
    s->options = options;
    s->startAt = Clock::now() + options.delay;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(core_->mutex);
      id = s->id = ++nextId_;
      core_->opened.push_back(std::move(s));
      // Started under the lock, so that two first Opens cannot start two threads; the new one
      // waits at the mutex until this block ends.
      if (!thread_.joinable()) thread_ = std::thread([core = core_] { core->Run(); });
    }
    core_->Wake();
    return id;
  }

  void Close(std::uint64_t id) override {
    {
      std::lock_guard lock(core_->mutex);
      core_->closed.push_back(id);
    }
    core_->Wake();
  }

 private:
  std::shared_ptr<Core> core_;
  std::uint64_t nextId_ = 0;  // under core_->mutex
  std::thread thread_;        // started under core_->mutex
};

}  // namespace

// libcurl's global setup comes first, as the driver's constructor already creates the multi
// handle.
std::shared_ptr<StreamDriver> NewStreamDriver(const TransportOptions& options) {
  GlobalInit();
  return std::make_shared<CurlStreamDriver>(options);
}

}  // namespace nimbrel::ctxhttp::internal
