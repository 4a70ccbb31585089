/*
 * Runs the GraphQL subscription client against real WebSocket servers and checks what a caller
 * sees: the events, the statuses between them and the error that ends the stream. Callbacks write
 * into Seen recorders, tests wait on those or on the subscription's Wait, and the server's own
 * statistics then confirm what went over the socket. One group of tests repeats over four server
 * kinds with and without TLS, and another runs once against a single kind. The last group uses a
 * peer that sends a chosen sequence of frames and checks whether the client completes, ends with
 * an error or drops and retries.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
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

// A field no server's schema has: each answers with an error message carrying its list.
struct Refused {
  // The word struct keeps the type reachable although the member takes the same name.
  struct Tick Tick;
  NIMBREL_RECORD(Refused, NIMBREL_FIELD(Tick, "refused"))
};

// Starts one of the servers of ws_server.js and a client for it, over TLS with a CA of
// the test's own that the client trusts.
class ServedTest : public ::testing::Test {
 protected:
  // May be called again within a test to swap the server, for example for one that checks a token.
  // The old client goes before the old server, so no client is left that points at a stopped one.
  void Serve(WsServer::Kind kind, bool tls, std::string token = {}) {
    client.reset();
    server.reset();
    nimbrel::ctxhttp::TransportOptions options;
    // The CA and its files are made on the first TLS call and kept, so a second call serves with
    // the same certificates.
    if (tls && !files) {
      ca = std::make_unique<nimbrel::testing::TestCa>();
      files = std::make_unique<nimbrel::testing::CertFiles>(*ca);
    }
    if (tls) options.caFile = ca->certFile();
    http = std::make_shared<const nimbrel::ctxhttp::HttpClient>(
        nimbrel::ctxhttp::NewTransport(options));
    // The server is handed a bare pointer to the certificate files, so they must stay alive as
    // long as it does.
    server = std::make_unique<WsServer>(WsServer::Options{
        .kind = kind, .token = std::move(token), .tls = tls ? files.get() : nullptr});
    client = std::make_unique<gql::Client>(
        gql::NewClient(server->Url(), http, gql::ErrorShape::Standard));
  }
  // On a failed request this returns the error's text, so a search for a statistic simply finds
  // nothing and the assertion prints the cause.
  [[nodiscard]] std::string Stats() const {
    auto [resp, err] = nimbrel::ctxhttp::Do(Context::Background(), http.get(),
                                            {.method = "GET", .url = server->StatsUrl()});
    return err ? err.message() : resp.body;
  }
  // Waits until the server's statistics hold `part`; false after 10 s.
  [[nodiscard]] bool StatsShow(const std::string& part) const {
    // A thousand rounds of 10 ms make the 10 s; the time of the requests themselves comes on top.
    for (int i = 0; i < 1000; ++i) {
      if (Stats().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Members are destroyed from the last to the first: the client, then the server, then what both
  // were built from. Keep this order when adding one.
  std::unique_ptr<nimbrel::testing::TestCa> ca;
  std::unique_ptr<nimbrel::testing::CertFiles> files;
  std::shared_ptr<const nimbrel::ctxhttp::HttpClient> http;
  std::unique_ptr<WsServer> server;
  std::unique_ptr<gql::Client> client;
};

// What the statuses say, for a failure's message.
std::string Causes(Seen& s) {
  // The callbacks may still be adding statuses, hence the lock; call this without holding the
  // recorder's mutex.
  std::lock_guard lock(s.mutex);
  std::string out;
  for (const auto& st : s.statuses) out += st.cause.message() + "\n";
  return out;
}

// graphql-ws's own server on ws, for what depends on the client alone.
class WsSubscriptionTest : public ServedTest {
 protected:
  void SetUp() override { Serve(WsServer::Kind::GraphqlWs, false); }
};

// Every server from npm, over ws and over wss.
struct ServerCase {
  WsServer::Kind kind;
  bool tls;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case in words instead
// of as raw bytes.
void PrintTo(const ServerCase& c, std::ostream* os) {
  *os << WsServer::Name(c.kind) << (c.tls ? " over wss" : " over ws");
}

// SetUp runs for each test and each parameter, so the counts in the statistics start afresh and
// can be compared with exact numbers.
class WsServers : public ServedTest, public ::testing::WithParamInterface<ServerCase> {
 protected:
  void SetUp() override { Serve(GetParam().kind, GetParam().tls); }
};

TEST_P(WsServers, EventsArriveInOrderUntilTheServerCompletes) {
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(5, 2)});
  const Error end = sub.Wait();
  EXPECT_FALSE(end) << end.message();
  EXPECT_EQ(seen.numbers(), (std::vector<int>{1, 2, 3, 4, 5}));
  // The events are read here without the recorder's lock, which relies on no callback running once
  // Wait has returned.
  for (const Seen::Event& e : seen.events) EXPECT_FALSE(e.err) << e.err.message();
  EXPECT_TRUE(seen.statuses.empty());
}

TEST_P(WsServers, AnEventWithErrorsComesWithItsErrorList) {
  Seen seen;
  // The third argument picks the tick that fails: of three events only the second carries an
  // error, and the third must still arrive, since an event's errors do not end the stream.
  gql::Subscription sub = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(3, 0, 2)});
  EXPECT_FALSE(sub.Wait());
  ASSERT_EQ(seen.events.size(), 3U);
  EXPECT_FALSE(seen.events[0].err);
  EXPECT_EQ(seen.events[1].err.kind(), ErrorKind::GraphQL);
  EXPECT_NE(seen.events[1].err.message().find("tick 2 failed"), std::string::npos)
      << seen.events[1].err.message();
  EXPECT_FALSE(seen.events[2].err);
}

TEST_P(WsServers, AnErrorMessageEndsTheSubscriptionWithTheServersList) {
  Seen seen;
  gql::Subscription sub =
      gql::Subscribe<Refused>(*client, Context::Background(), seen.OnEvent<Refused>());
  const Error end = sub.Wait();
  EXPECT_EQ(end.kind(), ErrorKind::GraphQL) << end.message();
  EXPECT_NE(end.message().find("\"refused\""), std::string::npos) << end.message();
  // The error keeps the server's list in structured form beside its message, so a caller need not
  // parse the text.
  ASSERT_NE(gql::ErrorListOf(end), nullptr);
  EXPECT_FALSE(gql::ErrorListOf(end)->empty());
  EXPECT_TRUE(seen.events.empty());
}

// Many subscriptions share one socket, each with an id of its own.
TEST_P(WsServers, AThousandOnOneSocket) {
  constexpr int kCount = 1000;
  // Each recorder has its own allocation, so its address holds while the vector grows and earlier
  // callbacks are already running.
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<gql::Subscription> subs;
  for (int i = 0; i < kCount; ++i) {
    seen.push_back(std::make_unique<Seen>());
    subs.push_back(gql::Subscribe<Ticks>(
        *client, Context::Background(), seen.back()->OnEvent<Ticks>(),
        {.variables = TickVariables(3, 5), .OnStatus = seen.back()->OnStatus()}));
  }
  for (int i = 0; i < kCount; ++i) {
    // Wait is called again for the failure message, so it must be repeatable after the end.
    EXPECT_FALSE(subs[i].Wait()) << i << ": " << subs[i].Wait().message();
    EXPECT_EQ(seen[i]->numbers(), (std::vector<int>{1, 2, 3})) << i << ": " << Causes(*seen[i]);
  }
  const std::string stats = Stats();
  // The comma after the number is part of the search: without it, a count of 1 would also match 10
  // or 1000.
  EXPECT_NE(stats.find("\"started\":1000,"), std::string::npos) << stats.substr(0, 200);
  EXPECT_NE(stats.find("\"connections\":1,"), std::string::npos) << stats.substr(0, 200);
}

TEST_P(WsServers, TheCallerCancelsOneAndTheServerStopsIt) {
  Seen seen;
  Seen other;
  gql::Subscription sub =
      gql::Subscribe<Forever>(*client, Context::Background(), seen.OnEvent<Forever>(),
                              {.variables = {{"delay", gql::Int(5)}}});
  gql::Subscription stays =
      gql::Subscribe<Forever>(*client, Context::Background(), other.OnEvent<Forever>(),
                              {.variables = {{"delay", gql::Int(5)}}});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
  // Both must be active on the server before the cancel; otherwise the later count of 1 could mean
  // that the second had not started yet.
  ASSERT_TRUE(StatsShow("\"active\":2,")) << Stats();
  sub.Cancel();
  EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
  // Taken after Wait has returned, so it is the final count of the cancelled stream and can be
  // compared again below.
  const std::size_t after = seen.numbers().size();
  // The server hears `complete` and stops the one; the other goes on.
  EXPECT_TRUE(StatsShow("\"active\":1,")) << Stats();
  // Three more events are asked for from this point on, which proves that the other stream runs
  // past the cancel and gives a stray event for the first one time to show up.
  const std::size_t seenOther = other.numbers().size();
  ASSERT_TRUE(other.WaitFor([&](Seen& s) { return s.events.size() >= seenOther + 3; }));
  EXPECT_EQ(seen.numbers().size(), after);
  stays.Cancel();
}

// The servers keep alive every second (graphql-ws with control pings, dropping a socket
// whose pong does not come by the next; Mercurius with protocol pings): a subscription
// that outlives several of them is never dropped. A second, not less, so that a loaded
// machine's late pong does not drop the other tests' sockets.
TEST_P(WsServers, TheServersPingsAreAnswered) {
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Forever>(
      *client, Context::Background(), seen.OnEvent<Forever>(),
      {.variables = {{"delay", gql::Int(100)}}, .OnStatus = seen.OnStatus()});
  // Thirty events at this delay keep the stream up across several pings. Fewer could finish before
  // an unanswered ping had any effect.
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 30; }));
  sub.Cancel();
  std::lock_guard lock(seen.mutex);
  EXPECT_TRUE(seen.statuses.empty());
  // A reconnect would start the count again at 1, so an unbroken 1, 2, 3 up to the end also shows
  // that the socket was never replaced.
  for (std::size_t i = 0; i < seen.events.size(); ++i) EXPECT_EQ(seen.events[i].n, int(i) + 1);
}

// The socket outlives its last subscription a little, for the next one, then closes.
TEST_P(WsServers, TheSocketClosesAfterTheLastSubscriptionEnds) {
  Seen seen;
  gql::Subscription first = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(1)});
  EXPECT_FALSE(first.Wait());
  // Starts only after the first has ended, so the socket has no subscription for a moment. The
  // single connection counted below shows that it was kept and used again.
  gql::Subscription second = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(1)});
  EXPECT_FALSE(second.Wait());
  // Waits for the close first, then checks the total, so that a late second connection could not
  // be missed.
  EXPECT_TRUE(StatsShow("\"open\":0")) << Stats();
  EXPECT_NE(Stats().find("\"connections\":1,"), std::string::npos) << Stats();
}

// Two endless subscriptions to one server, each heard by its own recorder.
struct TwoForever {
  // The recorders come before the subscriptions, so they are destroyed after them and the
  // callbacks do not outlive what they write to.
  Seen a;
  Seen b;
  gql::Subscription subA;
  gql::Subscription subB;

  // Starts both with quick reconnects and `options`' liveness settings; returns once each
  // has had three events.
  void Start(const gql::Client& client, const Context& ctx, gql::SubscribeOptions options) {
    // The options are the function's own copy: the caller's liveness settings stay, while the
    // variables, backoffs and status callback are overwritten here.
    options.variables = {{"delay", gql::Int(10)}};
    options.initialBackoff = 20ms;
    options.maxBackoff = 200ms;
    options.OnStatus = a.OnStatus();
    subA = gql::Subscribe<Forever>(client, ctx, a.OnEvent<Forever>(), options);
    // The callback is exchanged between the two calls, so each subscription reports its drops to
    // its own recorder.
    options.OnStatus = b.OnStatus();
    subB = gql::Subscribe<Forever>(client, ctx, b.OnEvent<Forever>(), options);
    // A failed ASSERT returns from this function only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    ASSERT_TRUE(a.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
    ASSERT_TRUE(b.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
  }
  void Cancel() {
    subA.Cancel();
    subB.Cancel();
  }
};

// Every live subscription resumes on the restarted server with ids the socket never used
// before; none is lost and no event comes twice.
TEST_P(WsServers, KilledServerRestartedResumesEverySubscriptionWithFreshIds) {
  TwoForever two;
  // The context's 30 s bound the whole test: if the client never resumes, the subscriptions end
  // instead of retrying forever.
  auto [ctx, cancel] = nimbrel::WithTimeout(Context::Background(), 30s);
  ASSERT_NO_FATAL_FAILURE(two.Start(*client, ctx, {}));
  EXPECT_NE(Stats().find("\"ids\":[\"1\",\"2\"]"), std::string::npos) << Stats();
  server->Kill();
  // The drop must be seen before the restart, so that the events awaited next belong to the
  // resumed stream.
  ASSERT_TRUE(two.a.WaitFor([](Seen& s) { return !s.statuses.empty(); }));
  // The restarted server counts from 1000, which lets each number tell which of the two servers
  // sent it.
  server->Restart(1000);
  for (Seen* s : {&two.a, &two.b}) {
    ASSERT_TRUE(s->WaitFor([](Seen& x) { return !x.events.empty() && x.events.back().n >= 1002; }))
        << Causes(*s);
  }
  two.Cancel();
  for (Seen* s : {&two.a, &two.b}) {
    const std::vector<int> numbers = s->numbers();
    std::size_t i = 0;
    // With 1, 2, 3, 1000, 1001, 1002 this loop checks the first three and stops with i at 3; the
    // next one then expects 1000 + 0, 1000 + 1 and 1000 + 2. A lost or repeated event on either
    // side breaks the sequence.
    for (; i < numbers.size() && numbers[i] < 1000; ++i) EXPECT_EQ(numbers[i], int(i) + 1);
    for (std::size_t j = i; j < numbers.size(); ++j) EXPECT_EQ(numbers[j], 1000 + int(j - i));
    std::lock_guard lock(s->mutex);
    // At least two, not exactly two: attempts made while the server is still starting may add
    // further drops between the first status and the last.
    ASSERT_GE(s->statuses.size(), 2U);
    EXPECT_EQ(s->statuses.front().kind, gql::SubscriptionStatus::Kind::Disconnected);
    EXPECT_EQ(s->statuses.front().attempt, 1);
    EXPECT_EQ(s->statuses.back().kind, gql::SubscriptionStatus::Kind::Reconnected);
  }
  // The restarted server saw the ids 3 and 4: 1 and 2 went to the first server.
  EXPECT_NE(Stats().find("\"ids\":[\"3\",\"4\"]"), std::string::npos) << Stats();
  // The count is the new server's own, so both subscriptions came back over one shared socket.
  EXPECT_NE(Stats().find("\"connections\":1,"), std::string::npos) << Stats();
}

// A server that stops answering (its process stopped, its socket open) is declared dead
// once a ping goes unanswered: the subscriptions hear why and resume once it answers again.
TEST_P(WsServers, AServerThatStopsAnsweringIsDeclaredDeadAndResumed) {
  TwoForever two;
  auto [ctx, cancel] = nimbrel::WithTimeout(Context::Background(), 30s);
  // With a ping every 200 ms and 300 ms for its pong, the stall should be noticed after about half
  // a second. The 300 ms appears in the message checked below, so change both together.
  ASSERT_NO_FATAL_FAILURE(two.Start(*client, ctx, {.pingInterval = 200ms, .pongTimeout = 300ms}));
  server->Pause();
  for (Seen* s : {&two.a, &two.b}) {
    ASSERT_TRUE(s->WaitFor([](Seen& x) { return !x.statuses.empty(); }));
    std::lock_guard lock(s->mutex);
    const gql::SubscriptionStatus& drop = s->statuses.front();
    EXPECT_EQ(drop.kind, gql::SubscriptionStatus::Kind::Disconnected);
    EXPECT_EQ(drop.cause.kind(), ErrorKind::DeadlineExceeded) << drop.cause.message();
    EXPECT_NE(drop.cause.message().find("no pong within 300 ms"), std::string::npos)
        << drop.cause.message();
  }
  // Counted after the drop has been reported, so the three further events waited for must come
  // from the resumed stream.
  const std::size_t beforeA = two.a.numbers().size();
  const std::size_t beforeB = two.b.numbers().size();
  server->Resume();
  ASSERT_TRUE(two.a.WaitFor([&](Seen& s) { return s.events.size() >= beforeA + 3; }))
      << Causes(two.a);
  ASSERT_TRUE(two.b.WaitFor([&](Seen& s) { return s.events.size() >= beforeB + 3; }))
      << Causes(two.b);
  two.Cancel();
  // Each stream counts from 1, once before the pause and once after it.
  for (Seen* s : {&two.a, &two.b}) {
    const std::vector<int> numbers = s->numbers();
    // A stream such as 1, 2, 3, 4, 1, 2, 3 holds two ones. A third would mean a second reconnect,
    // and a single one that the stream never started again.
    int restarts = 0;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (numbers[i] == 1) {
        ++restarts;
      } else {
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
      }
    }
    EXPECT_EQ(restarts, 2);
    std::lock_guard lock(s->mutex);
    EXPECT_EQ(s->statuses.back().kind, gql::SubscriptionStatus::Kind::Reconnected);
  }
}

// The parameters are asked for on every connect, so that a renewed token goes into the
// next connection_init, which the server checks: after the server let the old one expire
// (closing the socket with 4403), and after it was killed and restarted.
TEST_P(WsServers, ARenewedTokenGoesIntoEveryNextInit) {
  // Replaces the server from SetUp with one that accepts only this token; the client is rebuilt
  // with it.
  Serve(GetParam().kind, GetParam().tls, "t1");
  std::mutex mutex;
  std::string token = "t1";
  int asked = 0;
  auto renew = [&](const std::string& next) {
    std::lock_guard lock(mutex);
    token = next;
  };
  // Called by the client while it connects, possibly during a renew on the test's thread, so the
  // token and the counter share one mutex.
  auto params = [&] {
    std::lock_guard lock(mutex);
    ++asked;
    return gql::Variables{{"token", gql::String(token)}};
  };
  Seen seen;
  auto [ctx, cancel] = nimbrel::WithTimeout(Context::Background(), 30s);
  gql::Subscription sub = gql::Subscribe<Forever>(*client, ctx, seen.OnEvent<Forever>(),
                                                  {.variables = {{"delay", gql::Int(10)}},
                                                   .OnStatus = seen.OnStatus(),
                                                   .initialBackoff = 20ms,
                                                   .maxBackoff = 200ms,
                                                   .connectionParams = params});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 2; }));
  EXPECT_NE(Stats().find("\"tokens\":[\"t1\"]"), std::string::npos) << Stats();

  // The renewal comes before the expiry: the client may reconnect at once, and its next init has
  // to find the new token already in place.
  renew("t2");
  const std::string url = server->StatsUrl();
  // The last part of the statistics URL is replaced by the expire path, which also tells the
  // server which token to take from now on.
  ASSERT_FALSE(nimbrel::ctxhttp::Do(
                   Context::Background(), http.get(),
                   {.method = "GET", .url = url.substr(0, url.rfind('/')) + "/expire?token=t2"})
                   .error);
  // The stream starts again from 1 on the same server.
  ASSERT_TRUE(seen.WaitFor([](Seen& s) {
    // The search skips the first event, which is the first stream's own 1, and looks for the next
    // 1. Until it arrives the result is the end and the distance is 0; once 1 and 2 of the new
    // stream are there it is 2. The earlier wait for two events makes the step past the first one
    // valid.
    const auto again = std::find_if(s.events.begin() + 1, s.events.end(),
                                    [](const Seen::Event& e) { return e.n == 1; });
    return s.statuses.size() >= 2 && s.events.end() - again >= 2;
  })) << Causes(seen);
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.statuses[0].cause.code(), 4403) << seen.statuses[0].cause.message();
    EXPECT_EQ(seen.statuses[1].kind, gql::SubscriptionStatus::Kind::Reconnected);
  }
  EXPECT_NE(Stats().find("\"tokens\":[\"t1\",\"t2\"]"), std::string::npos) << Stats();

  // Renewed before the restart for the same reason as above, as the new server knows only this
  // token.
  renew("t3");
  server->Restart(1000, "t3");
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return !s.events.empty() && s.events.back().n >= 1001; }))
      << Causes(seen);
  sub.Cancel();
  EXPECT_NE(Stats().find("\"tokens\":[\"t3\"]"), std::string::npos) << Stats();
  std::lock_guard lock(mutex);
  // One call for each of the three connections that succeeded; attempts that failed during the
  // restart may add more.
  EXPECT_GE(asked, 3);
}

// Servers built on graphql-ws refuse with a close of 4403, Mercurius with a message and a
// close without a code: either is a refusal.
TEST_P(WsServers, ARefusedInitIsRetriedOnceWithFreshParametersThenEnds) {
  Serve(GetParam().kind, GetParam().tls, "right");
  std::atomic<int> asked = 0;
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(),
      {.variables = TickVariables(2), .OnStatus = seen.OnStatus(), .connectionParams = [&] {
         ++asked;
         return gql::Variables{{"token", gql::String("wrong")}};
       }});
  const Error end = sub.Wait();
  EXPECT_EQ(end.kind(), ErrorKind::Transport) << end.message();
  // The code is expected for every server, including the one that closes without a code: the
  // client reports both forms of refusal alike, and only the message differs.
  EXPECT_EQ(end.code(), 4403) << end.message();
  EXPECT_TRUE(end.message().find("4403") != std::string::npos ||
              end.message().find("refused the connection") != std::string::npos)
      << end.message();
  // One call for the first init and one for the single retry; the server's token list below
  // confirms that both went out.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_NE(Stats().find("\"tokens\":[\"wrong\",\"wrong\"]"), std::string::npos) << Stats();
  EXPECT_TRUE(seen.events.empty());
}

INSTANTIATE_TEST_SUITE_P(FromNpm, WsServers,
                         ::testing::Values(ServerCase{WsServer::Kind::GraphqlWs, false},
                                           ServerCase{WsServer::Kind::GraphqlWs, true},
                                           ServerCase{WsServer::Kind::Apollo, false},
                                           ServerCase{WsServer::Kind::Apollo, true},
                                           ServerCase{WsServer::Kind::Mercurius, false},
                                           ServerCase{WsServer::Kind::Mercurius, true},
                                           ServerCase{WsServer::Kind::Yoga, false},
                                           ServerCase{WsServer::Kind::Yoga, true}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so dashes are replaced. The suffix keeps the two cases of each
                           // server kind apart.
                           std::string name = WsServer::Name(info.param.kind);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + (info.param.tls ? "_wss" : "_ws");
                         });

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
  // This works because callbacks run on a thread other than the caller's: one invoked inside
  // Subscribe on this thread would lock a mutex it already holds.
  std::unique_lock assigning(mutex);  // the callback waits until `sub` is assigned
  sub = gql::Subscribe<Forever>(*client, Context::Background(),
                                [&](Forever& /*unused*/, const Error& /*unused*/) {
                                  std::lock_guard lock(mutex);
                                  if (++events == 2) sub.Cancel();
                                },
                                {.variables = {{"delay", gql::Int(5)}}});
  // Must come before Wait, or the callback would stay blocked on the mutex and the subscription
  // could not end.
  assigning.unlock();
  EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
  // Gives an event that slipped past the cancel time to arrive, so that the count of 2 means
  // delivery really stopped.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, 2);
}

