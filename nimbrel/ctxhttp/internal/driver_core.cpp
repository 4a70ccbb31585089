#include "nimbrel/ctxhttp/internal/driver_core.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace nimbrel::ctxhttp::internal {

namespace {

// The longest the own thread sleeps: libcurl's timers and wake-ups end a wait earlier.
constexpr std::chrono::milliseconds kLongestWait{1000};

Error ShutDown() { return {ErrorKind::Canceled, "driver shut down"}; }

Error Forked() {
  return {ErrorKind::Canceled,
          "the driver's work was started before fork(); the child cannot finish it"};
}

// The driver the calling thread turns now, if any.
thread_local const DriverCore* turning = nullptr;
// The driver whose inherited work the calling thread ends now, if any.
thread_local const DriverCore* ending = nullptr;

// Marks the calling thread as turning `core` for one scope; turns nest when a loop turns
// several drivers.
class Turning {
 public:
  explicit Turning(const DriverCore* core) : outer_(turning) { turning = core; }
  Turning(const Turning&) = delete;
  Turning& operator=(const Turning&) = delete;
  ~Turning() { turning = outer_; }

 private:
  const DriverCore* outer_;
};

}  // namespace

// Marks the turning thread's maps as changing for one scope, for a child forked meanwhile.
class DriverCore::Changing {
 public:
  explicit Changing(DriverCore& core) : changing_(core.changing_) {
    changing_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);  // before the change
  }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;
  ~Changing() { changing_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& changing_;
};

// Also true inside completions called from a turn. When turns nest, it holds for the innermost
// driver alone.
bool DriverCore::TurnsHere() const { return turning == this; }

DriverCore::DriverCore(EventLoop* loop, const Driver::Options& options)
    : loop_(loop),
      onException_(options.onCompletionException),
      hostBound_(options.maxConnectionsPerHost) {
  if (CURLcode init = GlobalInit(); init != CURLE_OK) {
    broken_ = Error(ErrorKind::Transport, curl_easy_strerror(init), init);
    return;
  }
  multi_.reset(curl_multi_init());
  CURLM* m = multi_.get();
  CURLMcode mc = m == nullptr ? CURLM_OUT_OF_MEMORY : CURLM_OK;
  auto set = [&](CURLMoption option, auto value) {
    if (mc == CURLM_OK) mc = curl_multi_setopt(m, option, value);
  };
  set(CURLMOPT_MAX_HOST_CONNECTIONS, options.maxConnectionsPerHost);
  // As for a batch: only the server's bound of streams on an HTTP/2 connection counts.
  set(CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(std::numeric_limits<std::int32_t>::max()));
  // Keep the connections of a burst when its exchanges end one by one.
  if (options.maxConnectionsPerHost > 0) set(CURLMOPT_MAXCONNECTS, options.maxConnectionsPerHost);
  if (loop_ != nullptr) {
    set(CURLMOPT_SOCKETFUNCTION, &DriverCore::OnCurlSocket);
    set(CURLMOPT_SOCKETDATA, this);
    set(CURLMOPT_TIMERFUNCTION, &DriverCore::OnCurlTimer);
    set(CURLMOPT_TIMERDATA, this);
  }
  if (mc != CURLM_OK) {
    broken_ = Error(ErrorKind::Transport, curl_multi_strerror(mc));
    multi_.reset();
  }
}

void DriverCore::Begin() {
  if (broken_) return;  // Submit completes every job at once
  thread_ = std::thread([this] { Run(); });
}

void DriverCore::Submit(std::shared_ptr<Job> job) {
  Error refused;
  {
    std::lock_guard lock(mutex_);
    if (ending == this) {  // started by the parent's work, which the child cannot finish
      refused = Forked();
    } else if (loop_ == nullptr && broken_) {  // no thread turns this driver
      refused = broken_;
    } else if (closed_) {  // only a start that races the driver's destruction
      refused = ShutDown();
    } else {
      incoming_.push_back(std::move(job));
      WakeLocked();
      return;
    }
  }
  if (job->task) {
    job->task->Stop(refused);
    return;
  }
  if (job->easy || job->stream) job->result = {{}, refused};
  Complete(job);
}

