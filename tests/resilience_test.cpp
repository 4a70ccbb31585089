// The service client's policies against the sandbox with its fault switches: retries that
// know what is safe, Retry-After, and a token that renews once for every thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/nimbrel.h"
#include "nimbrel/password.h"
#include "nimbrel/token_source.h"
#include "tests/support/sandbox.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Sandbox;

// The sandbox's refusal of an access token.
constexpr std::int64_t kRefusedToken = 2021;

// The waits and statuses of every attempt, as a caller's link sees them.
class Watch final : public graphql::Link {
 public:
  // One entry for each attempt, copied out so it outlives the call. The number restarts with each
  // call, waited is the pause before that attempt, and authorization is empty when the request
  // carried no such header, as in a token exchange.
  struct Seen {
    int number;
    std::chrono::nanoseconds waited;
    int status;
    std::string authorization;
  };
  // Returns a default Verdict, so the watch only records. Listed after a retry link, it still sees
  // each attempt separately, a 429 and its retry as two entries.
  graphql::Verdict After(const graphql::Attempt& a, const graphql::Outcome& o) override {
    const std::string* auth = a.header.Get("Authorization");
    // Guards the append alone. The tests read seen without the lock, which holds only because
    // their calls have returned by then.
    const std::lock_guard lock(mutex);
    seen.push_back({a.number, a.waited, o.status, auth ? *auth : ""});
    return {};
  }
  std::mutex mutex;
  std::vector<Seen> seen;
};

class ResilienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::Available()) FAIL() << Sandbox::kMissing;
    sandbox = std::make_unique<Sandbox>();
    auto [key, err] =
        ReadPublicKeyFile(NIMBREL_SOURCE_DIR "/sandbox/keys/development-public-key.pem");
    ASSERT_FALSE(err) << err.message();
    SetServicePublicKey(key);
  }

  ClientOptions Options(std::vector<std::shared_ptr<graphql::Link>> links = {}) const {
    ClientOptions options;
    options.endpoints.development = sandbox->Host();
    options.links = std::move(links);
    return options;
  }
  std::unique_ptr<Client> Connect(const ClientOptions& options) const {
    auto [client, err] = NewClientOrError(Context::Background(), Sandbox::ClientID(),
                                          Sandbox::AppSecret(), /*isDev=*/true, options);
    EXPECT_FALSE(err) << err.message();
    return std::move(client);
  }
  std::shared_ptr<TokenSource> Tokens(const ClientOptions& options, TokenRenewal renewal) const {
    return NewTokenSource(Sandbox::ClientID(), Sandbox::AppSecret(), /*isDev=*/true, options,
                          std::move(renewal));
  }
  // A client with a token source, against a sandbox that refuses tokens `seconds` old.
  std::unique_ptr<Client> ConnectWithTokensOf(int seconds) const {
    sandbox->Faults(R"({"tokenMaxAge":)" + std::to_string(seconds) + "}");
    ClientOptions options = Options();
    options.tokens = Tokens(options, {.refusedCodes = {kRefusedToken}});
    return Connect(options);
  }
  UserLoginInput Login(int i) const {
    UserLoginInput input;
    input.Email = Sandbox::Email();
    input.Password = Sandbox::Password();
    input.RegisterInClient = Sandbox::ClientID();
    input.LastIP = "10.0.0." + std::to_string(i);  // every login's arguments differ
    return input;
  }

  // Runs `calls` status checks on `threads` threads at once; returns the failures' texts.
  static std::vector<std::string> CheckMany(const Client& client, int threads, int calls) {
    std::mutex mutex;
    std::vector<std::string> failures;
    // Holds the threads until all have started, so that their first calls overlap.
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        start.arrive_and_wait();
        // Deals the calls out in strides: with 8 threads and 1000 calls, thread 3 makes calls 3,
        // 11, 19 up to 995, which is 125 calls. If the division leaves a remainder, the first
        // threads make one call more.
        for (int i = t; i < calls; i += threads) {
          auto [answer, err] = client.CheckLoginStatus({graphql::String("none")});
          // The error is tested first, so the answer is read only after success. An answer with
          // another code counts as a failure too.
          if (err || answer.CheckLoginStatus.Code.value != 2206) {
            const std::lock_guard lock(mutex);
            failures.push_back(err ? err.message() : "wrong answer");
          }
        }
      });
    }
    // The threads hold references to the locals above, so they must end before the return; after
    // the joins, failures needs no lock.
    for (auto& thread : pool) thread.join();
    return failures;
  }

  std::unique_ptr<Sandbox> sandbox;
};

