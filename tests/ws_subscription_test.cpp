#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/subscription.h"
#include "tests/support/loopback_server.h"
#include "tests/support/subscription_records.h"
#include "tests/support/ws_server.h"

namespace {

namespace gql = nimbrel::graphql;
using namespace std::chrono_literals;
using nimbrel::Context;
using nimbrel::Error;
using nimbrel::ErrorKind;
using nimbrel::testing::Forever;
using nimbrel::testing::Seen;
using nimbrel::testing::Tick;
using nimbrel::testing::Ticks;
using nimbrel::testing::TickVariables;
using nimbrel::testing::WsServer;

struct Refused {
  struct Tick Tick;
  NIMBREL_RECORD(Refused, NIMBREL_FIELD(Tick, "refused"))
};

std::string Get(const std::string& url) {
  auto [resp, err] =
      nimbrel::ctxhttp::Do(Context::Background(), nullptr, {.method = "GET", .url = url});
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

TEST_F(WsSubscriptionTest, AnEventWithErrorsComesWithItsErrorList) {
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(3, 0, 2)});
  EXPECT_FALSE(sub.Wait());
  ASSERT_EQ(seen.events.size(), 3U);
  EXPECT_FALSE(seen.events[0].err);
  EXPECT_EQ(seen.events[1].err.kind(), ErrorKind::GraphQL);
  EXPECT_NE(seen.events[1].err.message().find("tick 2 failed"), std::string::npos);
  EXPECT_FALSE(seen.events[2].err);
}

TEST_F(WsSubscriptionTest, AnErrorMessageEndsTheSubscriptionWithTheServersList) {
  Seen seen;
  gql::Subscription sub =
      gql::Subscribe<Refused>(*client, Context::Background(), seen.OnEvent<Refused>());
  const Error end = sub.Wait();
  EXPECT_EQ(end.kind(), ErrorKind::GraphQL);
  EXPECT_NE(end.message().find("not allowed here"), std::string::npos) << end.message();
  ASSERT_NE(gql::ErrorListOf(end), nullptr);
  EXPECT_TRUE(seen.events.empty());
}

// Many subscriptions share one socket, each with ids of its own.
TEST_F(WsSubscriptionTest, AThousandOnOneSocket) {
  constexpr int kCount = 1000;
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<gql::Subscription> subs;
  for (int i = 0; i < kCount; ++i) {
    seen.push_back(std::make_unique<Seen>());
    subs.push_back(gql::Subscribe<Ticks>(*client, Context::Background(),
                                         seen.back()->OnEvent<Ticks>(),
                                         {.variables = TickVariables(3, 5)}));
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_FALSE(subs[i].Wait()) << i << ": " << subs[i].Wait().message();
    EXPECT_EQ(seen[i]->numbers(), (std::vector<int>{1, 2, 3})) << i;
  }
  EXPECT_NE(Stats().find("\"connections\":1,"), std::string::npos) << Stats();
}

TEST_F(WsSubscriptionTest, TheCallerCancelsOneAndTheServerStopsIt) {
  Seen seen;
  Seen other;
  gql::Subscription sub =
      gql::Subscribe<Forever>(*client, Context::Background(), seen.OnEvent<Forever>(),
                              {.variables = {{"delay", gql::Int(5)}}});
  gql::Subscription stays =
      gql::Subscribe<Forever>(*client, Context::Background(), other.OnEvent<Forever>(),
                              {.variables = {{"delay", gql::Int(5)}}});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
  sub.Cancel();
  EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
  const std::size_t after = seen.numbers().size();
  // The server hears `complete` and stops the one; the other goes on.
  for (int i = 0; i < 200 && Stats().find("\"active\":1,") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(Stats().find("\"active\":1,"), std::string::npos) << Stats();
  const std::size_t seenOther = other.numbers().size();
  ASSERT_TRUE(other.WaitFor([&](Seen& s) { return s.events.size() >= seenOther + 3; }));
  EXPECT_EQ(seen.numbers().size(), after);
  stays.Cancel();
}

TEST_F(WsSubscriptionTest, TheContextsDeadlineEndsIt) {
  Seen seen;
  auto [ctx, cancel] = nimbrel::WithTimeout(Context::Background(), 300ms);
  gql::Subscription sub = gql::Subscribe<Forever>(*client, ctx, seen.OnEvent<Forever>(),
                                                  {.variables = {{"delay", gql::Int(5)}}});
  EXPECT_EQ(sub.Wait().kind(), ErrorKind::DeadlineExceeded);
}

TEST_F(WsSubscriptionTest, ACallbackMayCancelItsOwnSubscription) {
  gql::Subscription sub;
  std::mutex mutex;
  int events = 0;
  std::promise<void> started;
  sub = gql::Subscribe<Forever>(*client, Context::Background(),
                                [&](Forever& /*unused*/, const Error& /*unused*/) {
                                  std::lock_guard lock(mutex);
                                  if (++events == 2) sub.Cancel();
                                },
                                {.variables = {{"delay", gql::Int(5)}}});
  EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, 2);
}

