// The working part of a driver: the multi handle, the exchanges on it, and the queues that
// other threads hand work to it through. Internal to ctxhttp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/exchange.h"
#include "nimbrel/ctxhttp/internal/first_contacts.h"
#include "nimbrel/ctxhttp/internal/fork.h"
#include "nimbrel/ctxhttp/internal/stream_run.h"

namespace nimbrel::ctxhttp::internal {

// Idle easy handles of one transport for the exchanges it starts on drivers, shared by
// every driver: a handle leaves its connection in the multi handle it ran on.
class EasyPool {
 public:
  std::unique_ptr<Easy> Take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Easy> easy = std::move(idle_.back());
    idle_.pop_back();
    return easy;
  }
  void Put(std::unique_ptr<Easy> easy) {
    if (easy->worn) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(easy));
  }

 private:
  static constexpr std::size_t kMaxIdle = 256;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Easy>> idle_;
};

// Work on a driver's thread that watches sockets of its own, outside the multi handle (a
// WebSocket's, once libcurl has connected it). The driver owns it from Submit until it
// calls Release, and stops it when the driver closes first.
class SocketTask {
 public:
  virtual ~SocketTask() = default;
  // On the driver's thread, once admitted.
  virtual void Start() = 0;
  // A socket it watches is ready for `events` (EventLoop's mask).
  virtual void OnReady(int fd, int events) = 0;
  // Ends it without a driver: one that closes, or has closed before it was admitted (then
  // on the submitter's thread). It may submit jobs, nothing more.
  virtual void Stop(const Error& why) = 0;
};

// One exchange on a driver, from Submit to its completion.
struct Job : std::enable_shared_from_this<Job> {
  Job(Request r, Completion d) : request(std::move(r)), done(std::move(d)) {}

  Request request;
  Result<Response> result;
  Completion done;
  // Set by the transport when the request can be sent; without an easy handle the job
  // completes with `result` as it stands.
  std::shared_ptr<const void> owner;  // keeps `options` and `pool` alive
  const TransportOptions* options = nullptr;
  EasyPool* pool = nullptr;
  std::unique_ptr<Easy> easy;
  // Set instead of `easy` for a streamed response, whose end is `done`'s result.
  std::unique_ptr<StreamRun> stream;
  // Set alone for a socket task, which the driver adopts in place of completing the job.
  std::shared_ptr<SocketTask> task;
  // The driver's, on its thread alone.
  std::optional<Exchange> exchange;
  CancelWatch watch;
  bool running = false;  // in the multi handle
  // A job without an easy handle waits until then (or until its context is done) before
  // it completes (a task posted for later) or its stream starts (a reconnection's backoff).
  std::optional<Context::Clock::time_point> notBefore;
  bool waiting = false;
  bool held = false;  // behind the first exchange to its origin (DriverCore::HoldForFirst)
};

class DriverCore : public std::enable_shared_from_this<DriverCore> {
 public:
  // Turned by `loop`, or by a thread of its own (Begin) when null.
  DriverCore(EventLoop* loop, const Driver::Options& options);
  DriverCore(const DriverCore&) = delete;
  DriverCore& operator=(const DriverCore&) = delete;
  ~DriverCore() = default;

  // The process the core was made in (ForkGeneration).
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  // Before the core is first used in a child: `parent`, the core this process inherited
  // and keeps for ever, has its unfinished work ended at this core's first turn.
  void Inherit(DriverCore* parent) { inherited_ = parent; }

  // Any thread: hands `job` to the driver, which completes it exactly once.
  void Submit(std::shared_ptr<Job> job);
  // Starts the driver's own thread.
  void Begin();
  // Any thread: asks for a turn soon.
  void Wake();
  // Completes every job with a Canceled error, ends the own thread if there is one, and
  // lets go of the multi handle; nothing completes after it returns.
  void Close();

  // Whether the calling thread is turning this driver now.
  [[nodiscard]] bool TurnsHere() const;

  // The turning thread: report `fd` to `task` when it is ready for `events` (kNone: no
  // more), and let go of a task that has ended, with every socket it watched.
  void WatchFor(SocketTask& task, int fd, int events);
  void Release(SocketTask& task);

  // The loop side.
  void OnSocket(int fd, int events);
  void OnTimer();
  void OnWake();

 private:
  using Clock = Context::Clock;
  using Deadline = std::pair<Clock::time_point, std::weak_ptr<Job>>;
  struct Later {
    bool operator()(const Deadline& a, const Deadline& b) const { return a.first > b.first; }
  };