TEST_F(WsSubscriptionTest, DestroyingTheDriverEndsItsSubscriptions) {
  Seen seen;
  // The subscription runs on a driver of the test's own, so that it can be destroyed while the
  // stream is live. The handle has to stay usable afterwards and tell why it ended.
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

// A connection that fails is tried again, as over server-sent events; the status tells why.
TEST(WsSubscriptionTls, AnUntrustedCertificateIsADropWithItsCause) {
  nimbrel::testing::TestCa ca;
  nimbrel::testing::CertFiles files(ca);
  WsServer server({.tls = &files});
  // The transport is given no CA file, so the server's certificate, signed by the test's own CA,
  // cannot be verified.
  auto http =
      std::make_shared<const nimbrel::ctxhttp::HttpClient>(nimbrel::ctxhttp::NewTransport({}));
  gql::Client client = gql::NewClient(server.Url(), http, gql::ErrorShape::Standard);
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      client, Context::Background(), seen.OnEvent<Ticks>(),
      {.variables = TickVariables(3), .OnStatus = seen.OnStatus(), .initialBackoff = 10ms});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return !s.statuses.empty(); }));
  // A failed connection is retried without end, so the test has to cancel; the end is then
  // Canceled, and the certificate error is found only in the status.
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
  // Completes means a clean end with the one event delivered, Ends an error from Wait without a
  // retry, and Drops a reported disconnect after which the client would try again.
  enum Outcome { Completes, Ends, Drops } outcome;
  long code;         // of the end or the first drop's cause (0: any)
  ErrorKind kind;    // likewise
  const char* text;  // found in its message
};

