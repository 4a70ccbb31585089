// The retry link: another attempt after a failure that another attempt may cure, when
// repeating the call is safe, with exponential backoff and full jitter.
//
//   client.Links = {graphql::NewRetry({.attempts = 5})};
//   auto [ctx, cancel] = nimbrel::WithTimeout(nimbrel::Context::Background(), 10s);
//   nimbrel::Error err = client.Query(ctx, q);   // no attempt starts after the 10 s
//
// A query is tried again after a transport failure (not a refused certificate or an
// address that does not parse), and after 502, 503, 504 and 429. A mutation is tried again
// only when none of it can have reached the server: the name not resolved, the connection
// refused, the TLS handshake failed (the transport itself sends once more an HTTP/2
// request that a GOAWAY shows the server never processed). Never after an answer of the server's
// error list, another status, or a body that does not decode. A "Retry-After" of a 429 or
// 503 sets the wait (seconds or an HTTP date); one longer than maxRetryAfter, however far
// off (a count too large to hold, a date in year 9999), ends the call with that answer,
// its wait reachable through RetryAfterOf. One on a 502 or 504, statuses it has no meaning
// for, is not read: their waits are the backoff's. An unreadable one (a negative count,
// no date) is as none.
//
// A budget (RetryBudget) keeps retries from making an outage worse: shared by every client
// that calls one server, it lets a retry go only while its calls mostly succeed.
//
//   auto budget = std::make_shared<graphql::RetryBudget>();
//   client.Links = {graphql::NewRetry({.budget = budget})};
//   other.Links = {graphql::NewRetry({.budget = budget})};
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "nimbrel/base/export.h"
#include "nimbrel/graphql/chain.h"

namespace nimbrel::graphql {

// A token bucket over the attempts of the calls that share it: each attempt that fails in a
// way a retry may cure (a transport failure, 429, 502, 503, 504) takes one token, each
// attempt the server answers with 200 gives back `refill`, and a retry may go only while more
// than half of `tokens` are left. So once failures outnumber successes about 1 / refill to 1,
// each call is one attempt until the server recovers: in an outage, attempts per call tend
// to 1. A server's answer that asks for no retry (a "Retry-After" past maxRetryAfter) takes
// its token too. Thread-safe.
class NIMBREL_EXPORT RetryBudget {
 public:
  struct Options {
    double tokens = 10;   // the bucket's size; it starts full
    double refill = 0.1;  // given back by each success
  };
  RetryBudget() : RetryBudget(Options{}) {}
  explicit RetryBudget(Options options) : options_(options), tokens_(options.tokens) {}

  // Takes the outcome of one attempt; returns whether a retry of it may go.
  bool Failed();
  void Succeeded();
  // The tokens left, for a caller's watch.
  double Tokens() const;

 private:
  const Options options_;
  mutable std::mutex mutex_;
  double tokens_;
};

struct RetryOptions {
  // Attempts in all, the first included.
  int attempts = 4;
  // The wait after the n-th failure is drawn evenly from [0, min(maxDelay, baseDelay * 2^(n-1))).
  std::chrono::milliseconds baseDelay{100};
  std::chrono::milliseconds maxDelay{std::chrono::seconds(5)};
  // The longest "Retry-After" that is waited for.
  std::chrono::seconds maxRetryAfter{60};
  // When set, retries also need its leave; shared by every client that names it.
  std::shared_ptr<RetryBudget> budget{};
};

// Whether another attempt of a call of `kind` is safe and may help after `outcome`.
NIMBREL_EXPORT bool Retryable(OperationKind kind, const Outcome& outcome);

NIMBREL_EXPORT std::shared_ptr<Link> NewRetry(RetryOptions options = {});

}  // namespace nimbrel::graphql
