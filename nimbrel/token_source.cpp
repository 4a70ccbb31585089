#include "nimbrel/token_source.h"

#include <algorithm>
#include <utility>

#include "nimbrel/bearer.h"
#include "nimbrel/graphql/errors.h"

namespace nimbrel {

namespace {

// How often a thread waiting for another's exchange looks at its own context.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);

class Renewal final : public graphql::Link {
 public:
  explicit Renewal(std::shared_ptr<TokenSource> tokens) : tokens_(std::move(tokens)) {}

  void Before(graphql::Attempt& attempt) override {
    auto [authorization, err] = tokens_->Get(attempt.ctx);
    if (err) {
      attempt.failure = err;
      return;
    }
    attempt.header.Set("Authorization", *authorization);
  }

  graphql::Verdict After(const graphql::Attempt& attempt,
                         const graphql::Outcome& outcome) override {
    if (attempt.asked > 0 || !refused(outcome)) return {};
    const std::string* sent = attempt.header.Get("Authorization");
    if (sent == nullptr) return {};
    // The next Before takes the new token; a failed exchange leaves the refusal as the
    // call's error.
    auto [authorization, err] = tokens_->Renew(attempt.ctx, *sent);
    return {!err, {}};
  }

 private:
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

Result<TokenSource::Authorization> TokenSource::Get(const Context& ctx) {
  std::unique_lock lock(mutex_);
  const bool tooOld = renewal_.maxAge.count() > 0 &&
                      std::chrono::steady_clock::now() - issuedAt_ >= renewal_.maxAge;
  if (current_ && !tooOld) return {current_, {}};
  return renewLocked(lock, ctx, current_.get());
}

Result<TokenSource::Authorization> TokenSource::Renew(const Context& ctx,
                                                      std::string_view refused) {
  const std::string sent(refused);
  std::unique_lock lock(mutex_);
  return renewLocked(lock, ctx, &sent);
}

Result<TokenSource::Authorization> TokenSource::renewLocked(std::unique_lock<std::mutex>& lock,
                                                            const Context& ctx,
                                                            const std::string* refused) {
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
    const ErrorKind kind = lastFailure_.kind();
    if (kind != ErrorKind::Canceled && kind != ErrorKind::DeadlineExceeded) {
      return {nullptr, lastFailure_};
    }
  }
  if (replaced(was)) return {current_, {}};

  renewing_ = true;
  lock.unlock();
  auto [token, err] = exchange_(ctx);
  lock.lock();
  renewing_ = false;
  ++flights_;
  lastFailure_ = err;
  if (!err) {
    current_ = std::make_shared<const std::string>(schemeWord("") + " " + token);
    issuedAt_ = std::chrono::steady_clock::now();
  }
  renewed_.notify_all();
  if (err) return {nullptr, err};
  return {current_, {}};
}

std::shared_ptr<graphql::Link> NewTokenRenewal(std::shared_ptr<TokenSource> tokens) {
  return std::make_shared<Renewal>(std::move(tokens));
}

}  // namespace nimbrel
