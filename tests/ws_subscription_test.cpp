#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/subscription.h"
#include "tests/support/loopback_server.h"
#include "tests/support/ws_server.h"

namespace {

namespace gql = nimbrel::graphql;
using namespace std::chrono_literals;
using nimbrel::Context;
using nimbrel::Error;
using nimbrel::ErrorKind;
using nimbrel::testing::WsServer;

struct Tick {
  gql::Int N;
  NIMBREL_RECORD(Tick, NIMBREL_FIELD(N))
};

struct Ticks {
  struct Tick Tick;
  NIMBREL_RECORD(Ticks, NIMBREL_FIELD(Tick, "ticks(count: $count, delayMs: $delay, failAt: $fail)"))
};

struct Forever {
  struct Tick Tick;
  NIMBREL_RECORD(Forever, NIMBREL_FIELD(Tick, "forever(delayMs: $delay)"))
};

struct Refused {
  struct Tick Tick;
  NIMBREL_RECORD(Refused, NIMBREL_FIELD(Tick, "refused"))
};

// What one subscription delivered, for the test's thread to wait on.
struct Seen {
  struct Event {
    int n;
    Error err;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<gql::SubscriptionStatus> statuses;

  template <class T>
  std::function<void(T&, const Error&)> OnEvent() {
    return [this](T& record, const Error& err) {
      std::lock_guard lock(mutex);
      events.push_back({static_cast<int>(record.Tick.N), err});
      changed.notify_all();
    };
  }
  std::function<void(const gql::SubscriptionStatus&)> OnStatus() {
    return [this](const gql::SubscriptionStatus& s) {
      std::lock_guard lock(mutex);
      statuses.push_back(s);
      changed.notify_all();
    };
  }
  // Waits until `done` holds of what arrived; false after 20 s.
  template <class F>
  bool WaitFor(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return done(*this); });
  }
  std::vector<int> numbers() {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (const Event& e : events) out.push_back(e.n);
    return out;
  }
};

gql::Variables TickVariables(int count, int delayMs = 0, int failAt = 0) {
  return {{"count", gql::Int(count)}, {"delay", gql::Int(delayMs)}, {"fail", gql::Int(failAt)}};
}

std::string Get(const std::string& url) {
  auto [resp, err] = nimbrel::ctxhttp::Do(Context::Background(), nullptr,
                                          {.method = "GET", .url = url});
  return err ? err.message() : resp.body;
}

class WsSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<WsServer>();
    client = std::make_unique<gql::Client>(
        gql::NewClient(server->Url(), nullptr, gql::ErrorShape::Standard));
  }
  std::string Stats() { return Get(server->StatsUrl()); }

  std::unique_ptr<WsServer> server;
  std::unique_ptr<gql::Client> client;
};

TEST_F(WsSubscriptionTest, EventsArriveInOrderUntilTheServerCompletes) {
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(5, 2)});
  const Error end = sub.Wait();
  EXPECT_FALSE(end) << end.message();
  EXPECT_EQ(seen.numbers(), (std::vector<int>{1, 2, 3, 4, 5}));
  for (const Seen::Event& e : seen.events) EXPECT_FALSE(e.err) << e.err.message();
  EXPECT_TRUE(seen.statuses.empty());
}

}  // namespace