void DriverCore::Cancelled(const std::weak_ptr<Job>& job) {
  if (generation_ != ForkGeneration()) return;  // the parent's: its lock may be held for ever
  std::lock_guard lock(mutex_);
  if (closed_) return;
  cancels_.push_back(job);
  WakeLocked();
}

void DriverCore::Wake() {
  std::lock_guard lock(mutex_);
  WakeLocked();
}

void DriverCore::WakeLocked() {
  // The caller holds mutex_. Ten submits before the next turn cause one wake; TakeQueues clears
  // the flag under the same lock as its swap, so a job queued after the swap wakes the driver
  // again.
  if (wakePending_) return;
  wakePending_ = true;
  if (loop_ != nullptr) {
    loop_->Wake();
  } else if (multi_ && !broken_) {
    curl_multi_wakeup(multi_.get());
  }
}

bool DriverCore::TakeQueues() {
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    taken_.swap(incoming_);
    takenCancels_.swap(cancels_);
    wakePending_ = false;
    stopping = stopping_;
  }
  if (stopping) return false;  // the sweep completes what was taken
  for (std::shared_ptr<Job>& job : taken_) Admit(std::move(job));
  taken_.clear();
  for (const std::weak_ptr<Job>& weak : takenCancels_) {
    std::shared_ptr<Job> job = weak.lock();
    if (job && job->running) {
      Abandon(job, nullptr);
    } else if (job && job->waiting) {
      EndWait(job, nullptr);
    } else if (job && job->held) {
      DropHeld(job, job->request.ctx.Err());
    }
  }
  takenCancels_.clear();
  ReleaseHeld();  // a first exchange cancelled
  return true;
}

void DriverCore::Admit(std::shared_ptr<Job> job) {
  if (job->task) {
    if (broken_) {
      job->task->Stop(broken_);
      return;
    }
    SocketTask& task = *tasks_.emplace(job->task.get(), job->task).first->second;
    try {
      task.Start();
    } catch (...) {  // from the callbacks it runs, as a completion's
      Raise(std::current_exception());
    }
    return;
  }
  const Context& ctx = job->request.ctx;
  if (job->stream) {
    if (job->notBefore && *job->notBefore > Clock::now() && !ctx.Done()) {
      Wait(std::move(job));
    } else {
      RunStream(std::move(job));
    }
    return;
  }
  if (!job->easy) {
    if (job->notBefore && *job->notBefore > Clock::now() && !ctx.Done()) {
      Wait(std::move(job));
    } else {
      Complete(job);
    }
    return;
  }
  if (!HoldForFirst(job)) StartExchange(std::move(job));
}

void DriverCore::StartExchange(std::shared_ptr<Job> job) {
  const Context& ctx = job->request.ctx;
  if (ctx.Done()) {
    job->result = {{}, ctx.Err()};
    Complete(job);
    return;
  }
  if (broken_) {
    job->result = {{}, broken_};
    Complete(job);
    return;
  }
  job->exchange.emplace(job->request, *job->options, *job->easy, job->result);
  if (!job->exchange->Start()) {
    Complete(job);
    return;
  }
  job->exchange->Join(goaways_);
  CURL* handle = job->exchange->handle();
  if (CURLMcode mc = curl_multi_add_handle(multi_.get(), handle); mc != CURLM_OK) {
    job->result = {{}, Error(ErrorKind::Transport, curl_multi_strerror(mc))};
    Complete(job);
    return;
  }
  job->running = true;
  if (std::optional<Clock::time_point> due = ctx.Deadline()) deadlines_.emplace(*due, job);
  Job* held = nullptr;
  {
    const Changing changing(*this);
    held = running_.emplace(handle, std::move(job)).first->second.get();
  }
  WatchCancel(*held);
}

