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
// A refused call is sent once more with the new token. The token is kept only here and in
// the requests that carry it; it is never part of an error text or of a Log line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/chain.h"

namespace nimbrel {

// When a token counts as refused or too old.
struct TokenRenewal {
  // Codes of the service's error entries that mean the token was refused, beside HTTP 401
  // (the sandbox's is 2021).
  std::vector<std::int64_t> refusedCodes = {};
  // A token older than this is renewed before it is used; zero for no maximum age.
  std::chrono::steady_clock::duration maxAge = {};
};

// Thread-safety: every operation may run on any thread at any time.
class NIMBREL_EXPORT TokenSource {
 public:
  // Yields a fresh access token or the exchange's error.
  using Exchange = std::function<Result<std::string>(const Context&)>;
  // The Authorization value of a token: "Bearer <token>".
  using Authorization = std::shared_ptr<const std::string>;

  TokenSource(Exchange exchange, TokenRenewal renewal);

  // The current token; runs the exchange first when there is none yet or it is older than
  // the maximum age.
  Result<Authorization> Get(const Context& ctx);
  // Replaces the token that the service refused (as the Authorization value it was sent
  // in). When another thread has already replaced it, or is replacing it now, that token
  // is returned (waited for) and no exchange runs. Fails with the exchange's error, shared
  // by every thread that waited for it.
  Result<Authorization> Renew(const Context& ctx, std::string_view refused);

  const TokenRenewal& renewal() const { return renewal_; }

 private:
  // Renews unless the current token is no longer `refused` (null: none yet); `lock` held
  // on entry and exit.
  Result<Authorization> renewLocked(std::unique_lock<std::mutex>& lock, const Context& ctx,
                                    const std::string* refused);
  bool replaced(const std::string* refused) const {
    return current_ && (refused == nullptr || *current_ != *refused);
  }

  const Exchange exchange_;
  const TokenRenewal renewal_;

  std::mutex mutex_;
  std::condition_variable renewed_;
  Authorization current_;  // null: none yet
  std::chrono::steady_clock::time_point issuedAt_{};
  bool renewing_ = false;
  std::uint64_t flights_ = 0;  // exchanges finished, for a waiter to see its flight's end
  Error lastFailure_;          // of the last exchange that finished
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
