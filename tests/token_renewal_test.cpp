// Token renewal on a driver: a call waiting for a token is parked, not the driver's thread,
// one exchange serves blocking and parked callers alike, and a parked call still ends with
// its context or its driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/token_source.h"
#include "tests/support/async_support.h"
#include "tests/support/loopback_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::kViewerAnswer;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ServerResponse;
using testing::ViewerQuery;

// A token exchange that hands out "t1", "t2"... and, from exchange `stallFrom` on, stalls
// until the test releases it or the caller's context ends.
class Exchanges {
 public:
  explicit Exchanges(int stallFrom) : stallFrom_(stallFrom) {}

  TokenSource::Exchange Function() {
    return [this](const Context& ctx) -> Result<std::string> {
      std::unique_lock lock(mutex_);
      const int n = ++count_;
      changed_.notify_all();
      while (n >= stallFrom_ && !released_ && !ctx.Done()) changed_.wait_for(lock, 1ms);
      if (n >= stallFrom_ && !released_) {
        ++ended_;
        changed_.notify_all();
        return {{}, ctx.Err()};
      }
      if (failure_) return {{}, *failure_};
      return {"t" + std::to_string(n), {}};
    };
  }
  // Waits until `n` exchanges have begun.
  bool Begun(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }
  // Waits until `n` exchanges have ended with their context while they stalled.
  bool EndedByContext(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return ended_ >= n; });
  }
  void Release(std::optional<Error> failure = std::nullopt) {
    const std::lock_guard lock(mutex_);
    released_ = true;
    failure_ = std::move(failure);
  }
  int count() {
    const std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  const int stallFrom_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  int ended_ = 0;
  bool released_ = false;
  std::optional<Error> failure_;
};

// A server that answers every request, but 401 to one sent with `refused`.
class Server {
 public:
  explicit Server(std::string refused) {
    server.SetHandler(
        [refused = std::move(refused)](const RecordedRequest& req, ServerResponse& res) {
          if (req.Header("Authorization") == refused) {
            res.status = 401;
            return;
          }
          res.set_content(kViewerAnswer, "application/json");
        });
  }
  LoopbackServer server;
};

struct ParkCase {
  const char* name;
  bool refusedFirst;  // the first token is had at once and refused: the renewal stalls
};

class ParkedCallTest : public ::testing::TestWithParam<ParkCase> {};