bool DriverCore::HoldForFirst(std::shared_ptr<Job>& job) {
  Job& j = *job;
  if (!firsts_.Hold(j.request.url, job, job)) return false;
  j.held = true;
  if (std::optional<Clock::time_point> due = j.request.ctx.Deadline()) {
    deadlines_.emplace(*due, j.weak_from_this());
  }
  WatchCancel(j);
  return true;
}

void DriverCore::ReleaseHeld() {
  using State = decltype(firsts_)::State;
  firsts_.Release(
      [](const std::weak_ptr<Job>& weak) {
        const std::shared_ptr<Job> first = weak.lock();
        if (!first || !first->running) return State::kEnded;
        return first->exchange->Told()          ? State::kTold
               : first->exchange->SentOnHttp2() ? State::kOnHttp2
                                                : State::kWaiting;
      },
      [this](std::shared_ptr<Job> job) {
        job->held = false;
        StartExchange(std::move(job));
      });
}

void DriverCore::DropHeld(const std::shared_ptr<Job>& job, const Error& why) {
  std::shared_ptr<Job> held = job;  // NOLINT(performance-unnecessary-copy-initialization)
  firsts_.Drop(held->request.url, held);
  held->held = false;
  held->result = {{}, why};
  Complete(held);
}

// The callback holds weak references because the job itself stores the watch: a strong one would
// make the job keep itself alive. It merely queues the cancel, so the multi handle is never
// touched from the cancelling thread.
void DriverCore::WatchCancel(Job& job) {
  // Registered last: a context cancelled meanwhile calls at once, and the cancel is taken
  // at the next turn.
  job.watch = job.request.ctx.OnCancel(
      [core = weak_from_this(), weak = std::weak_ptr<Job>(job.shared_from_this())] {
        if (std::shared_ptr<DriverCore> c = core.lock()) c->Cancelled(weak);
      });
}

void DriverCore::Wait(std::shared_ptr<Job> job) {
  Clock::time_point until = *job->notBefore;
  if (std::optional<Clock::time_point> d = job->request.ctx.Deadline(); d && *d < until) until = *d;
  job->waiting = true;
  deadlines_.emplace(until, job);
  Job* held = job.get();
  {
    const Changing changing(*this);
    waiting_.emplace(held, std::move(job));
  }
  WatchCancel(*held);
}

void DriverCore::EndWait(const std::shared_ptr<Job>& job, const Error* why) {
  // `job` may be the map's own reference, which the move empties.
  const Job* key = job.get();
  std::shared_ptr<Job> held;
  {
    const Changing changing(*this);
    held = std::move(waiting_.at(key));
    waiting_.erase(key);
  }
  held->waiting = false;
  if (!held->stream) {
    Complete(held);
  } else if (why != nullptr) {
    held->result = {{}, *why};
    Complete(held);
  } else {
    RunStream(std::move(held));
  }
}

void DriverCore::RunStream(std::shared_ptr<Job> job) {
  const Context& ctx = job->request.ctx;
  StreamRun& s = *job->stream;
  Error& err = job->result.error;
  if (ctx.Done()) {
    err = ctx.Err();
  } else if (broken_) {
    err = broken_;
  } else {
    err = s.Start(job->request, *job->options);
  }
  if (!err) {
    CountStream(+1);  // before the handle goes in, so that the stream takes the new room
    if (CURLMcode mc = curl_multi_add_handle(multi_.get(), s.easy.get()); mc != CURLM_OK) {
      CountStream(-1);
      err = Error(ErrorKind::Transport, curl_multi_strerror(mc));
    }
  }
  if (err) {
    Complete(job);
    return;
  }
  job->running = true;
  if (std::optional<Clock::time_point> due = ctx.Deadline()) deadlines_.emplace(*due, job);
  if (s.options.idle.count() > 0) deadlines_.emplace(s.lastByte + s.options.idle, job);
  Job* held = nullptr;
  {
    const Changing changing(*this);
    held = running_.emplace(s.easy.get(), std::move(job)).first->second.get();
  }
  WatchCancel(*held);
}