// The server pings every 500 ms and drops a socket whose pong does not come by the next
// ping: a subscription that outlives several of them is never dropped.
TEST_F(WsSubscriptionTest, TheServersControlPingsAreAnswered) {
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Forever>(
      *client, Context::Background(), seen.OnEvent<Forever>(),
      {.variables = {{"delay", gql::Int(100)}}, .OnStatus = seen.OnStatus()});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 20; }));
  sub.Cancel();
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.statuses.empty());
  for (std::size_t i = 0; i < seen.events.size(); ++i) EXPECT_EQ(seen.events[i].n, int(i) + 1);
}

// The socket outlives its last subscription a little, for the next one, then closes.
TEST_F(WsSubscriptionTest, TheSocketClosesAfterTheLastSubscriptionEnds) {
  Seen seen;
  gql::Subscription first = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(1)});
  EXPECT_FALSE(first.Wait());
  gql::Subscription second = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(1)});
  EXPECT_FALSE(second.Wait());
  for (int i = 0; i < 1000 && Stats().find("\"open\":0") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string stats = Stats();
  EXPECT_NE(stats.find("\"open\":0"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\"connections\":1,"), std::string::npos) << stats;
}

TEST_F(WsSubscriptionTest, DestroyingTheDriverEndsItsSubscriptions) {
  Seen seen;
  auto driver = std::make_unique<nimbrel::ctxhttp::Driver>();
  gql::Subscription sub =
      gql::Subscribe<Forever>(*client, *driver, Context::Background(), seen.OnEvent<Forever>(),
                              {.variables = {{"delay", gql::Int(5)}}});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 2; }));
  driver.reset();
  const Error end = sub.Wait();
  EXPECT_EQ(end.kind(), ErrorKind::Canceled);
  EXPECT_NE(end.message().find("driver shut down"), std::string::npos) << end.message();
}

