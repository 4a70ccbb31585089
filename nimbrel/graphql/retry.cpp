/*
 * Decides after each attempt of a call whether another may follow and how long to wait first. The
 * budget is charged before the attempt limit is checked, so a call's last failure still counts
 * against the clients sharing it. The link itself holds only constant options; the budget's token
 * count changes under its mutex.
 */
#include "nimbrel/graphql/retry.h"

#include <algorithm>
#include <random>
#include <utility>

#include "nimbrel/base/internal/saturate.h"
#include "nimbrel/ctxhttp/failure.h"

namespace nimbrel::graphql {

namespace {

class Retry final : public Link {
 public:
  explicit Retry(RetryOptions options) : options_(std::move(options)) {}

  Verdict After(const Attempt& attempt, const Outcome& outcome) override {
    if (outcome.joined) return {};  // the sender's attempts were the budget's
    const bool retryable = Retryable(attempt.kind, outcome);
    if (options_.budget) {
      // Taken whatever the call's kind and attempts left: the server's health is what it
      // measures.
      if (outcome.status == 200) {
        // Only the status counts, so a 200 refills even if its body lists errors; a 400 or 500
        // leaves the tokens unchanged.
        options_.budget->Succeeded();
      } else if (Retryable(OperationKind::Query, outcome) && !options_.budget->Failed()) {
        return {};
      }
    }
    if (attempt.number >= options_.attempts || !retryable) return {};
    if (outcome.status == 429 || outcome.status == 503) {
      if (const auto asked = ctxhttp::RetryAfter(*outcome.header)) {
        if (*asked > options_.maxRetryAfter) return {};
        // The server's wait is used exactly, without jitter.
        return {true, saturatingCast<std::chrono::nanoseconds>(*asked)};
      }
    }
    return {true, backoff(attempt.number)};
  }

 private:
  // Full jitter: anywhere from nothing to the exponential bound.
  [[nodiscard]] std::chrono::nanoseconds backoff(int failures) const {
    const auto base = std::chrono::nanoseconds(options_.baseDelay);
    const auto cap = std::chrono::nanoseconds(options_.maxDelay);
    auto bound = base;
    // Stopping at the cap keeps the doubling from overflowing. With the defaults, a seventh
    // failure reaches 6400 ms, then is cut to 5 s.
    for (int i = 1; i < failures && bound < cap; ++i) bound *= 2;
    bound = std::min(bound, cap);
    // The distribution below needs an upper end of at least 0.
    if (bound.count() <= 0) return {};
    thread_local std::minstd_rand random{std::random_device{}()};
    std::uniform_int_distribution<std::chrono::nanoseconds::rep> draw(0, bound.count() - 1);
    return std::chrono::nanoseconds(draw(random));
  }

  const RetryOptions options_;
};

}  // namespace

bool RetryBudget::Failed() {
  const std::lock_guard lock(mutex_);
  tokens_ = std::max(0.0, tokens_ - 1);
  // From a full bucket of 10, four straight failures leave 6 and pass; the fifth leaves 5 and is
  // refused.
  return tokens_ > options_.tokens / 2;
}

void RetryBudget::Succeeded() {
  const std::lock_guard lock(mutex_);
  tokens_ = std::min(options_.tokens, tokens_ + options_.refill);
}

double RetryBudget::Tokens() const {
  const std::lock_guard lock(mutex_);
  return tokens_;
}

bool Retryable(OperationKind kind, const Outcome& outcome) {
  // Without a status, the error alone decides.
  if (outcome.status == 0) {
    if (kind == OperationKind::Mutation) return ctxhttp::NeverSent(outcome.error);
    return ctxhttp::Transient(outcome.error);
  }
  if (kind == OperationKind::Mutation) return false;
  switch (outcome.status) {
    case 429:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::shared_ptr<Link> NewRetry(RetryOptions options) {
  return std::make_shared<Retry>(std::move(options));
}

}  // namespace nimbrel::graphql