void DriverCore::CountStream(int change) {
  streams_ += change;
  if (hostBound_ > 0) {
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, hostBound_ + streams_);
  }
}

void DriverCore::Abandon(const std::shared_ptr<Job>& job, const Error* why) {
  CURL* handle = job->stream ? job->stream->easy.get() : job->exchange->handle();
  curl_multi_remove_handle(multi_.get(), handle);
  if (job->stream) CountStream(-1);
  job->running = false;
  if (why != nullptr) {
    job->result = {{}, *why};
  } else if (job->stream) {
    job->result = {{}, job->request.ctx.Err()};
  } else {
    job->exchange->Abandon();
  }
  // `job` may be the map's own reference, which goes next.
  std::shared_ptr<Job> held = job;  // NOLINT(performance-unnecessary-copy-initialization)
  {
    const Changing changing(*this);
    running_.erase(handle);
  }
  Complete(held);
}

void DriverCore::ReadMessages() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* handle = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = running_.find(handle);
    if (it == running_.end()) continue;
    std::shared_ptr<Job> job = it->second;
    curl_multi_remove_handle(multi_.get(), handle);
    if (job->stream) {
      CountStream(-1);
      job->result = {{}, job->stream->Finish(job->request, code)};
    } else if (job->exchange->Collect(code)) {  // another hop
      if (CURLMcode mc = curl_multi_add_handle(multi_.get(), handle); mc == CURLM_OK) continue;
      job->result = {{}, Error(ErrorKind::Transport, "cannot follow the redirect")};
    }
    job->running = false;
    {
      const Changing changing(*this);
      running_.erase(it);
    }
    Complete(job);
  }
  ReleaseHeld();
}

void DriverCore::WatchFor(SocketTask& task, int fd, int events) {
  if (events == EventLoop::kNone) {
    watched_.erase(fd);
  } else {
    watched_[fd] = {&task, events};
  }
  if (loop_ != nullptr) loop_->Watch(fd, events);
}

void DriverCore::Release(SocketTask& task) {
  for (auto it = watched_.begin(); it != watched_.end();) {
    if (it->second.task != &task) {
      ++it;
      continue;
    }
    if (loop_ != nullptr) loop_->Watch(it->first, EventLoop::kNone);
    it = watched_.erase(it);
  }
  auto it = tasks_.find(&task);
  if (it == tasks_.end()) return;
  std::shared_ptr<SocketTask> held = std::move(it->second);  // the caller may be this task
  tasks_.erase(it);
  // Goes once the caller, which may be the task itself, has returned.
  Submit(std::make_shared<Job>(Request{}, [held = std::move(held)](const Result<Response>&) {}));
}

void DriverCore::ServeTasks(const std::vector<std::pair<int, int>>& ready) {
  for (auto [fd, events] : ready) {
    auto it = watched_.find(fd);  // an earlier one may have stopped watching it
    if (it == watched_.end()) continue;
    std::shared_ptr<SocketTask> task = tasks_.at(it->second.task);
    try {
      task->OnReady(fd, events & it->second.events);
    } catch (...) {  // from the callbacks it runs, as a completion's
      Raise(std::current_exception());
    }
  }
}

void DriverCore::ExpireDeadlines() {
  const Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.top().first <= now) {
    std::shared_ptr<Job> job = deadlines_.top().second.lock();
    deadlines_.pop();
    if (!job) continue;
    if (job->running && job->request.ctx.Done()) {
      Abandon(job, nullptr);
    } else if (job->running && job->stream && job->stream->Idle(now)) {
      const Error idle = StreamRun::IdleError(job->request, job->stream->options.idle);
      Abandon(job, &idle);
    } else if (job->running && job->stream && job->stream->options.idle.count() > 0) {
      deadlines_.emplace(job->stream->lastByte + job->stream->options.idle, job);
    } else if (job->waiting) {
      EndWait(job, nullptr);
    } else if (job->held && job->request.ctx.Done()) {
      DropHeld(job, job->request.ctx.Err());
    }
  }
  ReleaseHeld();  // a first exchange past its deadline
}