// Every live subscription resumes on the restarted server with ids the socket never used
// before; none is lost and no event comes twice.
TEST_F(WsSubscriptionTest, KilledServerRestartedResumesEverySubscriptionWithFreshIds) {
  Seen a;
  Seen b;
  auto [ctx, cancel] = nimbrel::WithTimeout(Context::Background(), 30s);
  const gql::SubscribeOptions options{
      .variables = {{"delay", gql::Int(10)}}, .initialBackoff = 20ms, .maxBackoff = 200ms};
  gql::SubscribeOptions withA = options;
  withA.OnStatus = a.OnStatus();
  gql::SubscribeOptions withB = options;
  withB.OnStatus = b.OnStatus();
  gql::Subscription subA = gql::Subscribe<Forever>(*client, ctx, a.OnEvent<Forever>(), withA);
  gql::Subscription subB = gql::Subscribe<Forever>(*client, ctx, b.OnEvent<Forever>(), withB);
  ASSERT_TRUE(a.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
  ASSERT_TRUE(b.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
  server->Kill();
  ASSERT_TRUE(a.WaitFor([](Seen& s) { return !s.statuses.empty(); }));
  server->Restart(1000);
  for (Seen* s : {&a, &b}) {
    ASSERT_TRUE(s->WaitFor([](Seen& x) { return !x.events.empty() && x.events.back().n >= 1002; }))
        << [&] {
             std::lock_guard lock(s->mutex);
             std::string out;
             for (const auto& st : s->statuses) out += st.cause.message() + "\n";
             return out;
           }();
  }
  subA.Cancel();
  subB.Cancel();
  for (Seen* s : {&a, &b}) {
    const std::vector<int> numbers = s->numbers();
    std::size_t i = 0;
    for (; i < numbers.size() && numbers[i] < 1000; ++i) EXPECT_EQ(numbers[i], int(i) + 1);
    for (std::size_t j = i; j < numbers.size(); ++j) EXPECT_EQ(numbers[j], 1000 + int(j - i));
    std::lock_guard lock(s->mutex);
    ASSERT_GE(s->statuses.size(), 2U);
    EXPECT_EQ(s->statuses.front().kind, gql::SubscriptionStatus::Kind::Disconnected);
    EXPECT_EQ(s->statuses.front().attempt, 1);
    EXPECT_EQ(s->statuses.back().kind, gql::SubscriptionStatus::Kind::Reconnected);
  }
  // The restarted server saw the ids 3 and 4: 1 and 2 went to the first server.
  EXPECT_NE(Stats().find("\"ids\":[\"3\",\"4\"]"), std::string::npos) << Stats();
}

// The parameters are asked for on every connect: a token renewed meanwhile goes into the
// next connection_init, and a refusal asks once more before it ends the subscription.
TEST(WsSubscriptionToken, ARenewedTokenGoesIntoTheNextInit) {
  WsServer server(1, "t1");
  gql::Client client = gql::NewClient(server.Url(), nullptr, gql::ErrorShape::Standard);
  std::mutex mutex;
  std::string token = "t1";
  int asked = 0;
  auto params = [&] {
    std::lock_guard lock(mutex);
    ++asked;
    return gql::Variables{{"token", gql::String(token)}};
  };
  Seen seen;
  auto [ctx, cancel] = nimbrel::WithTimeout(Context::Background(), 30s);
  gql::Subscription sub = gql::Subscribe<Forever>(client, ctx, seen.OnEvent<Forever>(),
                                                  {.variables = {{"delay", gql::Int(10)}},
                                                   .OnStatus = seen.OnStatus(),
                                                   .initialBackoff = 20ms,
                                                   .maxBackoff = 200ms,
                                                   .connectionParams = params});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 2; }));
  {
    std::lock_guard lock(mutex);
    token = "t2";
  }
  server.Restart(1000, "t2");
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return !s.events.empty() && s.events.back().n >= 1001; }));
  sub.Cancel();
  EXPECT_NE(Get(server.StatsUrl()).find("\"tokens\":[\"t2\"]"), std::string::npos)
      << Get(server.StatsUrl());
  std::lock_guard lock(mutex);
  EXPECT_GE(asked, 2);
}

TEST(WsSubscriptionToken, ARefusedInitIsRetriedOnceWithFreshParametersThenEnds) {
  WsServer server(1, "right");
  gql::Client client = gql::NewClient(server.Url(), nullptr, gql::ErrorShape::Standard);
  std::atomic<int> asked = 0;
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      client, Context::Background(), seen.OnEvent<Ticks>(),
      {.variables = TickVariables(2), .OnStatus = seen.OnStatus(), .connectionParams = [&] {
         ++asked;
         return gql::Variables{{"token", gql::String("wrong")}};
       }});
  const Error end = sub.Wait();
  EXPECT_EQ(end.kind(), ErrorKind::Transport);
  EXPECT_EQ(end.code(), 4403);
  EXPECT_NE(end.message().find("4403"), std::string::npos) << end.message();
  EXPECT_EQ(asked.load(), 2);
  EXPECT_NE(Get(server.StatsUrl()).find("\"tokens\":[\"wrong\",\"wrong\"]"), std::string::npos);
}

TEST(WsSubscriptionTls, EventsArriveOverWss) {
  nimbrel::testing::TestCa ca;
  nimbrel::testing::CertFiles files(ca);
  WsServer server(1, {}, &files);
  nimbrel::ctxhttp::TransportOptions options;
  options.caFile = ca.certFile();
  auto http =
      std::make_shared<const nimbrel::ctxhttp::HttpClient>(nimbrel::ctxhttp::NewTransport(options));
  gql::Client client = gql::NewClient(server.Url(), http, gql::ErrorShape::Standard);
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(3)});
  const Error end = sub.Wait();
  EXPECT_FALSE(end) << end.message();
  EXPECT_EQ(seen.numbers(), (std::vector<int>{1, 2, 3}));
}