// About 30% of the requests fail: 503s, 429s and connections reset before or after the
// operation ran.
constexpr std::string_view kTransientFaults =
    R"({"seed":%SEED%,"rules":[{"fault":"503","rate":0.1,"field":"%FIELD%"},
        {"fault":"429","rate":0.1,"retryAfter":"0","field":"%FIELD%"},
        {"fault":"reset-after-read","rate":0.07,"field":"%FIELD%"},
        {"fault":"reset-before-answer","rate":0.07,"field":"%FIELD%"}]})";

std::string Faults(std::string_view field, int seed) {
  std::string text(kTransientFaults);
  for (auto [key, value] : {std::pair<std::string, std::string>{"%FIELD%", std::string(field)},
                            {"%SEED%", std::to_string(seed)}}) {
    // Each search restarts at the beginning and runs until the key is gone: four rounds for
    // %FIELD%, one for %SEED%. A value containing its own key would make this loop endless.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

TEST_F(ResilienceTest, AThousandQueriesUnderThirtyPercentTransientFaultsAllSucceed) {
  // With about 0.3 of the attempts failing, twelve in a row fail with a chance near 0.3^12, or 5
  // in ten million, so a thousand calls can be expected to pass. The short delays keep the run
  // brief.
  auto client =
      Connect(Options({graphql::NewRetry({.attempts = 12, .baseDelay = 1ms, .maxDelay = 20ms})}));
  ASSERT_TRUE(client);
  sandbox->Faults(Faults("checkLoginStatus", 3));
  EXPECT_THAT(CheckMany(*client, 8, 1000), ::testing::IsEmpty());
  const long faults = sandbox->Count("faults.503") + sandbox->Count("faults.429") +
                      sandbox->Count("faults.reset-after-read") +
                      sandbox->Count("faults.reset-before-answer");
  // Guards against a pass without faults. At a 30% rate, 1000 successes take about 1430 attempts,
  // so some 430 faults are expected and 250 leaves room for chance.
  EXPECT_GT(faults, 250);
  // A lower bound, not an equality: a query whose connection was reset before the answer has
  // already run, and its retry runs it again.
  EXPECT_GE(sandbox->Count("executions.checkLoginStatus"), 1000);
}

TEST_F(ResilienceTest, NoMutationRunsTwiceWhileFaultsHitThem) {
  auto client = Connect(Options({graphql::NewRetry({.attempts = 12, .baseDelay = 1ms})}));
  ASSERT_TRUE(client);
  sandbox->Faults(Faults("login", 5));
  constexpr int kLogins = 150;
  int succeeded = 0;
  for (int i = 0; i < kLogins; ++i) {
    auto [m, err] = client->LoginOrError(Context::Background(), Login(i));
    if (!err) ++succeeded;
  }
  EXPECT_EQ(sandbox->Count("repeated.login"), 0);
  // Without at least one such reset, the zero above would prove nothing, since this is the fault
  // that strikes after the login ran.
  EXPECT_GT(sandbox->Count("faults.reset-before-answer"), 0);
  // Ran: every success, and every login whose answer the reset took away.
  EXPECT_EQ(sandbox->Count("executions.login"),
            succeeded + sandbox->Count("faults.reset-before-answer"));
  // Some logins must come back as errors: after a reset the client cannot tell whether the
  // mutation ran, so it may not send it again.
  EXPECT_LT(succeeded, kLogins);
}

TEST_F(ResilienceTest, ARetryAfterOfOneSecondIsHonouredAndReported) {
  auto watch = std::make_shared<Watch>();
  auto client = Connect(Options({graphql::NewRetry(), watch}));
  ASSERT_TRUE(client);
  sandbox->Faults(
      R"({"rules":[{"fault":"429","next":1,"retryAfter":"1","field":"checkLoginStatus"}]})");
  auto [answer, err] = client->CheckLoginStatus({graphql::String("none")});
  ASSERT_FALSE(err) << err.message();
  std::vector<Sandbox::Arrival> log = sandbox->Log();
  // Drops the token exchange, leaving the refused request at index 0 and its retry at index 1.
  std::erase_if(log, [](const Sandbox::Arrival& a) { return a.field != "checkLoginStatus"; });
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].fault, "429");
  // Measured from the sandbox's answer to the next arrival, in milliseconds, so the time of the
  // first request does not count towards the wait.
  EXPECT_GE(log[1].arrivedAt - log[0].answeredAt, 1000.0);
  ASSERT_EQ(watch->seen.size(), 3u);  // the token exchange, then the two attempts
  EXPECT_EQ(watch->seen[1].status, 429);
  EXPECT_EQ(watch->seen[2].number, 2);
  EXPECT_EQ(watch->seen[2].waited, 1s);
}

