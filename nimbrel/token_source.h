// An access token that renews: the token exchange run again when the service refuses the
// token or when it has grown older than a maximum age, once however many threads need it
// at the same moment. Several service clients may share one source.
//
//   auto tokens = nimbrel::NewTokenSource(clientID, appSecret, /*isDev=*/false, {},
//                                         {.refusedCodes = {2021}, .maxAge = 50min});
//   nimbrel::ClientOptions options{.tokens = tokens};
//   auto [a, err] = nimbrel::NewClientOrError(ctx, clientID, appSecret, false, options);
//   auto [b, err2] = nimbrel::NewClientOrError(ctx, clientID, appSecret, false, options);
//
// A refused call is sent again with the new token; a call refused with a token that another
// call had replaced meanwhile goes again with the current one, without a renewal. Each
// replay carries a newer token than the one refused. A token the service never took is
// renewed twice at most for a call, then the refusal is its result; one it took, and that
// has expired since (a call waited for a connection longer than a token lives), is renewed
// as long as the call's context lasts, sixteen replays at most. On a driver (graphql::Async)
// nothing waits on the driver's thread: a call that needs a token the source does not have yet is
// parked and resumed when it comes, the exchange running on a thread of the source's own. The token
// is kept only here and in the requests that carry it; it is never part of an error text
// or of a Log line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/chain.h"

namespace nimbrel {

namespace graphql {
class Metrics;
}

// When a token counts as refused or too old.
struct TokenRenewal {
  // Codes of the service's error entries that mean the token was refused, beside HTTP 401
  // (the sandbox's is 2021).
  std::vector<std::int64_t> refusedCodes = {};
  // A token older than this is renewed before it is used; zero for no maximum age.
  std::chrono::steady_clock::duration maxAge = {};
  // Counts each exchange that replaces a held token, refused or too old, with its error
  // (nimbrel.token.renewals, nimbrel/graphql/metrics.h); null for none. The first token is
  // no renewal.
  std::shared_ptr<graphql::Metrics> metrics = nullptr;
};

// Thread-safety: every operation may run on any thread at any time.
class NIMBREL_EXPORT TokenSource {
 public:
  // Yields a fresh access token or the exchange's error.
  using Exchange = std::function<Result<std::string>(const Context&)>;
  // The Authorization value of a token: "Bearer <token>".
  using Authorization = std::shared_ptr<const std::string>;

  // What GetAsync and RenewAsync give their result to.
  using Ready = std::function<void(Result<Authorization>)>;

  TokenSource(Exchange exchange, TokenRenewal renewal);
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;
  // Waits for an exchange that GetAsync or RenewAsync started, if one is under way.
  ~TokenSource();

  // The current token; runs the exchange first when there is none yet or it is older than
  // the maximum age.
  Result<Authorization> Get(const Context& ctx);
  // Replaces the token that the service refused (as the Authorization value it was sent
  // in). When another thread has already replaced it, or is replacing it now, that token
  // is returned (waited for) and no exchange runs. Fails with the exchange's error, shared
  // by every thread that waited for it.
  Result<Authorization> Renew(const Context& ctx, std::string_view refused);

  // As Get and Renew, but never waiting: `ready` gets the result at once when there is
  // one, or else once the exchange under way, or one that this call starts on the source's
  // own thread, has ended; it is then called on that thread or on the thread that ran the
  // exchange, and must not destroy the source. One exchange serves every caller, waiting
  // or not. A call whose context ends meanwhile is not told: its own watch must end it.
  void GetAsync(const Context& ctx, Ready ready);
  void RenewAsync(const Context& ctx, std::string_view refused, Ready ready);

  // Whether the source has replaced the token of `authorization` (as it was sent) since.
  bool Replaced(std::string_view authorization);
  // The service took `authorization` (as it was sent): a later refusal of it, while it is
  // still the current token, means that it expired, not that it was never good.
  void Taken(std::string_view authorization);
  // Whether `authorization` is the current token and the service took it.
  bool WasTaken(std::string_view authorization);

  const TokenRenewal& renewal() const { return renewal_; }

 private:
  struct Waiter {
    Context ctx;
    bool none;            // waiting for the first token
    std::string refused;  // else: waiting for one that is not this
    Ready ready;
  };
  using Due = std::vector<std::function<void()>>;

  bool tooOldLocked() const;
  // Renews unless the current token is no longer `refused` (null: none yet); `lock` held
  // on entry and exit. What parked callers are to be told lands in `due`.
  Result<Authorization> renewLocked(std::unique_lock<std::mutex>& lock, const Context& ctx,
                                    const std::string* refused, Due& due);
  void awaitLocked(std::unique_lock<std::mutex>& lock, Waiter waiter);
  // Ends an exchange: the result is kept and every waiter is woken or told (in `due`), and
  // one that replaced a `held` token is counted.
  void landLocked(Result<std::string> exchanged, bool held, Due& due);
  // Hands an exchange to the source's own thread.
  void flyLocked(const Context& ctx);
  void help();
  bool replaced(const std::string* refused) const {
    return current_ && (refused == nullptr || *current_ != *refused);
  }

  const Exchange exchange_;
  const TokenRenewal renewal_;

  std::mutex mutex_;
  std::condition_variable renewed_;
  Authorization current_;  // null: none yet
  // Whether the service took current_; set under mutex_, read first without it.
  std::atomic<bool> currentTaken_{false};
  std::chrono::steady_clock::time_point issuedAt_{};
  bool renewing_ = false;
  std::uint64_t flights_ = 0;   // exchanges finished, for a waiter to see its flight's end
  Error lastFailure_;           // of the last exchange that finished
  std::vector<Waiter> parked_;  // GetAsync's and RenewAsync's callers

  // The source's own thread, started by the first exchange it runs.
  std::thread helper_;
  std::condition_variable helperWake_;
  std::optional<Context> flightFor_;  // an exchange for it to run, with this context
  bool stopping_ = false;
};

// The link that sends every attempt with the source's token and, when the service refuses
// it (HTTP 401 or one of the renewal's codes), renews it and asks for the call once more.
NIMBREL_EXPORT std::shared_ptr<graphql::Link> NewTokenRenewal(std::shared_ptr<TokenSource> tokens);

struct ClientOptions;

// A source whose exchange is the service client's token exchange, sent as NewClientOrError
// sends it (the endpoint of `isDev`, the HTTP client and links of `options`). Nothing is
// sent before the first token is wanted.
NIMBREL_EXPORT std::shared_ptr<TokenSource> NewTokenSource(std::string clientID,
                                                           std::string appSecret, bool isDev,
                                                           const ClientOptions& options,
                                                           TokenRenewal renewal);

}  // namespace nimbrel