  // The own thread: curl_multi_perform and curl_multi_poll, woken by curl_multi_wakeup. A
  // burst of exchanges is run in one perform, where the socket interface would take one
  // call for every socket that is ready.
  void Run();
  // Admits what other threads handed over; false once the driver is closing.
  bool TakeQueues();
  void Admit(std::shared_ptr<Job> job);
  void StartExchange(std::shared_ptr<Job> job);
  // Whether `job` waits, held, behind the first exchange to its origin (FirstContacts).
  bool HoldForFirst(std::shared_ptr<Job>& job);
  // Starts the exchanges held behind first exchanges that have their answer or have ended.
  void ReleaseHeld();
  // Completes a held job with `why`.
  void DropHeld(const std::shared_ptr<Job>& job, const Error& why);
  void Cancelled(const std::weak_ptr<Job>& job);  // any thread
  void Abandon(const std::shared_ptr<Job>& job, const Error* why);
  void Wait(std::shared_ptr<Job> job);
  // Ends a job's wait: a stream starts unless `why` or its context ends it, anything else
  // completes.
  void EndWait(const std::shared_ptr<Job>& job, const Error* why);
  void RunStream(std::shared_ptr<Job> job);
  // A stream starts (+1) or ends (-1) in the multi handle.
  void CountStream(int change);
  // Completes a job once its context is cancelled.
  void WatchCancel(Job& job);
  void ReadMessages();
  // Hands the sockets that are ready to their tasks.
  void ServeTasks(const std::vector<std::pair<int, int>>& ready);
  void ExpireDeadlines();
  // Runs the job's completion; what it throws on the turning thread is raised.
  void Complete(const std::shared_ptr<Job>& job);
  // Where a completion's exception goes: the loop's turn, or the handler.
  void Raise(std::exception_ptr thrown) noexcept;
  // Loop mode, at the end of a turn: the first exception raised, out to the loop.
  void Rethrow();
  // The first turn in a child: ends what the parent had started.
  void EndInherited();
  // The parent's side of EndInherited: the jobs it had, when they are known to be whole.
  std::vector<std::shared_ptr<Job>> Unfinished();
  void Sweep();
  // Wakes whoever turns the driver; under mutex_.
  void WakeLocked();
  [[nodiscard]] std::optional<Clock::time_point> NextDue() const;
  void RearmTimer();

  static int OnCurlSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int OnCurlTimer(CURLM* multi, long timeoutMs, void* user);

  class Changing;

  EventLoop* const loop_;  // null when the driver turns itself
  const std::function<void(std::exception_ptr)> onException_;
  const std::uint64_t generation_ = ForkGeneration();
  // Set while the turning thread changes its maps below: a child forked then finds them in
  // the middle of the change.
  std::atomic<bool> changing_{false};
  MultiHandle multi_;
  Error broken_;  // why the multi handle cannot be used, if it cannot; under mutex_ once begun
  std::thread thread_;

  // The turning thread's.
  std::unordered_map<CURL*, std::shared_ptr<Job>> running_;
  std::priority_queue<Deadline, std::vector<Deadline>, Later> deadlines_;  // and waits' ends
  std::unordered_map<const Job*, std::shared_ptr<Job>> waiting_;
  GoawayBook goaways_;  // of the multi handle's connections
  // Streams hold a connection each over HTTP/1.1 for as long as they last, outside the
  // exchanges' bound: every running one raises the bound of connections per host by one.
  const long hostBound_;  // the exchanges' own; 0 for none
  long streams_ = 0;      // in the multi handle
  FirstContacts<std::weak_ptr<Job>, std::shared_ptr<Job>> firsts_;
  std::optional<Clock::time_point> curlDue_;   // loop mode: libcurl's timer
  std::optional<Clock::time_point> armedDue_;  // loop mode: what the loop's timer is set to
  std::vector<std::shared_ptr<Job>> taken_;
  std::vector<std::weak_ptr<Job>> takenCancels_;
  std::unordered_map<SocketTask*, std::shared_ptr<SocketTask>> tasks_;
  struct Watched {
    SocketTask* task;
    int events;
  };
  std::unordered_map<int, Watched> watched_;  // the tasks' sockets
  std::vector<curl_waitfd> polled_;           // the own thread's: watched_ for curl_multi_poll
  std::unordered_set<int> curlSockets_;       // loop mode: libcurl's, which the loop watches
  std::deque<std::exception_ptr> raised_;     // loop mode: for the loop, one a turn
  bool sweeping_ = false;
  DriverCore* inherited_ = nullptr;

  // Handed over by other threads.
  std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> incoming_;
  std::vector<std::weak_ptr<Job>> cancels_;
  bool wakePending_ = false;
  bool stopping_ = false;
  bool closed_ = false;
};

// A driver's core in the calling process: the one made with the driver or, in a child
// forked since, one made there at the driver's first use. A core inherited from a parent
// is kept as it is, never closed: closing would touch the parent's connections and join a
// thread the child does not have.
class DriverSlot {
 public:
  DriverSlot(EventLoop* loop, Driver::Options options);
  DriverSlot(const DriverSlot&) = delete;
  DriverSlot& operator=(const DriverSlot&) = delete;
  ~DriverSlot();  // Close(), unless done

  // Closes this process's core. Completions that run meanwhile may still reach the driver
  // through Current(), so the driver calls this while it still holds the slot.
  void Close();

  // Any thread.
  DriverCore& Current();

 private:
  EventLoop* const loop_;
  const Driver::Options options_;
  std::atomic<DriverCore*> current_;
  std::shared_ptr<DriverCore> owned_;  // current_'s, changed by the thread that renews it
  bool closed_ = false;
};

// How the transports reach a driver's core.
struct DriverAccess {
  static DriverCore& Core(const Driver& driver) { return driver.slot_->Current(); }
};

}  // namespace nimbrel::ctxhttp::internal