TEST_F(ResilienceTest, TheTokenExchangeIsRetriedToo) {
  // Set before connecting and without a field, so the rule hits the exchange itself: two attempts
  // get a 503 and the third succeeds.
  sandbox->Faults(R"({"rules":[{"fault":"503","next":2}]})");
  auto client = Connect(Options({graphql::NewRetry({.baseDelay = 1ms})}));
  ASSERT_TRUE(client);
  EXPECT_EQ(sandbox->Count("exchanges"), 1);
  EXPECT_EQ(sandbox->Count("faults.503"), 2);
}

TEST_F(ResilienceTest, SixtyFourThreadsMeetingARefusedTokenCauseOneExchange) {
  // A refusal may arrive as an error code inside a 200 answer or as a 401 status; both must lead
  // to the same single renewal.
  for (const char* refusal : {R"({"refuseStatus":200})", R"({"refuseStatus":401})"}) {
    SCOPED_TRACE(refusal);
    // Clears the counts of the previous round, which the exact numbers below depend on.
    sandbox->Reset();
    sandbox->Faults(refusal);
    ClientOptions options = Options();
    options.tokens = Tokens(options, {.refusedCodes = {kRefusedToken}});
    auto client = Connect(options);
    ASSERT_TRUE(client);
    ASSERT_EQ(sandbox->Count("exchanges"), 1);
    // Sent only after the first exchange, so the client already holds the token that is now
    // refused.
    sandbox->Faults(R"({"refuseTokens":true})");
    EXPECT_THAT(CheckMany(*client, 64, 64), ::testing::IsEmpty());
    EXPECT_EQ(sandbox->Count("exchanges"), 2);
    // Refused requests do not run, so each of the 64 calls executes once, on its replay.
    EXPECT_EQ(sandbox->Count("executions.checkLoginStatus"), 64);
  }
}

TEST_F(ResilienceTest, TenThousandCallsWithTokensExpiringEveryTwoSecondsAllSucceed) {
  auto client = ConnectWithTokensOf(2);
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(CheckMany(*client, 16, 10000), ::testing::IsEmpty());
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // One exchange at the start, and at most one for every two seconds since: each token
  // is renewed once, when it is refused.
  EXPECT_GE(sandbox->Count("exchanges"), seconds.count() >= 3 ? 2 : 1);
  EXPECT_LE(sandbox->Count("exchanges"), 2 + seconds.count() / 2);
}

// On a driver, with calls in flight behind the bounded connections: a call refused for a
// token that was replaced on its way goes again with the current one, and one refused for
// the current token, which served others and has expired since, goes again after its
// renewal. The calls in flight are few enough that their wait for a connection stays well
// under the token's second on a loaded machine: a call that waits longer than a token lives
// is refused however often it goes again.
TEST_F(ResilienceTest, AsyncCallsWithTokensExpiringEverySecondNeverFailOnAnExpiredToken) {
  auto client = ConnectWithTokensOf(1);
  ASSERT_TRUE(client);
  ctxhttp::Driver driver;
  const graphql::Async async(client->GraphQL, driver);
  constexpr int kInFlight = 64;       // four for each connection
  constexpr int kMostCalls = 100000;  // only a safety net: the renewals end the run
  constexpr long kExchanges = 4;      // the first token and three renewals
  std::counting_semaphore<kInFlight> window(kInFlight);
  std::mutex mutex;
  std::vector<std::string> failures;
  for (int started = 0; started < kMostCalls; ++started) {
    if (started % 1000 == 0 && sandbox->Count("exchanges") >= kExchanges) break;
    window.acquire();
    auto q = std::make_shared<CheckLoginStatusQuery>();
    async.Query(Context::Background(), *q, {{"token", graphql::String("none")}},
                [&, q](const Error& err) {
                  if (err || q->CheckLoginStatus.Code.value != 2206) {
                    const std::lock_guard lock(mutex);
                    failures.push_back(err ? err.message() : "wrong answer");
                  }
                  window.release();
                });
  }
  for (int i = 0; i < kInFlight; ++i) window.acquire();  // every call has completed
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GE(sandbox->Count("exchanges"), kExchanges);
}

TEST_F(ResilienceTest, AMaximumAgeRenewsAheadOfTimeAndClientsShareOneSource) {
  ClientOptions options = Options();
  options.tokens = Tokens(options, {.maxAge = 300ms});
  auto a = Connect(options);
  auto b = Connect(options);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sandbox->Count("exchanges"), 1);
  EXPECT_FALSE(a->CheckLoginStatus({graphql::String("x")}).error);
  // Outlasts the maximum age, so b's call renews the token. The call by a must then follow within
  // 300ms to find it still fresh and add no exchange.
  std::this_thread::sleep_for(350ms);
  EXPECT_FALSE(b->CheckLoginStatus({graphql::String("x")}).error);
  EXPECT_FALSE(a->CheckLoginStatus({graphql::String("x")}).error);
  EXPECT_EQ(sandbox->Count("exchanges"), 2);
}

