#include "nimbrel/token_source.h"

#include <algorithm>
#include <utility>

#include "nimbrel/bearer.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/metrics.h"

namespace nimbrel {

namespace {

// How often a thread waiting for another's exchange looks at its own context.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);

// How many times a call is sent again for its token. A token the service never took may be
// refused for good: two renewals at most. One it took has expired since, as the next will:
// each replay carries a newer token than the one refused, up to a bound for a call that
// waits longer than a token lives every time.
constexpr int kMostRenewals = 2;
constexpr int kMostReplays = 16;

bool shared(const Error& failure) {
  // Only the context of the caller who ran the exchange ended it: the others try again.
  const ErrorKind kind = failure.kind();
  return kind != ErrorKind::Canceled && kind != ErrorKind::DeadlineExceeded;
}

class Renewal final : public graphql::Link {
 public:
  explicit Renewal(std::shared_ptr<TokenSource> tokens) : tokens_(std::move(tokens)) {}

  void Before(graphql::Attempt& attempt) override { apply(attempt, tokens_->Get(attempt.ctx)); }

  void BeforeOn(ctxhttp::Driver& /*driver*/, graphql::Attempt& attempt,
                std::function<void()> resume) override {
    tokens_->GetAsync(attempt.ctx, [&attempt, resume = std::move(resume)](
                                       const Result<TokenSource::Authorization>& got) {
      apply(attempt, got);
      resume();
    });
  }

  graphql::Verdict After(const graphql::Attempt& attempt,
                         const graphql::Outcome& outcome) override {
    const std::string* sent = nullptr;
    const Step step = judge(attempt, outcome, sent);
    if (step != Step::Renew) return {step == Step::Again, {}};
    // The next Before takes the new token; a failed exchange leaves the refusal as the
    // call's error.
    return {!tokens_->Renew(attempt.ctx, *sent).error, {}};
  }

  void AfterOn(ctxhttp::Driver& /*driver*/, const graphql::Attempt& attempt,
               const graphql::Outcome& outcome,
               std::function<void(graphql::Verdict)> resume) override {
    const std::string* sent = nullptr;
    const Step step = judge(attempt, outcome, sent);
    if (step != Step::Renew) {
      resume({step == Step::Again, {}});
      return;
    }
    tokens_->RenewAsync(attempt.ctx, *sent,
                        [resume = std::move(resume)](const Result<TokenSource::Authorization>& r) {
                          resume({!r.error, {}});
                        });
  }

 private:
  enum class Step { Done, Again, Renew };

  static void apply(graphql::Attempt& attempt, const Result<TokenSource::Authorization>& got) {
    if (got.error) {
      attempt.failure = got.error;
      return;
    }
    attempt.header.Set("Authorization", *got.value);
  }

  Step judge(const graphql::Attempt& attempt, const graphql::Outcome& outcome,
             const std::string*& sent) const {
    sent = attempt.header.Get("Authorization");
    // A joined answer is the sender's, whose own renewal has run.
    if (sent == nullptr || outcome.joined) return Step::Done;
    if (!refused(outcome)) {
      if (outcome.status == 200) tokens_->Taken(*sent);
      return Step::Done;
    }
    // Refused with a token that another call replaced while this one was on its way (as
    // happens when many calls queue for the connections): the current one is not known to
    // be refused.
    if (tokens_->Replaced(*sent)) return attempt.asked < kMostReplays ? Step::Again : Step::Done;
    const int most = tokens_->WasTaken(*sent) ? kMostReplays : kMostRenewals;
    return attempt.asked < most ? Step::Renew : Step::Done;
  }

  [[nodiscard]] bool refused(const graphql::Outcome& outcome) const {
    if (outcome.status == 401) return true;
    const graphql::errors* list = graphql::ErrorListOf(outcome.error);
    if (list == nullptr) return false;
    const auto& codes = tokens_->renewal().refusedCodes;
    return std::any_of(list->begin(), list->end(), [&](const graphql::ErrorEntry& e) {
      return std::find(codes.begin(), codes.end(), e.Message.Code) != codes.end();
    });
  }

  const std::shared_ptr<TokenSource> tokens_;
};

}  // namespace

TokenSource::TokenSource(Exchange exchange, TokenRenewal renewal)
    : exchange_(std::move(exchange)), renewal_(std::move(renewal)) {}

TokenSource::~TokenSource() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  helperWake_.notify_all();
  if (helper_.joinable()) helper_.join();
}

bool TokenSource::tooOldLocked() const {
  return renewal_.maxAge.count() > 0 &&
         std::chrono::steady_clock::now() - issuedAt_ >= renewal_.maxAge;
}

Result<TokenSource::Authorization> TokenSource::Get(const Context& ctx) {
  std::unique_lock lock(mutex_);
  if (current_ && !tooOldLocked()) return {current_, {}};
  Due due;
  Result<Authorization> got = renewLocked(lock, ctx, current_.get(), due);
  lock.unlock();
  for (const auto& tell : due) tell();
  return got;
}

Result<TokenSource::Authorization> TokenSource::Renew(const Context& ctx,
                                                      std::string_view refused) {
  const std::string sent(refused);
  std::unique_lock lock(mutex_);
  Due due;
  Result<Authorization> got = renewLocked(lock, ctx, &sent, due);
  lock.unlock();
  for (const auto& tell : due) tell();
  return got;
}

