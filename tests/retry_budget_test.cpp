// The retry budget: a shared token bucket that keeps retries from multiplying the load on a
// server that is down, against a loopback server that answers 503 for a while.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/retry.h"
#include "tests/support/async_support.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;

using testing::ViewerQuery;

// Down (503, with `retryAfter` when set) for its first `outage` requests, then up; counts
// what it answered each way.
class OutageServer {
 public:
  explicit OutageServer(int outage, const std::string& retryAfter = "") {
    server.SetHandler(
        [this, outage, retryAfter](const testing::RecordedRequest&, testing::ServerResponse& res) {
          if (requests.fetch_add(1) < outage) {
            ++refused;
            res.status = 503;
            if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
            return;
          }
          res.set_content(testing::kViewerAnswer, "application/json");
        });
  }
  testing::LoopbackServer server;
  std::atomic<int> requests{0};
  std::atomic<int> refused{0};
};

TEST(RetryBudgetTest, AnOutageCostsAboutOneAttemptPerCallWithABudgetAndFourWithout) {
  struct Case {
    const char* name;
    bool budget;
    int outage;         // requests the server refuses
    double most;        // attempts per failed call, at most
    bool retriesBound;  // three retries in all, however long the outage; else three a call
  };
  // A budget of ten tokens lets the first call make its four attempts (ten tokens to six)
  // and no retry after: five tokens are no more than half.
  const Case cases[] = {
      {"without a budget", false, 400, 4.0, false},
      {"with a budget", true, 400, 1.1, true},
      {"with a budget, a short outage", true, 40, 1.1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutageServer server(c.outage);
    Client client = NewClient(server.server.Url("/graphql"));
    RetryOptions options{.baseDelay = 0ms};
    if (c.budget) options.budget = std::make_shared<RetryBudget>();
    client.Links = {NewRetry(options)};
    // Every call fails while the server is down.
    int failed = 0;
    while (server.requests < c.outage) {
      ViewerQuery q;
      EXPECT_TRUE(client.Query(Context::Background(), q));
      ++failed;
    }
    EXPECT_EQ(server.refused, c.outage);
    EXPECT_EQ(server.refused - failed, c.retriesBound ? 3 : 3 * failed);
    EXPECT_LE(static_cast<double>(server.refused) / failed, c.most);
    // Once it is back, calls succeed.
    ViewerQuery q;
    EXPECT_FALSE(client.Query(Context::Background(), q));
  }
}

TEST(RetryBudgetTest, TheBucketDrainsByFailuresAndRefillsBySuccesses) {
  RetryBudget budget({.tokens = 4, .refill = 0.5});
  EXPECT_TRUE(budget.Failed());   // 3 left: over half
  EXPECT_FALSE(budget.Failed());  // 2: no more retries
  EXPECT_FALSE(budget.Failed());
  EXPECT_FALSE(budget.Failed());
  EXPECT_FALSE(budget.Failed());  // never below empty
  EXPECT_EQ(budget.Tokens(), 0);
  for (int i = 0; i < 6; ++i) budget.Succeeded();
  EXPECT_EQ(budget.Tokens(), 3);
  EXPECT_FALSE(budget.Failed());  // 2 again
  for (int i = 0; i < 20; ++i) budget.Succeeded();
  EXPECT_EQ(budget.Tokens(), 4);  // never above full
}

// One budget over two clients (and threads): failures through either stop the retries of
// both.
TEST(RetryBudgetTest, ClientsThatShareABudgetShareItsLeave) {
  OutageServer server(1000);
  auto budget = std::make_shared<RetryBudget>();
  Client a = NewClient(server.server.Url("/graphql"));
  Client b = NewClient(server.server.Url("/graphql"));
  a.Links = {NewRetry({.baseDelay = 0ms, .budget = budget})};
  b.Links = {NewRetry({.baseDelay = 0ms, .budget = budget})};
  std::atomic<int> calls{0};
  auto run = [&](const Client& c) {
    for (int i = 0; i < 50; ++i) {
      ViewerQuery q;
      EXPECT_TRUE(c.Query(Context::Background(), q));
      ++calls;
    }
  };
  std::thread ta([&] { run(a); });
  std::thread tb([&] { run(b); });
  ta.join();
  tb.join();
  // Ten tokens, retries while more than five are left: four retries in all beside the
  // hundred first attempts, or three when one call spends its four attempts first.
  EXPECT_GE(server.requests, calls + 3);
  EXPECT_LE(server.requests, calls + 4);
  EXPECT_EQ(budget->Tokens(), 0);
}

// The server's pushback: a wait it asks for is honoured, one past the bound ends the call,
// and both take a token.
TEST(RetryBudgetTest, TheServersPushbackIsHonouredAndCounted) {
  struct Case {
    const char* name;
    std::string retryAfter;
    int requests;   // at the server, for one call
    double tokens;  // left in the budget after it
  };
  const Case cases[] = {
      {"a wait within the bound", "0", 2, 9.1},
      {"a wait past the bound: do not retry", "3600", 1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutageServer server(1, c.retryAfter);
    auto budget = std::make_shared<RetryBudget>();
    Client client = NewClient(server.server.Url("/graphql"));
    // A backoff that would outlast the deadline: a retry comes only after the server's wait.
    client.Links = {NewRetry({.baseDelay = 1h, .budget = budget})};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    ViewerQuery q;
    const Error err = client.Query(ctx, q);
    EXPECT_EQ(static_cast<bool>(err), c.requests == 1);
    EXPECT_EQ(server.requests, c.requests);
    EXPECT_NEAR(budget->Tokens(), c.tokens, 1e-9);
  }
}

}  // namespace
}  // namespace nimbrel::graphql
