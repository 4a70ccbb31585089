#include "nimbrel/graphql/internal/shared_exchange.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/ctxhttp.h"

namespace nimbrel::graphql::internal {

namespace {

void appendSized(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// What makes two requests the same: method, address, header fields (names without regard
// to letter case, in any order) and body.
std::string keyOf(const ctxhttp::Request& request) {
  std::vector<std::pair<std::string, std::string_view>> fields;
  for (const auto& [name, value] : request.header) {
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    fields.emplace_back(std::move(folded), value);
  }
  std::sort(fields.begin(), fields.end());
  std::string key;
  key.reserve(request.url.size() + request.body.size() + 64);
  appendSized(key, request.method);
  appendSized(key, request.url);
  for (const auto& [name, value] : fields) {
    appendSized(key, name);
    appendSized(key, value);
  }
  appendSized(key, request.body);
  return key;
}

}  // namespace

class Flight : public std::enable_shared_from_this<Flight> {
 public:
  Flight(std::weak_ptr<Flights> owner, std::string key, ctxhttp::Driver& driver,
         std::shared_ptr<const ctxhttp::HttpClient> http)
      : owner_(std::move(owner)), key_(std::move(key)), driver_(driver), http_(std::move(http)) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }

  // The sender's attempt.
  void Send(ctxhttp::Request request, Deliver done) {
    {
      const std::lock_guard lock(mutex_);
      sender_ = std::move(done);
      running_ = true;
      // The sender may leave while the exchange still reads its body.
      body_.assign(request.body);
    }
    request.body = body_;
    request.ctx = ctx_;
    ctxhttp::Start(driver_, http_.get(), std::move(request),
                   [self = shared_from_this()](Result<ctxhttp::Response> sent) {
                     self->Answered(std::move(sent));
                   });
  }

  // False once the flight is over: its answer is not to be shared any more.
  // Takes `done` only when it joins: a flight already over leaves it to the caller.
  bool Join(Deliver& done, bool early, std::uint64_t& id) {
    std::unique_lock lock(mutex_);
    if (over_) return false;
    id = ++joiners_made_;
    if (early && !running_) {
      // Between the sender's attempts: the last answer is the one at hand.
      Result<ctxhttp::Response> last = last_;
      lock.unlock();
      Deliver taken = std::move(done);
      taken(std::move(last));
      return true;
    }
    joiners_.emplace(id, Joiner{std::move(done), early});
    return true;
  }

  void SenderLeft() {
    std::unique_lock lock(mutex_);
    senderHere_ = false;
    sender_ = nullptr;
    if (over_) return;
    if (!running_) return End(lock);
    if (joiners_.empty()) Abandon(lock);
  }

  void JoinerLeft(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    joiners_.erase(id);
    if (!over_ && !senderHere_ && joiners_.empty()) Abandon(lock);
  }

 private:
  void Answered(Result<ctxhttp::Response> sent) {
    std::unique_lock lock(mutex_);
    running_ = false;
    if (over_) return;
    if (senderHere_) {
      Deliver done = std::move(sender_);
      sender_ = nullptr;
      last_ = sent;
      std::vector<Deliver> early;
      for (auto it = joiners_.begin(); it != joiners_.end();) {
        if (!it->second.early) {
          ++it;
          continue;
        }
        early.push_back(std::move(it->second.done));
        it = joiners_.erase(it);
      }
      lock.unlock();
      for (Deliver& d : early) d(sent);
      if (done) done(std::move(sent));
      return;
    }
    last_ = std::move(sent);
    End(lock);
  }

  // Ends the flight with its last answer, which every joiner gets.
  void End(std::unique_lock<std::mutex>& lock) {
    over_ = true;
    std::map<std::uint64_t, Joiner> joiners = std::move(joiners_);
    joiners_.clear();
    lock.unlock();
    Dropped();
    // Nothing changes last_ once the flight is over.
    for (auto& [id, joiner] : joiners) joiner.done(last_);
  }

  // Nobody waits: the exchange under way stops.
  void Abandon(std::unique_lock<std::mutex>& lock) {
    over_ = true;
    lock.unlock();
    Dropped();
    cancel_();
  }

  void Dropped() {
    if (auto owner = owner_.lock()) owner->Drop(key_, this);
  }

  const std::weak_ptr<Flights> owner_;
  const std::string key_;
  ctxhttp::Driver& driver_;
  const std::shared_ptr<const ctxhttp::HttpClient> http_;
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;

