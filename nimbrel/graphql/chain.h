// The chain of links around every exchange of a Client: each link sees an attempt before it
// is sent and what came of it afterwards, may set headers for that attempt alone, and may
// ask for another attempt after a wait. Query, Mutate and RunAll go through the same chain
// (a batch stays concurrent: each round of attempts is sent together). Retries (retry.h),
// token renewal (nimbrel/token_source.h) and traces are links; a caller's own sits beside
// them:
//
//   struct Stamp final : graphql::Link {
//     void Before(graphql::Attempt& a) override { a.header.Set("X-Request-Id", newId()); }
//   };
//   client.Links = {graphql::NewRetry(), std::make_shared<Stamp>()};
//
// Before runs in the links' order, After in the reverse order. Without links a call is one
// exchange, exactly as before.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

enum class OperationKind { Query, Mutation };

// One attempt of a call, as the links see it. Valid only during the Before or After call
// that receives it.
struct Attempt {
  OperationKind kind;
  std::string_view name;      // the operation's name, or else its first root field's ("login")
  std::string_view document;  // the GraphQL document as sent
  const Variables& variables;
  const Context& ctx;
  std::string_view url;  // the endpoint
  int number;            // 1 for the first attempt of the call
  // The wait before this attempt, after the last one's outcome asked for another; zero for
  // the first.
  std::chrono::nanoseconds waited;
  // How many times the link being called asked for another attempt of this call so far.
  int asked;
  // Sent with this attempt alone, replacing fields of the same name (Authorization too).
  ctxhttp::Header& header;
  // Set by a link's Before, ends the call with this error before anything is sent.
  Error failure{};
  // "GET" for a query that the client's Form sends so (request_form.h), else "POST".
  std::string_view method = "POST";
};

// What came of an attempt.
struct Outcome {
  int status = 0;                             // 0 when no response came
  const ctxhttp::Header* header = nullptr;    // the response's, null when none came
  const ctxhttp::Timings* timings = nullptr;  // the exchange's, null when no response came
  const Error& error;                         // what the call returns unless a link asks again
  // Set for a call that sent nothing: it took the answer of an identical query in flight
  // (Client::ShareQueries), after the sending call's links had their say. Its call ends with
  // it whatever the links answer; a link that counts exchanges or acts on answers leaves
  // it alone, the sender's attempt having counted already.
  bool joined = false;
};

// A link's answer after an attempt: no further attempt, or another after `wait`.
struct Verdict {
  bool again = false;
  std::chrono::nanoseconds wait{};
};

// Thread-safety: the links of a client are called from every thread that runs an exchange
// through it, at the same time.
class NIMBREL_EXPORT Link {
 public:
  virtual ~Link() = default;
  virtual void Before(Attempt& attempt);
  virtual Verdict After(const Attempt& attempt, const Outcome& outcome);

  // A call on a driver (graphql::Async) runs these instead, on the driver's thread (the
  // first attempt's Before on the starting thread), where waiting would hold up every other
  // operation of the driver. A link that may have to wait (for a token, say) overrides them
  // and calls `resume` exactly once, at once or later from any thread; the attempt and the
  // outcome stay valid until then, and the call goes on on the driver's thread. A call whose
  // context ends, or whose driver is destroyed, meanwhile ends without waiting for `resume`
  // (which then does nothing). By default they call Before and After and resume at once.
  virtual void BeforeOn(ctxhttp::Driver& driver, Attempt& attempt, std::function<void()> resume);
  virtual void AfterOn(ctxhttp::Driver& driver, const Attempt& attempt, const Outcome& outcome,
                       std::function<void(Verdict)> resume);
};

// The detail of the error of a call that its context ended while a retry was due.
class NIMBREL_EXPORT CallFailure final : public ErrorDetail {
 public:
  CallFailure(Error last, int attempts) : last_(std::move(last)), attempts_(attempts) {}
  const Error& last() const { return last_; }
  int attempts() const { return attempts_; }

 private:
  Error last_;
  int attempts_;
};

// The "Retry-After" of the answer that `err` came from (a 429 or 503; another status's is
// not read), or of the last attempt's for a call that its context ended; none when there
// was none (ctxhttp::RetryAfter reads it).
NIMBREL_EXPORT std::optional<std::chrono::seconds> RetryAfterOf(const Error& err);
// For a call that ended because its context ended while a retry was due: the last
// attempt's error. Otherwise null.
NIMBREL_EXPORT const Error* LastFailureOf(const Error& err);

}  // namespace nimbrel::graphql