void DriverCore::Complete(const std::shared_ptr<Job>& job) {
  job->watch = CancelWatch();
  job->exchange.reset();
  std::exception_ptr thrown = job->stream ? std::move(job->stream->thrown) : nullptr;
  job->stream.reset();  // out of the multi handle by now
  if (job->easy) job->pool->Put(std::move(job->easy));
  Completion done = std::move(job->done);
  Result<Response> result = std::move(job->result);
  if (!TurnsHere()) {  // at once, on the starting thread: its caller takes what it throws
    done(std::move(result));
    return;
  }
  try {
    done(std::move(result));
  } catch (...) {
    Raise(std::current_exception());
  }
  if (thrown) Raise(std::move(thrown));
}

void DriverCore::Raise(std::exception_ptr thrown) noexcept {
  if (loop_ != nullptr && !sweeping_) {
    raised_.push_back(std::move(thrown));
  } else if (onException_) {
    onException_(std::move(thrown));
  } else {
    std::terminate();
  }
}

void DriverCore::Rethrow() {
  if (raised_.empty()) return;
  std::exception_ptr first = std::move(raised_.front());
  raised_.pop_front();
  if (!raised_.empty()) {
    std::lock_guard lock(mutex_);
    WakeLocked();
  }
  std::rethrow_exception(first);
}

std::vector<std::shared_ptr<Job>> DriverCore::Unfinished() {
  std::vector<std::shared_ptr<Job>> jobs;
  // A fork in the middle of a change leaves the maps as they were then.
  if (changing_.load(std::memory_order_acquire)) return jobs;
  for (const auto& [handle, job] : running_) jobs.push_back(job);
  for (const auto& [key, job] : waiting_) jobs.push_back(job);
  // Held for ever when a thread of the parent held it at the fork.
  if (std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock()) {
    jobs.insert(jobs.end(), incoming_.begin(), incoming_.end());
  }
  return jobs;
}

void DriverCore::EndInherited() {
  DriverCore* parent = std::exchange(inherited_, nullptr);
  if (parent == nullptr) return;
  const bool whole = !parent->changing_.load(std::memory_order_acquire);
  // Their handles stay with the parent's core, which keeps them: only the completions run.
  const std::vector<std::shared_ptr<Job>> jobs = parent->Unfinished();
  const DriverCore* outer = std::exchange(ending, this);
  for (const std::shared_ptr<Job>& job : jobs) {
    Completion done = std::move(job->done);
    if (!done) continue;
    try {
      done({{}, Forked()});
    } catch (...) {
      Raise(std::current_exception());
    }
  }
  ending = outer;
  if (loop_ != nullptr && whole) {
    for (int fd : parent->curlSockets_) loop_->Watch(fd, EventLoop::kNone);
    for (const auto& [fd, w] : parent->watched_) loop_->Watch(fd, EventLoop::kNone);
  }
}

std::optional<DriverCore::Clock::time_point> DriverCore::NextDue() const {
  std::optional<Clock::time_point> due = curlDue_;
  if (!deadlines_.empty() && (!due || deadlines_.top().first < *due)) {
    due = deadlines_.top().first;
  }
  return due;
}