  std::mutex mutex_;  // guards what follows
  Deliver sender_;    // for the attempt under way
  std::string body_;  // the attempt's
  bool senderHere_ = true;
  bool running_ = false;
  bool over_ = false;
  struct Joiner {
    Deliver done;
    bool early;  // takes the answer of the attempt under way
  };
  std::map<std::uint64_t, Joiner> joiners_;
  std::uint64_t joiners_made_ = 0;
  Result<ctxhttp::Response> last_;
};

void Seat::Leave() {
  std::shared_ptr<Flight> flight = std::move(flight_);
  flight_ = nullptr;
  if (!flight) return;
  if (sends_) {
    flight->SenderLeft();
  } else {
    flight->JoinerLeft(joiner_);
  }
}

void Flights::Send(Seat& seat, ctxhttp::Driver& driver,
                   std::shared_ptr<const ctxhttp::HttpClient> http, ctxhttp::Request request,
                   Deliver done, bool early) {
  if (seat.sends()) {
    seat.flight_->Send(std::move(request), std::move(done));
    return;
  }
  std::string key = keyOf(request);
  std::unique_lock lock(mutex_);
  if (auto it = flying_.find(key); it != flying_.end()) {
    std::uint64_t id = 0;
    // Under the lock, so that the flight cannot end between its lookup and the join.
    if (it->second->Join(done, early, id)) {
      seat.flight_ = it->second;
      seat.sends_ = false;
      seat.joiner_ = id;
      return;
    }
  }
  auto flight = std::make_shared<Flight>(weak_from_this(), key, driver, std::move(http));
  flying_.insert_or_assign(std::move(key), flight);
  lock.unlock();
  seat.flight_ = flight;
  seat.sends_ = true;
  flight->Send(std::move(request), std::move(done));
}

void Flights::Drop(const std::string& key, const Flight* flight) {
  const std::lock_guard lock(mutex_);
  if (auto it = flying_.find(key); it != flying_.end() && it->second.get() == flight) {
    flying_.erase(it);
  }
}

Deliver Awaited::deliver(const Context& ctx) {
  return [state = state_, ctx](Result<ctxhttp::Response> sent) {
    {
      const std::lock_guard lock(state->mutex);
      // A caller whose context has ended has left, though it may not have seen it yet.
      if (ctx.Done()) {
        state->canceled = true;
      } else {
        state->got = std::move(sent);
      }
    }
    state->ready.notify_all();
  };
}

Result<ctxhttp::Response> Awaited::Wait(const Context& ctx, Seat& seat) {
  const CancelWatch watch = ctx.OnCancel([state = state_] {
    {
      const std::lock_guard lock(state->mutex);
      state->canceled = true;
    }
    state->ready.notify_all();
  });
  const auto deadline = ctx.Deadline();
  std::unique_lock lock(state_->mutex);
  const auto ready = [&] { return state_->got || state_->canceled; };
  if (deadline) {
    state_->ready.wait_until(lock, *deadline, ready);
  } else {
    state_->ready.wait(lock, ready);
  }
  if (state_->got) return std::move(*state_->got);
  lock.unlock();
  seat.Leave();
  return {{}, ctx.Err()};
}

namespace {

// Shared by the delivery, the watch on the driver and the caller's context.
struct Watched {
  std::mutex mutex;
  std::optional<Result<ctxhttp::Response>> got;
  std::function<void()> unwatch;
};

void watch(ctxhttp::Driver& driver, const Context& ctx, Seat& seat,
           const std::shared_ptr<Watched>& w, ctxhttp::Completion done) {
  auto [watched, unwatch] = WithCancel(ctx);
  {
    const std::lock_guard lock(w->mutex);
    w->unwatch = unwatch;
    if (w->got) unwatch();
  }
  // A far time rather than none, which a loop's timer would overflow on.
  const auto far = Context::Clock::now() + std::chrono::hours(1);
  driver.PostAt(far, watched, [&driver, ctx, &seat, w, far, done = std::move(done)]() mutable {
    std::unique_lock lock(w->mutex);
    if (w->got) {
      Result<ctxhttp::Response> sent = std::move(*w->got);
      lock.unlock();
      done(std::move(sent));
      return;
    }
    lock.unlock();
    const bool ended = ctx.Done();
    if (!ended && Context::Clock::now() >= far) {
      watch(driver, ctx, seat, w, std::move(done));
      return;
    }
    seat.Leave();
    done({{}, ended ? ctx.Err() : Error(ErrorKind::Canceled, "driver shut down")});
  });
}

}  // namespace

void AwaitOn(ctxhttp::Driver& driver, const Context& ctx, Seat& seat,
             const std::function<void(Deliver)>& start, ctxhttp::Completion done) {
  auto w = std::make_shared<Watched>();
  start([w](Result<ctxhttp::Response> sent) {
    std::function<void()> unwatch;
    {
      const std::lock_guard lock(w->mutex);
      w->got = std::move(sent);
      unwatch = w->unwatch;
    }
    if (unwatch) unwatch();
  });
  watch(driver, ctx, seat, w, std::move(done));
}

}  // namespace nimbrel::graphql::internal