void TokenSource::GetAsync(const Context& ctx, Ready ready) {
  std::unique_lock lock(mutex_);
  if (current_ && !tooOldLocked()) {
    Authorization current = current_;
    lock.unlock();
    ready({std::move(current), {}});
    return;
  }
  Waiter waiter{ctx, current_ == nullptr, current_ ? *current_ : std::string(), std::move(ready)};
  awaitLocked(lock, std::move(waiter));
}

void TokenSource::RenewAsync(const Context& ctx, std::string_view refused, Ready ready) {
  std::unique_lock lock(mutex_);
  awaitLocked(lock, {ctx, false, std::string(refused), std::move(ready)});
}

bool TokenSource::Replaced(std::string_view authorization) {
  const std::lock_guard lock(mutex_);
  return current_ && *current_ != authorization;
}

void TokenSource::Taken(std::string_view authorization) {
  if (currentTaken_.load(std::memory_order_relaxed)) return;  // every call after the first
  const std::lock_guard lock(mutex_);
  if (current_ && *current_ == authorization) currentTaken_.store(true, std::memory_order_relaxed);
}

bool TokenSource::WasTaken(std::string_view authorization) {
  const std::lock_guard lock(mutex_);
  return current_ && *current_ == authorization && currentTaken_.load(std::memory_order_relaxed);
}

void TokenSource::awaitLocked(std::unique_lock<std::mutex>& lock, Waiter waiter) {
  if (replaced(waiter.none ? nullptr : &waiter.refused)) {
    Authorization current = current_;
    lock.unlock();
    waiter.ready({std::move(current), {}});
    return;
  }
  const Context ctx = waiter.ctx;
  parked_.push_back(std::move(waiter));
  if (!renewing_) flyLocked(ctx);
}

void TokenSource::flyLocked(const Context& ctx) {
  renewing_ = true;
  flightFor_ = ctx;
  if (!helper_.joinable()) helper_ = std::thread([this] { help(); });
  helperWake_.notify_all();
}

void TokenSource::help() {
  std::unique_lock lock(mutex_);
  for (;;) {
    helperWake_.wait(lock, [&] { return stopping_ || flightFor_; });
    if (stopping_) return;
    const Context ctx = std::move(*flightFor_);
    flightFor_.reset();
    const bool held = current_ != nullptr;
    lock.unlock();
    Result<std::string> exchanged = exchange_(ctx);
    lock.lock();
    Due due;
    landLocked(std::move(exchanged), held, due);
    lock.unlock();
    for (const auto& tell : due) tell();
    lock.lock();
  }
}

void TokenSource::landLocked(Result<std::string> exchanged, bool held, Due& due) {
  auto& [token, err] = exchanged;
  if (held && renewal_.metrics) {
    due.emplace_back([metrics = renewal_.metrics, failure = err] { metrics->Renewed(failure); });
  }
  renewing_ = false;
  ++flights_;
  lastFailure_ = err;
  if (!err) {
    current_ = std::make_shared<const std::string>(schemeWord("") + " " + token);
    issuedAt_ = std::chrono::steady_clock::now();
    currentTaken_.store(false, std::memory_order_relaxed);
  }
  renewed_.notify_all();
  std::vector<Waiter> still;
  for (Waiter& w : parked_) {
    Result<Authorization> told;
    if (replaced(w.none ? nullptr : &w.refused)) {
      told = {current_, {}};
    } else if (shared(lastFailure_)) {
      told = {nullptr, lastFailure_};
    } else if (w.ctx.Done()) {
      told = {nullptr, w.ctx.Err()};
    } else {
      still.push_back(std::move(w));
      continue;
    }
    due.emplace_back([ready = std::move(w.ready), told = std::move(told)] { ready(told); });
  }
  parked_ = std::move(still);
  if (!parked_.empty()) flyLocked(parked_.front().ctx);
}

Result<TokenSource::Authorization> TokenSource::renewLocked(std::unique_lock<std::mutex>& lock,
                                                            const Context& ctx,
                                                            const std::string* refused, Due& due) {
  // Compared by value: the current token may be replaced while this thread waits.
  const std::string stale = refused ? *refused : std::string();
  const std::string* const was = refused ? &stale : nullptr;
  while (renewing_) {
    // Another thread's exchange is under way: its result serves this one too.
    const std::uint64_t flight = flights_;
    while (renewing_ && flights_ == flight) {
      if (ctx.Done()) return {nullptr, ctx.Err()};
      renewed_.wait_for(lock, kWaitSlice);
    }
    if (replaced(was)) return {current_, {}};
    // That exchange failed. Its failure is this thread's too, unless only the other
    // thread's context ended it.
    if (shared(lastFailure_)) return {nullptr, lastFailure_};
  }
  if (replaced(was)) return {current_, {}};

  renewing_ = true;
  const bool held = current_ != nullptr;
  lock.unlock();
  Result<std::string> exchanged = exchange_(ctx);
  lock.lock();
  landLocked(std::move(exchanged), held, due);
  if (lastFailure_) return {nullptr, lastFailure_};
  return {current_, {}};
}

std::shared_ptr<graphql::Link> NewTokenRenewal(std::shared_ptr<TokenSource> tokens) {
  return std::make_shared<Renewal>(std::move(tokens));
}

}  // namespace nimbrel