void DriverCore::Run() {
  const Turning turn(this);
  EndInherited();
  // A child forked inside a completion goes on here: it leaves the parent's handle alone.
  while (generation_ == ForkGeneration() && TakeQueues()) {
    int active = 0;
    if (CURLMcode mc = curl_multi_perform(multi_.get(), &active); mc != CURLM_OK) {
      // Nothing more runs on this handle: what runs fails, and later jobs at once.
      const Error broken(ErrorKind::Transport, curl_multi_strerror(mc));
      while (!running_.empty()) Abandon(running_.begin()->second, &broken);
      std::lock_guard lock(mutex_);
      broken_ = broken;
      break;
    }
    ReadMessages();
    ExpireDeadlines();
    auto wait = kLongestWait;
    if (!deadlines_.empty()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadlines_.top().first - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), kLongestWait);
    }
    polled_.clear();
    for (const auto& [fd, w] : watched_) {
      short want = 0;
      if ((w.events & EventLoop::kReadable) != 0) want |= CURL_WAIT_POLLIN;
      if ((w.events & EventLoop::kWritable) != 0) want |= CURL_WAIT_POLLOUT;
      polled_.push_back({fd, want, 0});
    }
    curl_multi_poll(multi_.get(), polled_.data(), static_cast<unsigned>(polled_.size()),
                    static_cast<int>(wait.count()), nullptr);
    std::vector<std::pair<int, int>> ready;
    for (const curl_waitfd& p : polled_) {
      int events = EventLoop::kNone;
      if ((p.revents & (CURL_WAIT_POLLIN | CURL_WAIT_POLLPRI)) != 0) events |= EventLoop::kReadable;
      if ((p.revents & CURL_WAIT_POLLOUT) != 0) events |= EventLoop::kWritable;
      // An error or hang-up shows as readable: the read tells what happened.
      if (p.revents != 0 && events == EventLoop::kNone) events = EventLoop::kReadable;
      if (events != EventLoop::kNone) ready.emplace_back(p.fd, events);
    }
    ServeTasks(ready);
  }
}

// Must not run on the driver's own thread, which cannot join itself. After the join nothing else
// turns the driver, so Sweep may use its state without the lock.
void DriverCore::Close() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    WakeLocked();
  }
  if (thread_.joinable()) thread_.join();
  Sweep();
}

void DriverCore::Sweep() {
  const Turning turn(this);
  sweeping_ = true;  // the loop's turn is over: what completions throw goes to the handler
  EndInherited();
  const Error shutDown = ShutDown();
  while (!tasks_.empty()) {
    std::shared_ptr<SocketTask> task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    task->Stop(shutDown);
  }
  for (const auto& [fd, w] : watched_) {
    if (loop_ != nullptr) loop_->Watch(fd, EventLoop::kNone);
  }
  watched_.clear();
  while (!running_.empty()) Abandon(running_.begin()->second, &shutDown);
  while (!waiting_.empty()) {
    // A copy: EndWait takes the map's own reference away before it erases the entry.
    const std::shared_ptr<Job> job = waiting_.begin()->second;
    EndWait(job, &shutDown);
  }
  for (const std::shared_ptr<Job>& job : firsts_.TakeAll()) {
    job->held = false;
    job->result = {{}, shutDown};
    Complete(job);
  }
  deadlines_ = {};
  for (;;) {
    for (const std::shared_ptr<Job>& job : taken_) {
      if (job->task) {
        job->task->Stop(shutDown);
        continue;
      }
      if (job->easy) job->result = {{}, shutDown};
      Complete(job);
    }
    taken_.clear();
    std::lock_guard lock(mutex_);
    taken_.swap(incoming_);
    if (taken_.empty()) {
      closed_ = true;
      cancels_.clear();
      break;
    }
  }
  if (loop_ != nullptr && armedDue_) loop_->SetTimer(std::chrono::milliseconds(-1));
  multi_.reset();  // tells the loop to stop watching its sockets
}

// The loop side.

int DriverCore::OnCurlSocket(CURL* /*easy*/, curl_socket_t fd, int what, void* user,
                             void* /*socketp*/) {
  auto* core = static_cast<DriverCore*>(user);
  {
    const Changing changing(*core);
    if (what == CURL_POLL_REMOVE) {
      core->curlSockets_.erase(fd);
    } else {
      core->curlSockets_.insert(fd);
    }
  }
  int events = EventLoop::kNone;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EventLoop::kReadable;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EventLoop::kWritable;
  core->loop_->Watch(fd, events);
  return 0;
}