// Has no server in a fixture: the test body starts one for each case, and the path in the URL
// selects what the peer does.
class HostilePeer : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePeer, EndsOrRecoversWithAClearError) {
  const HostileCase& c = GetParam();
  nimbrel::testing::NodeServer server("ws_raw_server.js", {});
  gql::Client client =
      gql::NewClient("ws://127.0.0.1:" + std::to_string(server.port()) + "/" + c.path, nullptr,
                     gql::ErrorShape::Standard);
  Seen seen;
  // Several expected messages in the table quote these limits: 1 << 20 is the 1048576 bytes, and
  // both timeouts are the 300 ms. The backoff of 1 s leaves time to cancel before a dropped
  // connection is tried again.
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
  // A dropped subscription keeps retrying, so Wait would not return by itself. The error to check
  // is the first status's cause, copied out under the lock.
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

// Broken frames, limits passed and refusals end the subscription for good, since a retry would
// meet the same peer. Only the close without a code and the two timeouts, never-ack and silent,
// are drops. A case with code 0 is checked by kind and text alone.
INSTANTIATE_TEST_SUITE_P(
    Frames, HostilePeer,
    ::testing::Values(
        HostileCase{"fragmented", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"control-in-fragments", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"protocol-ping", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"payload-first", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"data-twice", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"near-ids", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"misfit", HostileCase::Ends, 0, ErrorKind::ResponseDecoding,
                    "cannot decode JSON string"},
        HostileCase{"masked", HostileCase::Ends, 1002, ErrorKind::Transport, "break the protocol"},
        HostileCase{"bad-utf8", HostileCase::Ends, 1007, ErrorKind::Transport, "invalid UTF-8"},
        HostileCase{"unknown-opcode", HostileCase::Ends, 1002, ErrorKind::Transport,
                    "break the protocol"},
        HostileCase{"binary", HostileCase::Ends, 1003, ErrorKind::Transport, "binary message"},
        HostileCase{"oversized", HostileCase::Ends, 1009, ErrorKind::Transport,
                    "larger than 1048576 bytes"},
        HostileCase{"ping-flood", HostileCase::Ends, 1008, ErrorKind::Transport, "ping flood"},
        HostileCase{"split-utf8", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"burst", HostileCase::Completes, 0, ErrorKind::Ok, ""},
        HostileCase{"cut-utf8", HostileCase::Ends, 1007, ErrorKind::Transport, "invalid UTF-8"},
        HostileCase{"close-in-fragments", HostileCase::Ends, 4409, ErrorKind::Transport,
                    "closed by the server: 4409"},
        HostileCase{"continuation-first", HostileCase::Ends, 1002, ErrorKind::Transport,
                    "a continuation without a message"},
        HostileCase{"message-in-fragments", HostileCase::Ends, 1002, ErrorKind::Transport,
                    "a message inside a message's fragments"},
        HostileCase{"fragmented-ping", HostileCase::Ends, 1002, ErrorKind::Transport,
                    "break the protocol"},
        HostileCase{"long-ping", HostileCase::Ends, 1002, ErrorKind::Transport,
                    "break the protocol"},
        HostileCase{"reserved-bits", HostileCase::Ends, 1002, ErrorKind::Transport,
                    "reserved bits set"},
        HostileCase{"oversized-fragments", HostileCase::Ends, 1009, ErrorKind::Transport,
                    "larger than 1048576 bytes"},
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