TEST_F(ResilienceTest, ARefusalAfterRenewalIsReturnedAndTheTokenAppearsInNoLineOrError) {
  auto watch = std::make_shared<Watch>();
  ClientOptions options = Options({watch});
  options.tokens = Tokens(options, {.refusedCodes = {kRefusedToken}});
  auto client = Connect(options);
  ASSERT_TRUE(client);
  std::vector<std::string> lines;
  client->GraphQL.Log = [&](std::string_view line) { lines.emplace_back(line); };
  sandbox->Faults(R"({"tokenMaxAge":0})");  // every token refused: two renewals, then the error
  auto [answer, err] = client->CheckLoginStatus({graphql::String("x")});
  EXPECT_EQ(err.kind(), ErrorKind::GraphQL);
  EXPECT_THAT(err.message(), HasSubstr("expired"));
  EXPECT_EQ(sandbox->Count("exchanges"), 3);
  // The first exchange, the call, then twice a renewing exchange and a replay.
  ASSERT_EQ(watch->seen.size(), 6u);
  std::vector<std::string> tokens;
  for (const auto& seen : watch->seen) {
    if (seen.authorization.empty()) continue;
    ASSERT_THAT(seen.authorization, ::testing::StartsWith("Bearer "));
    tokens.push_back(seen.authorization.substr(7));
  }
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_NE(tokens[1], tokens[2]);
  for (const std::string& token : tokens) {
    EXPECT_THAT(err.message(), Not(HasSubstr(token)));
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(token)));
  }
}

TEST(TokenSourceTest, ManyThreadsRenewingAtOnceShareOneExchangeAndItsFailure) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing exchange" : "exchange");
    constexpr int kThreads = 64;
    std::atomic<int> exchanges{0};
    // The renewal lasts until every thread is at its call, and a while longer: a thread
    // that came after a failed renewal would rightly try again.
    std::latch entered(kThreads);
    TokenSource tokens(
        [&](const Context&) -> Result<std::string> {
          const int n = ++exchanges;
          // The first exchange runs on the main thread before any other thread exists, so waiting
          // on the latch there would never end.
          if (n > 1) entered.wait();
          std::this_thread::sleep_for(200ms);
          if (fails && n > 1) return {{}, Error(ErrorKind::Transport, "down")};
          return {"t" + std::to_string(n), {}};
        },
        {});
    auto [first, err] = tokens.Get(Context::Background());
    ASSERT_FALSE(err);
    EXPECT_EQ(*first, "Bearer t1");
    std::barrier start(kThreads);
    std::vector<Result<TokenSource::Authorization>> results(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
      pool.emplace_back([&, t] {
        start.arrive_and_wait();
        entered.count_down();
        // Each thread names the authorization it saw refused, so the source can tell that t2 has
        // already replaced it. Each writes its own element, so results needs no lock.
        results[t] = tokens.Renew(Context::Background(), "Bearer t1");
      });
    }
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(exchanges, 2);
    for (const auto& [authorization, renewErr] : results) {
      if (fails) {
        EXPECT_EQ(renewErr.message(), "down");
      } else {
        ASSERT_FALSE(renewErr);
        EXPECT_EQ(*authorization, "Bearer t2");
      }
    }
  }
}

TEST(TokenSourceTest, AWaiterWhoseContextEndsStopsWaiting) {
  std::atomic<bool> fetching{false};
  std::atomic<bool> release{false};
  TokenSource tokens(
      [&](const Context&) -> Result<std::string> {
        fetching = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return {"t", {}};
      },
      {});
  std::thread slow([&] { (void)tokens.Get(Context::Background()); });
  // The waiter must find the slow fetch under way, or it would run the fetch itself.
  while (!fetching) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // An expectation rather than an assertion: returning early here would destroy a joinable thread
  // and end the process.
  EXPECT_EQ(tokens.Get(ctx).error.kind(), ErrorKind::DeadlineExceeded);
  // Must come after the check, so the fetch is still blocked while the waiter times out, and
  // before the join, which would otherwise hang.
  release = true;
  slow.join();
  EXPECT_EQ(*tokens.Get(Context::Background()).value, "Bearer t");
}

}  // namespace
}  // namespace nimbrel