// Records the time and leaves the loop's timer alone; RearmTimer sets that at the end of the turn,
// from the earlier of this time and the first deadline.
int DriverCore::OnCurlTimer(CURLM* /*multi*/, long timeoutMs, void* user) {
  auto* core = static_cast<DriverCore*>(user);
  if (timeoutMs < 0) {
    core->curlDue_.reset();
  } else {
    core->curlDue_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void DriverCore::RearmTimer() {
  const std::optional<Clock::time_point> due = NextDue();
  // armedDue_ is what the loop was last told, so an unchanged time costs no call.
  if (due == armedDue_) return;
  armedDue_ = due;
  if (!due) {
    loop_->SetTimer(std::chrono::milliseconds(-1));
    return;
  }
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
  loop_->SetTimer(std::max(delay, std::chrono::milliseconds(0)));
}

void DriverCore::OnSocket(int fd, int events) {
  if (!multi_ || broken_) return;
  const Turning turn(this);
  EndInherited();
  if (watched_.contains(fd)) {
    ServeTasks({{fd, events}});
    RearmTimer();
    Rethrow();
    return;
  }
  int mask = 0;
  if ((events & EventLoop::kReadable) != 0) mask |= CURL_CSELECT_IN;
  if ((events & EventLoop::kWritable) != 0) mask |= CURL_CSELECT_OUT;
  int active = 0;
  curl_multi_socket_action(multi_.get(), fd, mask, &active);
  ReadMessages();
  RearmTimer();
  Rethrow();
}

void DriverCore::OnTimer() {
  if (!multi_ || broken_) return;
  const Turning turn(this);
  EndInherited();
  armedDue_.reset();  // fired
  if (curlDue_ && *curlDue_ <= Clock::now()) {
    int active = 0;
    curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &active);
    // libcurl reports a timer only when it changes; ask for the one it has now.
    long ms = -1;
    curl_multi_timeout(multi_.get(), &ms);
    if (ms < 0) {
      curlDue_.reset();
    } else {
      curlDue_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    ReadMessages();
  }
  ExpireDeadlines();
  RearmTimer();
  Rethrow();
}

void DriverCore::OnWake() {
  const Turning turn(this);
  EndInherited();
  if (TakeQueues() && multi_) RearmTimer();  // a closing driver sweeps in Close
  Rethrow();
}

// The slot.

namespace {

// The cores this process inherited, reachable for ever: nothing of theirs is freed.
struct Kept {
  std::shared_ptr<DriverCore> core;
  Kept* next;
};
std::atomic<Kept*> kept{nullptr};

void Keep(std::shared_ptr<DriverCore> core) {
  auto* k = new Kept{std::move(core), kept.load(std::memory_order_relaxed)};
  while (!kept.compare_exchange_weak(k->next, k, std::memory_order_release)) {
  }
}

}  // namespace

DriverSlot::DriverSlot(EventLoop* loop, Driver::Options options)
    : loop_(loop),
      options_(std::move(options)),
      owned_(std::make_shared<DriverCore>(loop_, options_)) {
  current_.store(owned_.get(), std::memory_order_release);
  if (loop_ == nullptr) owned_->Begin();
}

DriverSlot::~DriverSlot() { Close(); }

void DriverSlot::Close() {
  if (std::exchange(closed_, true)) return;
  if (owned_->generation() == ForkGeneration()) {
    owned_->Close();
  } else {
    Keep(std::move(owned_));
  }
}

DriverCore& DriverSlot::Current() {
  DriverCore* core = current_.load(std::memory_order_acquire);
  if (core->generation() == ForkGeneration()) return *core;
  // A child's first use: threads of the child may race here; one core wins.
  auto fresh = std::make_shared<DriverCore>(loop_, options_);
  fresh->Inherit(core);
  if (!current_.compare_exchange_strong(core, fresh.get(), std::memory_order_acq_rel)) {
    return *core;  // another thread's, made meanwhile
  }
  Keep(std::exchange(owned_, std::move(fresh)));
  if (loop_ == nullptr) {
    owned_->Begin();
  } else {
    owned_->Wake();  // a turn, to end the parent's work
  }
  return *owned_;
}

}  // namespace nimbrel::ctxhttp::internal