// A connection that fails is tried again, as over server-sent events; the status tells why.
TEST(WsSubscriptionTls, AnUntrustedCertificateIsADropWithItsCause) {
  nimbrel::testing::TestCa ca;
  nimbrel::testing::CertFiles files(ca);
  WsServer server(1, {}, &files);
  auto http =
      std::make_shared<const nimbrel::ctxhttp::HttpClient>(nimbrel::ctxhttp::NewTransport({}));
  gql::Client client = gql::NewClient(server.Url(), http, gql::ErrorShape::Standard);
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      client, Context::Background(), seen.OnEvent<Ticks>(),
      {.variables = TickVariables(3), .OnStatus = seen.OnStatus(), .initialBackoff = 10ms});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return !s.statuses.empty(); }));
  sub.Cancel();
  EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.statuses[0].cause.kind(), ErrorKind::Transport);
  EXPECT_EQ(seen.statuses[0].cause.code(), 60) << seen.statuses[0].cause.message();
  EXPECT_TRUE(seen.events.empty());
}

// A peer that writes frames by hand (tests/support/ws_raw_server.js): what each misdeed does.
struct HostileCase {
  const char* path;
  enum Outcome { Completes, Ends, Drops } outcome;
  long code;         // of the end or the first drop's cause (0: any)
  ErrorKind kind;    // likewise
  const char* text;  // found in its message
};

class HostilePeer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeer, EndsOrRecoversWithAClearError) {
  const HostileCase& c = GetParam();
  nimbrel::testing::NodeServer server("ws_raw_server.js", {});
  gql::Client client =
      gql::NewClient("ws://127.0.0.1:" + std::to_string(server.port()) + "/" + c.path, nullptr,
                     gql::ErrorShape::Standard);
  Seen seen;
  gql::Subscription sub =
      gql::Subscribe<Ticks>(client, Context::Background(), seen.OnEvent<Ticks>(),
                            {.variables = TickVariables(1),
                             .OnStatus = seen.OnStatus(),
                             .initialBackoff = 1s,
                             .maxBackoff = 1s,
                             .maxEventBytes = std::size_t{1} << 20,
                             .ackTimeout = 300ms,
                             .pingInterval = 200ms,
                             .pongTimeout = 300ms});
  Error got;
  if (c.outcome == HostileCase::Drops) {
    ASSERT_TRUE(seen.WaitFor([](Seen& s) { return !s.statuses.empty(); }));
    sub.Cancel();
    EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.statuses[0].kind, gql::SubscriptionStatus::Kind::Disconnected);
    got = seen.statuses[0].cause;
  } else {
    got = sub.Wait();
  }
  if (c.outcome == HostileCase::Completes) {
    EXPECT_FALSE(got) << got.message();
    EXPECT_EQ(seen.numbers(), std::vector<int>{1});
    return;
  }
  EXPECT_EQ(got.kind(), c.kind) << got.message();
  if (c.code != 0) {
    EXPECT_EQ(got.code(), c.code) << got.message();
  }
  EXPECT_NE(got.message().find(c.text), std::string::npos) << got.message();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HostilePeer,
    ::testing::Values(
        HostileCase{"fragmented", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"control-in-fragments", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"protocol-ping", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"masked", HostileCase::Ends, 1002, ErrorKind::Transport, "break the protocol"},
        HostileCase{"bad-utf8", HostileCase::Ends, 1007, ErrorKind::Transport, "invalid UTF-8"},
        HostileCase{"unknown-opcode", HostileCase::Ends, 1002, ErrorKind::Transport,
                    "break the protocol"},
        HostileCase{"binary", HostileCase::Ends, 1003, ErrorKind::Transport, "binary message"},
        HostileCase{"oversized", HostileCase::Ends, 1009, ErrorKind::Transport,
                    "larger than 1048576 bytes"},
        HostileCase{"ping-flood", HostileCase::Ends, 1008, ErrorKind::Transport, "ping flood"},
        HostileCase{"close-no-code", HostileCase::Drops, 1005, ErrorKind::Transport,
                    "without a code"},
        HostileCase{"refuse-no-code", HostileCase::Ends, 4403, ErrorKind::Transport,
                    "refused the connection"},
        HostileCase{"never-ack", HostileCase::Drops, 0, ErrorKind::DeadlineExceeded,
                    "no connection_ack within 300 ms"},
        HostileCase{"silent", HostileCase::Drops, 0, ErrorKind::DeadlineExceeded,
                    "no pong within 300 ms"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) {
      std::string name = info.param.path;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
