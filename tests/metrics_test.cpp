// The metrics link against the trace link's events of the same calls, on a loopback server
// that refuses some attempts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/metrics.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/graphql/trace.h"
#include "tests/support/async_support.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;

using testing::ViewerQuery;

// What the trace link showed of one attempt.
struct Event {
  int attempt;
  bool failed;
  ctxhttp::Timings timings;
};

TEST(MetricsTest, TheCountersAreThoseOfTheTraceEventsOfTheSameCalls) {
  // Every third request is refused: some calls retry, a mutation fails.
  std::atomic<int> seen{0};
  testing::LoopbackServer server;
  server.SetHandler([&](const testing::RecordedRequest&, testing::ServerResponse& res) {
    if (++seen % 3 == 0) {
      res.status = 503;
      return;
    }
    res.set_content(testing::kViewerAnswer, "application/json");
  });
  Client client = NewClient(server.Url("/graphql"));
  std::mutex mutex;
  std::vector<Event> events;
  auto metrics = NewMetrics();
  client.Links = {NewRetry({.baseDelay = 0ms}), NewTrace([&](const TraceEvent& e) {
                    const std::lock_guard lock(mutex);
                    events.push_back({e.attempt, static_cast<bool>(e.error), e.timings});
                  }),
                  metrics};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        ViewerQuery q;
        (void)client.Query(Context::Background(), q);
        (void)client.Mutate(Context::Background(), q);
      }
      std::vector<ViewerQuery> records(3);
      std::vector<Operation> ops;
      ops.reserve(records.size());
      for (auto& r : records) ops.push_back(Operation::Query(Context::Background(), r));
      RunAll(client, ops);
    });
  }
  for (auto& t : threads) t.join();

  const MetricsSnapshot m = metrics->Snapshot();
  EXPECT_EQ(m.requests, events.size());
  EXPECT_EQ(m.requests, static_cast<std::uint64_t>(seen.load()));
  EXPECT_EQ(m.activeRequests, 0);
  std::uint64_t retries = 0;
  std::uint64_t failures = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t micros = 0;
  std::array<std::uint64_t, MetricsSnapshot::kDurationBounds.size() + 1> counts{};
  const auto& bounds = MetricsSnapshot::kDurationBounds;
  for (const Event& e : events) {
    retries += e.attempt > 1 ? 1 : 0;
    failures += e.failed ? 1 : 0;
    sent += static_cast<std::uint64_t>(e.timings.bytesSent);
    received += static_cast<std::uint64_t>(e.timings.bytesReceived);
    micros += static_cast<std::uint64_t>(e.timings.total.count());
    const double seconds = static_cast<double>(e.timings.total.count()) / 1e6;
    ++counts[static_cast<std::size_t>(
        std::find_if(bounds.begin(), bounds.end(), [&](double b) { return seconds <= b; }) -
        bounds.begin())];
  }
  EXPECT_GT(retries, 0u);
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(m.retries, retries);
  EXPECT_EQ(m.failures, failures);
  EXPECT_EQ(m.requestBytes, sent);
  EXPECT_EQ(m.responseBytes, received);
  EXPECT_DOUBLE_EQ(m.durationSum, static_cast<double>(micros) / 1e6);
  EXPECT_EQ(m.durationCounts, counts);
}

// An attempt in flight is active; one that ends is not.
TEST(MetricsTest, AnAttemptInFlightIsActive) {
  testing::LoopbackServer server;
  server.Reply(200, testing::kViewerAnswer, "application/json");
  Client client = NewClient(server.Url("/graphql"));
  auto metrics = NewMetrics();
  client.Links = {metrics};
  server.Stall();
  std::thread call([&] {
    ViewerQuery q;
    EXPECT_FALSE(client.Query(Context::Background(), q));
  });
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(metrics->Snapshot().activeRequests, 1);
  EXPECT_EQ(metrics->Snapshot().requests, 0u);
  server.Release();
  call.join();
  EXPECT_EQ(metrics->Snapshot().activeRequests, 0);
  EXPECT_EQ(metrics->Snapshot().requests, 1u);
}

}  // namespace
}  // namespace nimbrel::graphql