TEST_P(ParkedCallTest, TheDriversOtherWorkGoesOnWhileAnExchangeStalls) {
  const ParkCase& c = GetParam();
  Exchanges exchanges(c.refusedFirst ? 2 : 1);
  auto tokens = std::make_shared<TokenSource>(exchanges.Function(), TokenRenewal{});
  if (c.refusedFirst) {
    ASSERT_EQ(*tokens->Get(Context::Background()).value, "Bearer t1");
  }
  Server s(c.refusedFirst ? "Bearer t1" : "none");
  graphql::Client renewing = graphql::NewClient(s.server.Url("/graphql"));
  renewing.Links = {NewTokenRenewal(tokens)};
  graphql::Client plain = graphql::NewClient(s.server.Url("/graphql"));
  ctxhttp::Driver driver;

  ViewerQuery parkedRecord;
  std::future<Error> parked = graphql::Async(renewing, driver)
                                  .Query(Context::Background(), parkedRecord, graphql::useFuture);
  ASSERT_TRUE(exchanges.Begun(c.refusedFirst ? 2 : 1));
  // A blocking caller meanwhile shares the exchange under way.
  std::future<Result<TokenSource::Authorization>> blocking = std::async(std::launch::async, [&] {
    return c.refusedFirst ? tokens->Renew(Context::Background(), "Bearer t1")
                          : tokens->Get(Context::Background());
  });

  // The same driver completes other operations, posted tasks included, while it stalls.
  ViewerQuery other;
  std::future<Error> done =
      graphql::Async(plain, driver).Query(Context::Background(), other, graphql::useFuture);
  ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(other.V.Login.value, "octo");
  std::promise<void> posted;
  driver.Post([&] { posted.set_value(); });
  ASSERT_EQ(posted.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(parked.wait_for(0s), std::future_status::timeout);

  exchanges.Release();
  ASSERT_EQ(parked.wait_for(kPatience), std::future_status::ready);
  const Error err = parked.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(parkedRecord.V.Login.value, "octo");
  const std::string expected = c.refusedFirst ? "Bearer t2" : "Bearer t1";
  Result<TokenSource::Authorization> shared = blocking.get();
  ASSERT_FALSE(shared.error) << shared.error.message();
  EXPECT_EQ(*shared.value, expected);
  EXPECT_EQ(exchanges.count(), c.refusedFirst ? 2 : 1);
  EXPECT_EQ(s.server.requests().back().Header("Authorization"), expected);
}

INSTANTIATE_TEST_SUITE_P(Renewals, ParkedCallTest,
                         ::testing::Values(ParkCase{"TheFirstToken", false},
                                           ParkCase{"ARenewalAfterARefusal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParkedCallEndTest, ItsContextOrItsDriverEndsAParkedCall) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "the driver is destroyed" : "the context is cancelled");
    Exchanges exchanges(1);
    auto tokens = std::make_shared<TokenSource>(exchanges.Function(), TokenRenewal{});
    Server s("none");
    graphql::Client renewing = graphql::NewClient(s.server.Url("/graphql"));
    renewing.Links = {NewTokenRenewal(tokens)};
    auto driver = std::make_unique<ctxhttp::Driver>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    ViewerQuery record;
    std::future<Error> parked =
        graphql::Async(renewing, *driver).Query(ctx, record, graphql::useFuture);
    ASSERT_TRUE(exchanges.Begun(1));
    if (destroy) {
      driver.reset();
      ASSERT_EQ(parked.wait_for(0s), std::future_status::ready);
    } else {
      cancel();
      ASSERT_EQ(parked.wait_for(kPatience), std::future_status::ready);
    }
    const Error err = parked.get();
    EXPECT_EQ(err.kind(), ErrorKind::Canceled);
    EXPECT_EQ(err.message(), destroy ? "driver shut down" : ctx.Err().message());
    // A destroyed driver leaves the exchange under way to go on, its token coming to no
    // one; a cancelled context ends the exchange made for it, and the next caller makes
    // its own.
    if (!destroy) {
      ASSERT_TRUE(exchanges.EndedByContext(1));
    }
    exchanges.Release();
    EXPECT_EQ(*tokens->Get(Context::Background()).value, destroy ? "Bearer t1" : "Bearer t2");
    EXPECT_TRUE(s.server.requests().empty());
    cancel();
  }
}

// How a caller waits for an exchange that another started.
enum class Waits { Blocking, Parked };

struct WaiterCase {
  const char* name;
  Waits waits;
  bool ownerCancelled;  // the owner's exchange ends with its context; else with a failure
};

class TokenWaiterTest : public ::testing::TestWithParam<WaiterCase> {};

// A waiter takes the owner's failure as its own, unless only the owner's context ended the
// exchange: then it runs one of its own.
TEST_P(TokenWaiterTest, AWaiterSharesTheOwnersFailureUnlessOnlyItsContextEnded) {
  const WaiterCase& c = GetParam();
  Exchanges exchanges(1);
  TokenSource tokens(
      [&, first = exchanges.Function()](const Context& ctx) -> Result<std::string> {
        if (exchanges.count() >= 1) return {"t2", {}};  // the waiter's own
        return first(ctx);
      },
      {});
  auto [ownerCtx, cancelOwner] = WithCancel(Context::Background());
  std::future<Result<TokenSource::Authorization>> owner =
      std::async(std::launch::async, [&, ctx = ownerCtx] { return tokens.Get(ctx); });
  ASSERT_TRUE(exchanges.Begun(1));
  std::promise<Result<TokenSource::Authorization>> told;
  std::future<Result<TokenSource::Authorization>> waiter;
  if (c.waits == Waits::Parked) {
    tokens.GetAsync(Context::Background(),
                    [&](Result<TokenSource::Authorization> r) { told.set_value(std::move(r)); });
    waiter = told.get_future();
  } else {
    waiter = std::async(std::launch::async, [&] { return tokens.Get(Context::Background()); });
    std::this_thread::sleep_for(50ms);  // in its wait, most likely; either way the same result
  }
  if (c.ownerCancelled) {
    cancelOwner();
  } else {
    exchanges.Release(Error(ErrorKind::Transport, "down"));
  }
  EXPECT_TRUE(owner.get().error);
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  auto [authorization, err] = waiter.get();
  if (c.ownerCancelled) {
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(authorization);
    EXPECT_EQ(*authorization, "Bearer t2");
  } else {
    EXPECT_EQ(err.message(), "down");
    EXPECT_FALSE(authorization);
  }
  cancelOwner();
}

INSTANTIATE_TEST_SUITE_P(
    Waiters, TokenWaiterTest,
    ::testing::Values(WaiterCase{"BlockingAfterACancel", Waits::Blocking, true},
                      WaiterCase{"BlockingAfterAFailure", Waits::Blocking, false},
                      WaiterCase{"ParkedAfterACancel", Waits::Parked, true},
                      WaiterCase{"ParkedAfterAFailure", Waits::Parked, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenWaiterTest, AWaiterWhoseContextEndsStopsWaitingWhileTheExchangeGoesOn) {
  Exchanges exchanges(1);
  TokenSource tokens(exchanges.Function(), {});
  std::future<Result<TokenSource::Authorization>> owner =
      std::async(std::launch::async, [&] { return tokens.Get(Context::Background()); });
  ASSERT_TRUE(exchanges.Begun(1));
  // The release comes late, and only as a safety net: the waiter's deadline ends its wait.
  std::atomic<bool> waited{false};
  std::thread releaser([&] {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !waited && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    exchanges.Release();
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  const Result<TokenSource::Authorization> got = tokens.Get(ctx);
  waited = true;
  releaser.join();
  EXPECT_EQ(got.error.kind(), ErrorKind::DeadlineExceeded);
  EXPECT_FALSE(got.value);
  EXPECT_EQ(*owner.get().value, "Bearer t1");
  EXPECT_EQ(exchanges.count(), 1);
  cancel();
}

// How often one call renews the current token when the service refuses it: a token the
// service never took may be bad for good, one it took has expired.
struct ExpiryCase {
  const char* name;
  bool taken;     // each token served another call before its refusal
  int refusals;   // attempts refused before the service takes one; -1 for all
  bool onDriver;  // graphql::Async, else the blocking call
  int exchanges;  // the first token's and the renewals
};

class TokenExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(TokenExpiryTest, ATokenThatServedAndExpiredIsRenewedAsOftenAsItIsRefused) {
  const ExpiryCase& c = GetParam();
  std::atomic<int> exchanged{0};
  auto tokens = std::make_shared<TokenSource>(
      [&](const Context&) -> Result<std::string> {
        return {"t" + std::to_string(++exchanged), {}};
      },
      TokenRenewal{});
  std::atomic<int> attempts{0};
  LoopbackServer server;
  server.SetHandler([&](const RecordedRequest& req, ServerResponse& res) {
    const int n = ++attempts;
    if (c.refusals < 0 || n <= c.refusals) {
      // As another call's answer with the token would have.
      if (c.taken) tokens->Taken(req.Header("Authorization").value_or(""));
      res.status = 401;
      return;
    }
    res.set_content(kViewerAnswer, "application/json");
  });
  graphql::Client client = graphql::NewClient(server.Url("/graphql"));
  client.Links = {NewTokenRenewal(tokens)};
  ViewerQuery q;
  Error err;
  if (c.onDriver) {
    ctxhttp::Driver driver;
    std::future<Error> f =
        graphql::Async(client, driver).Query(Context::Background(), q, graphql::useFuture);
    ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
    err = f.get();
  } else {
    err = client.Query(Context::Background(), q);
  }
  EXPECT_EQ(exchanged, c.exchanges);
  EXPECT_EQ(attempts, c.exchanges);  // each token sent once
  if (c.refusals < 0) {
    EXPECT_EQ(err.code(), 401) << err.message();
  } else {
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(q.V.Login.value, "octo");
    EXPECT_EQ(server.requests().back().Header("Authorization"),
              "Bearer t" + std::to_string(c.exchanges));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TokenExpiryTest,
    ::testing::Values(ExpiryCase{"NeverTakenTwoRenewals", false, -1, false, 3},
                      ExpiryCase{"NeverTakenTwoRenewalsOnADriver", false, -1, true, 3},
                      ExpiryCase{"TakenRenewedUntilOneServes", true, 5, false, 6},
                      ExpiryCase{"TakenRenewedUntilOneServesOnADriver", true, 5, true, 6},
                      ExpiryCase{"TakenEveryTimeStopsAtSixteenReplays", true, -1, false, 17},
                      ExpiryCase{"TakenEveryTimeStopsOnADriver", true, -1, true, 17}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel
