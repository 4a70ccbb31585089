#include "nimbrel/graphql/subscription.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/errors.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback_server.h"
#include "tests/support/sse_server.h"
#include "tests/support/subscription_records.h"

namespace {

namespace gql = nimbrel::graphql;
using namespace std::chrono_literals;
using nimbrel::Context;
using nimbrel::Error;
using nimbrel::ErrorKind;
using nimbrel::testing::DataSink;
using nimbrel::testing::Forever;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::Seen;
using nimbrel::testing::ServerResponse;
using nimbrel::testing::SseServer;
using nimbrel::testing::Ticks;
using nimbrel::testing::TickVariables;

bool SandboxInstalled() {
  // The `struct` keyword is needed because a function of the same name hides the type.
  struct stat st {};
  return stat(NIMBREL_SOURCE_DIR "/sandbox/node_modules/graphql-sse/package.json", &st) == 0;
}

class SubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SandboxInstalled()) FAIL() << "sandbox npm packages not installed (cd sandbox && npm ci)";
    server = std::make_unique<SseServer>();
    client = std::make_unique<gql::Client>(
        gql::NewClient(server->Url(), nullptr, gql::ErrorShape::Standard));
  }

  // The server's count of subscriptions running.
  int Active() {
    // Gives -1 when the request fails or the field is missing, so that a caller waiting for 0 does
    // not take a failure for an idle server.
    auto [resp, err] = nimbrel::ctxhttp::Do(Context::Background(), nullptr,
                                            {.method = "GET", .url = server->Url("/stats")});
    // The searched text is 9 characters long, hence the 9 added below; atoi then stops at the
    // first character that is no digit.
    const auto at = resp.body.find("\"active\":");
    return err || at == std::string::npos ? -1 : std::atoi(resp.body.c_str() + at + 9);
  }

  // Declared before the client, so it is destroyed after it.
  std::unique_ptr<SseServer> server;
  std::unique_ptr<gql::Client> client;
};

TEST_F(SubscriptionTest, EventsArriveInOrderUntilTheServerCompletes) {
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(5, 2)});
  // A false error here means that the server completed the stream; a cancelled one would end with
  // an error.
  EXPECT_FALSE(sub.Wait());
  EXPECT_TRUE(sub.Done());
  EXPECT_EQ(seen.numbers(), (std::vector<int>{1, 2, 3, 4, 5}));
  for (const Seen::Event& e : seen.events) EXPECT_FALSE(e.err) << e.err.message();
  EXPECT_TRUE(seen.statuses.empty());
}

TEST_F(SubscriptionTest, AnEventWithErrorsComesWithItsErrorList) {
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(
      *client, Context::Background(), seen.OnEvent<Ticks>(), {.variables = TickVariables(3, 0, 2)});
  // The failed tick belongs to its event alone: the third tick still arrives and the subscription
  // ends without an error.
  EXPECT_FALSE(sub.Wait());
  ASSERT_EQ(seen.events.size(), 3U);
  EXPECT_EQ(seen.events[0].n, 1);
  EXPECT_FALSE(seen.events[0].err);
  EXPECT_EQ(seen.events[1].n, 0);  // data {"ticks":null}: the record stays empty
  EXPECT_EQ(seen.events[1].err.kind(), ErrorKind::GraphQL);
  EXPECT_EQ(seen.events[1].err.message(), "tick 2 failed");
  ASSERT_NE(gql::ErrorListOf(seen.events[1].err), nullptr);
  EXPECT_EQ(seen.events[2].n, 3);
  EXPECT_FALSE(seen.events[2].err);
}

// A transport that streams nothing ends the subscription at once instead of retrying.
TEST(Subscription, ATransportThatCannotStreamEndsIt) {
  // Implements plain exchanges only. Its "unused" error must not show up as the end, since the
  // missing streaming has to be noticed before any exchange.
  struct Plain final : nimbrel::ctxhttp::Transport {
    nimbrel::Result<nimbrel::ctxhttp::Response> RoundTrip(
        const nimbrel::ctxhttp::Request& /*request*/) override {
      return {{}, {ErrorKind::Transport, "unused"}};
    }
  };
  auto http = std::make_shared<nimbrel::ctxhttp::HttpClient>(std::make_shared<Plain>());
  gql::Client plain = gql::NewClient("http://127.0.0.1:9/graphql", http, gql::ErrorShape::Standard);
  Seen seen;
  gql::Subscription sub = gql::Subscribe<Ticks>(plain, Context::Background(), seen.OnEvent<Ticks>(),
                                                {.OnStatus = seen.OnStatus()});
  // The context has no deadline, so a subscription that kept retrying would leave this call
  // blocked.
  const Error end = sub.Wait();
  EXPECT_EQ(end.kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(end.message(), "this transport cannot stream");
  EXPECT_TRUE(seen.statuses.empty());
}

// On the caller's driver a subscription runs beside the driver's exchanges, its callbacks
// on the driver's thread, and the driver's end is its end.
TEST_F(SubscriptionTest, RunsOnTheCallersDriverAndEndsWithIt) {
  auto driver = std::make_unique<nimbrel::ctxhttp::Driver>();
  std::promise<std::thread::id> turning;
  driver->Post([&] { turning.set_value(std::this_thread::get_id()); });
  const std::thread::id driverThread = turning.get_future().get();
  Seen seen;
  std::atomic<bool> elsewhere{false};
  auto record = seen.OnEvent<Forever>();
  gql::Subscription sub = gql::Subscribe<Forever>(*client, *driver, Context::Background(),
                                                  [&](Forever& f, const Error& err) {
                                                    if (std::this_thread::get_id() != driverThread)
                                                      elsewhere = true;
                                                    record(f, err);
                                                  },
                                                  {.variables = {{"delay", gql::Int(5)}}});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 3; }));

  std::promise<int> status;
  nimbrel::ctxhttp::BareClient().Begin(
      *driver, {.method = "GET", .url = server->Url("/stats")},
      [&](nimbrel::Result<nimbrel::ctxhttp::Response> r) { status.set_value(r.value.statusCode); });
  EXPECT_EQ(status.get_future().get(), 200);

  driver.reset();
  const std::size_t delivered = seen.numbers().size();
  const Error end = sub.Wait();
  EXPECT_EQ(end.kind(), ErrorKind::Canceled) << end.message();
  EXPECT_EQ(seen.numbers().size(), delivered);
  EXPECT_FALSE(elsewhere);
}

// By the handle and by the context: no callback after the end, and the server sees the
// stream close.
TEST_F(SubscriptionTest, TheCallerEndsIt) {
  for (bool byContext : {false, true}) {
    SCOPED_TRACE(byContext ? "context" : "handle");
    auto [ctx, cancel] = nimbrel::WithCancel(Context::Background());
    Seen seen;
    gql::Subscription sub = gql::Subscribe<Forever>(*client, ctx, seen.OnEvent<Forever>(),
                                                    {.variables = {{"delay", gql::Int(5)}}});
    ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
    if (byContext) {
      cancel();
      EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
    } else {
      sub.Cancel();
      // After Cancel returns, the subscription is already over. Cancelling the context gives no
      // such promise here, so that branch goes straight to Wait.
      EXPECT_TRUE(sub.Done());
      EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
    }
    const std::size_t count = seen.numbers().size();
    // At one event every 5 ms, about twenty more would arrive in this time if the stream were
    // still delivering.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.numbers().size(), count);
    // The server may notice the closed stream a little later, so this polls up to 100 times with
    // 10 ms between tries.
    for (int i = 0; i < 100 && Active() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Active(), 0);
  }
}

TEST_F(SubscriptionTest, ACallbackMayCancelItsOwnSubscription) {
  Seen seen;
  // Created empty first, because the callback refers to the handle that Subscribe has yet to
  // return.
  gql::Subscription sub;
  std::mutex m;
  std::unique_lock lock(m);  // the callback waits until `sub` is assigned
  sub = gql::Subscribe<Forever>(*client, Context::Background(),
                                [&](Forever& f, const Error&) {
                                  std::lock_guard l(m);
                                  seen.OnEvent<Forever>()(f, {});
                                  // Called from inside the callback, so it must return without
                                  // waiting for that callback to finish.
                                  sub.Cancel();
                                },
                                {.variables = {{"delay", gql::Int(5)}}});
  lock.unlock();
  EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
  std::this_thread::sleep_for(50ms);
  // Cancelling in the first event must hold back all later ones, though several would be due
  // during the sleep.
  EXPECT_EQ(seen.numbers().size(), 1U);
}

// A callback of one subscription cancels another on the same driver (as destroying its
// handle there does): the call returns, and the other ends Canceled and hands over nothing
// more.
TEST_F(SubscriptionTest, ACallbackMayCancelAnotherSubscriptionOfItsDriver) {
  Seen seenOther;
  gql::Subscription other =
      gql::Subscribe<Forever>(*client, Context::Background(), seenOther.OnEvent<Forever>(),
                              {.variables = {{"delay", gql::Int(5)}}});
  // The other stream must be delivering already, so that the cancel meets a live subscription and
  // not one still connecting.
  ASSERT_TRUE(seenOther.WaitFor([](Seen& s) { return !s.events.empty(); }));
  std::promise<std::size_t> cancelled;  // the other's events when its Cancel returned
  gql::Subscription sub =
      gql::Subscribe<Forever>(*client, Context::Background(),
                              [&, done = false](Forever&, const Error&) mutable {
                                // A promise accepts one value and throws on a second, so later
                                // events must leave it alone.
                                if (done) return;
                                done = true;
                                other.Cancel();
                                cancelled.set_value(seenOther.numbers().size());
                              },
                              {.variables = {{"delay", gql::Int(5)}}});
  std::future<std::size_t> result = cancelled.get_future();
  // A bounded wait turns a deadlock in Cancel into a failed run instead of a hanging one.
  if (result.wait_for(10s) != std::future_status::ready) {
    std::fprintf(stderr, "Cancel never returned on the driver's thread\n");
    std::_Exit(1);  // that thread is stuck: nothing else can end cleanly
  }
  const std::size_t events = result.get();
  EXPECT_EQ(other.Wait().kind(), ErrorKind::Canceled);
  std::this_thread::sleep_for(30ms);
  // Compares with the count taken as Cancel returned, so even one event handed over after that
  // fails.
  EXPECT_EQ(seenOther.numbers().size(), events);
  sub.Cancel();
  EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
}

TEST_F(SubscriptionTest, KilledServerRestartedResumesWithinBackoffAndNothingTwice) {
  Seen seen;
  // Bounds the whole test, in case the subscription never finds the server again.
  auto [ctx, cancel] = nimbrel::WithTimeout(Context::Background(), 20s);
  gql::Subscription sub = gql::Subscribe<Forever>(*client, ctx, seen.OnEvent<Forever>(),
                                                  {.variables = {{"delay", gql::Int(10)}},
                                                   .OnStatus = seen.OnStatus(),
                                                   .initialBackoff = 20ms,
                                                   .maxBackoff = 200ms});
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
  server->Kill();
  // Restarting only after the loss has been reported ensures that the subscription really went
  // through a disconnect.
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return !s.statuses.empty(); }));
  // The new server counts from 1000, which tells its events from those of the killed one.
  server->Restart(1000);
  const auto restarted = std::chrono::steady_clock::now();  // listening from here
  // Three events of the new server have arrived by then. The second added to the bound below
  // leaves room for connecting and for those events.
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return !s.events.empty() && s.events.back().n >= 1002; }));
  // Once the server listens again, the next attempt comes within the largest wait.
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 200ms + 1s);
  sub.Cancel();

  const std::vector<int> numbers = seen.numbers();
  // Splits the numbers at the restart: for 1, 2, 3, 1000, 1001 the first loop stops at index 3 and
  // the second expects 1001 at index 4. A gap or a repeat on either side breaks the sequence.
  std::size_t i = 0;
  for (; i < numbers.size() && numbers[i] < 1000; ++i)
    EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
  for (std::size_t j = i; j < numbers.size(); ++j) {
    EXPECT_EQ(numbers[j], 1000 + static_cast<int>(j - i));
  }
  std::lock_guard lock(seen.mutex);
  // More failed attempts may lie between the first and last status, so only the two ends are
  // fixed; every delay must respect the largest wait, and the first one the initial wait.
  ASSERT_GE(seen.statuses.size(), 2U);
  EXPECT_EQ(seen.statuses.front().kind, gql::SubscriptionStatus::Kind::Disconnected);
  EXPECT_EQ(seen.statuses.front().attempt, 1);
  EXPECT_TRUE(seen.statuses.front().cause);
  EXPECT_LE(seen.statuses.front().delay, 20ms);
  EXPECT_EQ(seen.statuses.back().kind, gql::SubscriptionStatus::Kind::Reconnected);
  for (const auto& s : seen.statuses) EXPECT_LE(s.delay, 200ms);
}

TEST_F(SubscriptionTest, AHundredAtOnce) {
  constexpr int kCount = 100;
  // Each `Seen` is allocated on its own, because the callbacks keep its address and the vector
  // moves its elements as it grows.
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<gql::Subscription> subs;
  for (int i = 0; i < kCount; ++i) {
    seen.push_back(std::make_unique<Seen>());
    subs.push_back(gql::Subscribe<Ticks>(*client, Context::Background(),
                                         seen.back()->OnEvent<Ticks>(),
                                         {.variables = TickVariables(5, 5)}));
  }
  for (int i = 0; i < kCount; ++i) {
    // Wait may be called again after the end, which the message relies on.
    EXPECT_FALSE(subs[i].Wait()) << i << ": " << subs[i].Wait().message();
    EXPECT_EQ(seen[i]->numbers(), (std::vector<int>{1, 2, 3, 4, 5})) << i;
  }
}

// Over HTTP/1.1 each stream holds a connection: streams beyond the driver's bound of
// connections per host start all the same and leave the exchanges their connections, and
// the bound holds again for exchanges once the streams have ended.
TEST_F(SubscriptionTest, StreamsBeyondTheConnectionBoundStartAndLeaveTheExchangesTheirs) {
  constexpr int kBound = 2;
  constexpr int kStreams = 3 * kBound;
  nimbrel::ctxhttp::Driver driver({.maxConnectionsPerHost = kBound});
  auto exchange = [&](const std::string& url) {
    auto [ctx, cancel] = nimbrel::WithTimeout(Context::Background(), 20s);  // a safety net
    auto done = std::make_shared<std::promise<nimbrel::Result<nimbrel::ctxhttp::Response>>>();
    nimbrel::ctxhttp::BareClient().Begin(
        driver, {.method = "GET", .url = url, .ctx = ctx},
        [done](nimbrel::Result<nimbrel::ctxhttp::Response> r) { done->set_value(std::move(r)); });
    return done->get_future().get();
  };
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<gql::Subscription> subs;
  for (int i = 0; i < kStreams; ++i) {
    seen.push_back(std::make_unique<Seen>());
    subs.push_back(gql::Subscribe<Forever>(
        *client, driver, Context::Background(), seen.back()->OnEvent<Forever>(),
        {.variables = {{"delay", gql::Int(5)}}, .OnStatus = seen.back()->OnStatus()}));
  }
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_TRUE(seen[i]->WaitFor([](Seen& s) { return !s.events.empty(); })) << i;
  }
  auto [stats, err] = exchange(server->Url("/stats"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(stats.body.find("\"active\":" + std::to_string(kStreams)), std::string::npos)
      << stats.body;
  for (gql::Subscription& sub : subs) sub.Cancel();
  for (const auto& s : seen) EXPECT_TRUE(s->statuses.empty());

  // Exchanges that overlap, on a server that holds each a while: no more connections than
  // the bound.
  std::mutex mutex;
  std::set<int> ports;
  nimbrel::testing::HttpServer slow([&](const RecordedRequest& req, ServerResponse& res) {
    {
      std::lock_guard lock(mutex);
      ports.insert(req.remotePort);
    }
    std::this_thread::sleep_for(50ms);
    res.set_content("ok", "text/plain");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(slow.port()) + "/";
  std::vector<std::future<nimbrel::Result<nimbrel::ctxhttp::Response>>> overlapping;
  overlapping.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    overlapping.push_back(std::async(std::launch::async, [&] { return exchange(url); }));
  }
  for (auto& f : overlapping) EXPECT_FALSE(f.get().error);
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kBound));
}

// Over HTTP/2 the streams of one transport share one connection.
TEST(Http2Subscriptions, ShareOneConnection) {
  if (!SandboxInstalled()) FAIL() << "sandbox npm packages not installed (cd sandbox && npm ci)";
  nimbrel::testing::TestCa ca;
  nimbrel::testing::CertFiles files(ca);
  SseServer server(1, &files);
  auto http = std::make_shared<const nimbrel::ctxhttp::HttpClient>(
      nimbrel::ctxhttp::NewTransport({.caFile = ca.certFile()}));
  const gql::Client client = gql::NewClient(server.Url(), http, gql::ErrorShape::Standard);
  constexpr int kCount = 10;
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<gql::Subscription> subs;
  for (int i = 0; i < kCount; ++i) {
    seen.push_back(std::make_unique<Seen>());
    subs.push_back(gql::Subscribe<Ticks>(client, Context::Background(),
                                         seen.back()->OnEvent<Ticks>(),
                                         {.variables = TickVariables(5, 20)}));
  }
  for (int i = 0; i < kCount; ++i) {
    EXPECT_FALSE(subs[i].Wait()) << i << ": " << subs[i].Wait().message();
    EXPECT_EQ(seen[i]->numbers(), (std::vector<int>{1, 2, 3, 4, 5})) << i;
  }
  auto [resp, err] = nimbrel::ctxhttp::Do(Context::Background(), http.get(),
                                          {.method = "GET", .url = server.Url("/stats")});
  ASSERT_FALSE(err) << err.message();
  EXPECT_NE(resp.body.find("\"sessions\":"), std::string::npos) << resp.body;
  // The stream driver's connection, and the one this request came on.
  EXPECT_NE(resp.body.find("\"sessions\":2"), std::string::npos) << resp.body;
}

// ---- Streams no real server sends ----

// A ticks subscription to `url` whose events and statuses `seen` records.
gql::Subscription SubscribeTicks(const std::string& url, Seen& seen,
                                 gql::SubscribeOptions options) {
  // This client is gone when the function returns, while the subscription runs on without it.
  const gql::Client client = gql::NewClient(url, nullptr, gql::ErrorShape::Standard);
  // Overwrites these two options, so callers use `options` only for limits and timing.
  options.variables = TickVariables(1);
  options.OnStatus = seen.OnStatus();
  return gql::Subscribe<Ticks>(client, Context::Background(), seen.OnEvent<Ticks>(),
                               std::move(options));
}

// Adds no length of its own, so the body ends when the connection closes. A replacement `head`
// must end with a line break, because the remaining header lines are appended directly.
std::string EventStreamReply(const std::string& body, const std::string& head =
                                                          "HTTP/1.1 200 OK\r\n"
                                                          "Content-Type: text/event-stream\r\n") {
  return head + "Connection: close\r\n\r\n" + body;
}

// An answer of `status` with a body of `type`, other header fields in `fields`.
std::string PlainReply(const std::string& status, const std::string& type, const std::string& body,
                       const std::string& fields = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One canned reply and the end it must lead to.
struct Hostile {
  const char* name;
  std::string reply;
  ErrorKind kind;
  std::string message;  // a part of the end's text
};

TEST(HostileStream, EndsTheSubscriptionWithAClearError) {
  // With its prefix the line has 4102 bytes, well over the limit of 1024 set below. One case sends
  // it without a line end and another as a finished event, so both ways of exceeding the limit are
  // covered.
  const std::string endless = "data: " + std::string(4096, 'x');
  // In the first case the byte C3 opens a two-byte UTF-8 sequence, but the bracket after it cannot
  // continue one.
  const Hostile cases[] = {
      {"bad framing", EventStreamReply("event: next\ndata: \xC3(\n\n"), ErrorKind::ResponseDecoding,
       "invalid UTF-8"},
      {"endless line", EventStreamReply(endless), ErrorKind::Transport,
       "exceeds the limit of 1024 bytes"},
      {"huge event", EventStreamReply("event: next\n" + endless + "\n\n"), ErrorKind::Transport,
       "exceeds the limit of 1024 bytes"},
      {"payload not JSON", EventStreamReply("event: next\ndata: {nope\n\n"),
       ErrorKind::ResponseDecoding, ""},
      {"unknown event", EventStreamReply("event: surprise\ndata: {}\n\n"),
       ErrorKind::ResponseDecoding, "unexpected event \"surprise\""},
      {"not an event stream",
       EventStreamReply("{\"data\":{}}", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"),
       ErrorKind::ResponseDecoding, "unexpected content type: application/json"},
      {"refused", EventStreamReply("", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"),
       ErrorKind::HttpStatus, "unexpected status: 400 Bad Request"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that its request count belongs to that case alone.
    RawLoopbackServer server(c.reply);
    Seen seen;
    gql::Subscription sub = SubscribeTicks(server.Url("/graphql"), seen, {.maxEventBytes = 1024});
    const Error end = sub.Wait();
    EXPECT_EQ(end.kind(), c.kind) << end.message();
    EXPECT_NE(end.message().find(c.message), std::string::npos) << end.message();
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(seen.statuses.empty());  // none of these is worth another attempt
    EXPECT_EQ(server.requests().size(), 1U);
  }
}

// An answer that is no event stream ends the subscription with an error that carries the
// answer and the server's list, and says so; where the server is likely one that speaks
// subscriptions over WebSocket only (it finds the stream not acceptable, or answers with
// JSON as to a query) the text says that too.
TEST(HostileStream, AnAnswerThatIsNoStreamCarriesTheResponseAndTheList) {
  constexpr std::string_view kWebSocket =
      "the server may speak subscriptions over WebSocket only (a ws:// or wss:// URL)";
  const std::string listed = R"({"errors":[{"message":"no subscriptions here"}]})";
  struct Case {
    const char* name;
    std::string reply;
    ErrorKind kind;
    std::string message;      // the end's text, up to where it says no stream came
    const char* firstListed;  // the first message of the list it carries, or null
    bool webSocket;           // whether it points at the WebSocket transport
  };
  const Case cases[] = {
      {"not acceptable", PlainReply("406 Not Acceptable", "application/json", listed),
       ErrorKind::HttpStatus, "unexpected status: 406 Not Acceptable: no subscriptions here",
       "no subscriptions here", true},
      {"not acceptable without a body", PlainReply("406 Not Acceptable", "text/plain", ""),
       ErrorKind::HttpStatus, "unexpected status: 406 Not Acceptable", nullptr, true},
      {"run as a query", PlainReply("200 OK", "application/json", R"({"data":{"ticks":{"n":1}}})"),
       ErrorKind::ResponseDecoding, "unexpected content type: application/json", nullptr, true},
      {"run as a query, with errors",
       PlainReply("200 OK", "application/graphql-response+json; charset=utf-8", listed),
       ErrorKind::ResponseDecoding,
       "unexpected content type: application/graphql-response+json; charset=utf-8: no "
       "subscriptions here",
       "no subscriptions here", true},
      {"a document refused", PlainReply("400 Bad Request", "application/json", listed),
       ErrorKind::HttpStatus, "unexpected status: 400 Bad Request: no subscriptions here",
       "no subscriptions here", false},
      {"a JSON refusal without a list", PlainReply("400 Bad Request", "application/json", "{}"),
       ErrorKind::HttpStatus, "unexpected status: 400 Bad Request", nullptr, true},
      {"a page", PlainReply("404 Not Found", "text/html", "<p>gone</p>"), ErrorKind::HttpStatus,
       "unexpected status: 404 Not Found", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawLoopbackServer server(c.reply);
    Seen seen;
    gql::Subscription sub = SubscribeTicks(server.Url("/graphql"), seen, {});
    const Error end = sub.Wait();
    EXPECT_EQ(end.kind(), c.kind);
    std::string expected = c.message + "; the server did not answer with an event stream";
    if (c.webSocket) expected += "; " + std::string(kWebSocket);
    EXPECT_EQ(end.message(), expected);
    const nimbrel::ctxhttp::Response* response = gql::ResponseOf(end);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->body, c.reply.substr(c.reply.find("\r\n\r\n") + 4));
    EXPECT_NE(response->header.Get("Content-Type"), nullptr);
    const gql::errors* list = gql::ErrorListOf(end);
    if (c.firstListed == nullptr) {
      EXPECT_EQ(list, nullptr);
    } else {
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->front().Message.Message, c.firstListed);
    }
    EXPECT_TRUE(seen.events.empty());
    EXPECT_TRUE(seen.statuses.empty());
    EXPECT_EQ(server.requests().size(), 1U);
  }
}

// Of an answer that is no event stream the error keeps what an error keeps of a body, and
// reads no further.
TEST(HostileStream, ALongAnswerThatIsNoStreamIsCut) {
  RawLoopbackServer server(PlainReply("200 OK", "text/html", std::string(1 << 20, 'p')));
  Seen seen;
  gql::Subscription sub = SubscribeTicks(server.Url("/graphql"), seen, {});
  const Error end = sub.Wait();
  EXPECT_EQ(end.message(),
            "unexpected content type: text/html; the server did not answer with an event stream");
  const nimbrel::ctxhttp::Response* response = gql::ResponseOf(end);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body, std::string(gql::kKeptBodyBytes, 'p'));
}

// A refusal worth another attempt carries its answer to the status callback: the wait the
// server asked for is there to read.
TEST(HostileStream, ABusyServersAnswerComesWithTheDrop) {
  RawLoopbackServer server(std::vector<std::string>{
      PlainReply("503 Service Unavailable", "application/json",
                 R"({"errors":[{"message":"overloaded, come back"}]})", "Retry-After: 7\r\n"),
      EventStreamReply("event: next\ndata: {\"data\":{\"ticks\":{\"n\":2}}}\n\nevent: "
                       "complete\ndata:\n\n")});
  Seen seen;
  gql::Subscription sub =
      SubscribeTicks(server.Url("/graphql"), seen, {.initialBackoff = 1ms, .maxBackoff = 2ms});
  EXPECT_FALSE(sub.Wait());
  EXPECT_EQ(seen.numbers(), std::vector<int>{2});
  ASSERT_EQ(seen.statuses.size(), 2U);
  const Error& cause = seen.statuses[0].cause;
  EXPECT_EQ(cause.kind(), ErrorKind::HttpStatus);
  EXPECT_EQ(cause.message(), "unexpected status: 503 Service Unavailable: overloaded, come back");
  const nimbrel::ctxhttp::Response* response = gql::ResponseOf(cause);
  ASSERT_NE(response, nullptr);
  ASSERT_NE(response->header.Get("Retry-After"), nullptr);
  EXPECT_EQ(*response->header.Get("Retry-After"), "7");
  ASSERT_NE(gql::ErrorListOf(cause), nullptr);
  EXPECT_EQ(seen.statuses[1].kind, gql::SubscriptionStatus::Kind::Reconnected);
}

// A stream that ends without `complete` is sent again, with the last event ID; each
// stream's events arrive once.
TEST(HostileStream, EndedWithoutCompleteIsResentWithTheLastEventId) {
  // The reply holds a comment, one whole event with ID 7 and one cut off before its blank line.
  // Only the whole event may be delivered, and each new connection gets the same bytes.
  RawLoopbackServer server(
      EventStreamReply(": keep-alive\n\nid: 7\nevent: next\ndata: "
                       "{\"data\":{\"ticks\":{\"n\":4}}}\n\nevent: next\ndata: cut"));
  Seen seen;
  gql::Subscription sub =
      SubscribeTicks(server.Url("/graphql"), seen, {.initialBackoff = 5ms, .maxBackoff = 10ms});
  // One stream yields one event, so three events prove that the request was sent at least twice
  // more.
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.events.size() >= 3; }));
  sub.Cancel();
  const std::vector<std::string> requests = server.requests();
  ASSERT_GE(requests.size(), 3U);
  // The first request has no event to refer to; the second must name the ID received on the first
  // stream.
  EXPECT_EQ(requests[0].find("Last-Event-ID"), std::string::npos);
  EXPECT_NE(requests[1].find("Last-Event-ID: 7\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("Accept: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("\"query\":\"subscription($count:Int!"), std::string::npos);
  std::lock_guard lock(seen.mutex);
  // The cut event would have shown up as another number or as an error in the statuses' place, so
  // each recorded number must be 4.
  for (const Seen::Event& e : seen.events) EXPECT_EQ(e.n, 4);
  // One event per stream: as many events as streams that answered.
  EXPECT_LE(seen.events.size(), requests.size());
  EXPECT_EQ(seen.statuses.front().cause.message(), "event stream ended before complete");
}

// The ID a stream gave holds over later streams until another `id` field replaces it: one
// that sends no IDs keeps it, an empty `id` clears it.
TEST(HostileStream, TheLastEventIdHoldsAcrossStreamsUntilReplaced) {
  const std::string event = "event: next\ndata: {\"data\":{\"ticks\":{\"n\":4}}}\n\n";
  RawLoopbackServer server(std::vector<std::string>{
      EventStreamReply("id: 7\n" + event), EventStreamReply(event),
      EventStreamReply(": nothing at all\n\n"), EventStreamReply("id: 8\n" + event),
      EventStreamReply("id\n" + event), EventStreamReply(event)});
  Seen seen;
  gql::Subscription sub =
      SubscribeTicks(server.Url("/graphql"), seen, {.initialBackoff = 1ms, .maxBackoff = 2ms});
  ASSERT_TRUE(seen.WaitFor([&](Seen&) { return server.requests().size() >= 7; }));
  sub.Cancel();
  const char* const sent[] = {nullptr, "7", "7", "7", "8", nullptr, nullptr};
  const std::vector<std::string> requests = server.requests();
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    const std::size_t at = requests[i].find("Last-Event-ID");
    if (sent[i] == nullptr) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      EXPECT_NE(requests[i].find("Last-Event-ID: " + std::string(sent[i]) + "\r\n"),
                std::string::npos);
    }
  }
}

// The `retry` field a server sends is floored at initialBackoff, and a stream that answers
// does not start the waits afresh: a server that sends one event and drops each stream at
// once, asking for no wait at all, meets waits that grow to the cap.
TEST(HostileStream, AServerThatDropsAtOnceMeetsGrowingWaits) {
  constexpr auto kInitial = 40ms;
  constexpr auto kMax = 320ms;
  RawLoopbackServer server(
      EventStreamReply("retry: 0\nevent: next\ndata: {\"data\":{\"ticks\":{\"n\":1}}}\n\n"));
  Seen seen;
  auto disconnects = [](Seen& s) {
    std::vector<gql::SubscriptionStatus> out;
    for (const auto& status : s.statuses) {
      if (status.kind == gql::SubscriptionStatus::Kind::Disconnected) out.push_back(status);
    }
    return out;
  };
  gql::Subscription sub = SubscribeTicks(server.Url("/graphql"), seen,
                                         {.initialBackoff = kInitial, .maxBackoff = kMax});
  ASSERT_TRUE(seen.WaitFor([&](Seen& s) { return disconnects(s).size() >= 6; }));
  // The connections a further second brings: a wait is at least half the cap by now.
  const std::size_t before = server.requests().size();
  std::this_thread::sleep_for(1s);
  const std::size_t during = server.requests().size() - before;
  sub.Cancel();
  EXPECT_LE(during, static_cast<std::size_t>(1s / (kMax / 2)) + 1);

  std::lock_guard lock(seen.mutex);
  const std::vector<gql::SubscriptionStatus> drops = disconnects(seen);
  std::chrono::milliseconds ceiling = kInitial;
  for (std::size_t i = 0; i < drops.size(); ++i) {
    SCOPED_TRACE("drop " + std::to_string(i + 1));
    EXPECT_EQ(drops[i].cause.message(), "event stream ended before complete");
    EXPECT_GE(drops[i].delay, ceiling / 2);
    EXPECT_LE(drops[i].delay, ceiling);
    ceiling = std::min(ceiling * 2, std::chrono::milliseconds(kMax));
  }
}

// Once a stream has stayed up for maxBackoff, the next wait starts from initialBackoff again.
TEST(HostileStream, AStreamThatStayedUpStartsTheWaitsAfresh) {
  constexpr auto kInitial = 20ms;
  constexpr auto kMax = 1s;
  constexpr int kLong = 5;  // the connection whose stream stays up
  std::atomic<int> connections{0};
  LoopbackServer server;
  server.SetHandler([&](const RecordedRequest&, ServerResponse& res) {
    const int n = ++connections;
    const auto stay = n == kLong ? kMax + 500ms : 0ms;
    res.set_chunked_content_provider("text/event-stream", [stay](std::size_t, DataSink& sink) {
      std::this_thread::sleep_for(stay);
      sink.done();
      return true;
    });
  });
  Seen seen;
  gql::Subscription sub = SubscribeTicks(server.Url("/graphql"), seen,
                                         {.initialBackoff = kInitial, .maxBackoff = kMax});
  ASSERT_TRUE(seen.WaitFor([&](Seen& s) {
    return std::count_if(s.statuses.begin(), s.statuses.end(), [](const auto& status) {
             return status.kind == gql::SubscriptionStatus::Kind::Disconnected;
           }) >= kLong;
  }));
  sub.Cancel();
  std::lock_guard lock(seen.mutex);
  std::vector<std::chrono::milliseconds> delays;
  for (const auto& status : seen.statuses) {
    if (status.kind == gql::SubscriptionStatus::Kind::Disconnected) delays.push_back(status.delay);
  }
  // Drops 1 to 4 come at once and their waits double; the fifth ends the stream that stayed up.
  EXPECT_GT(delays[kLong - 2], kInitial);
  EXPECT_LE(delays[kLong - 1], kInitial);
}

// A stream that sends no byte within the idle bound is dropped as a connection that died,
// and sent again.
TEST(HostileStream, AnIdleStreamIsDroppedAndSentAgain) {
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest&, ServerResponse& res) {
    res.set_chunked_content_provider("text/event-stream", [](std::size_t, DataSink& sink) {
      // Longer than the idle bound of 100 ms, so the client gives up before the first byte
      // arrives.
      std::this_thread::sleep_for(300ms);  // a keep-alive far apart, until the client is gone
      // The write reports whether it succeeded, and a false result ends the provider once the
      // client has gone.
      return sink.write(":\n\n", 3);
    });
  });
  Seen seen;
  gql::Subscription sub =
      SubscribeTicks(server.Url("/graphql"), seen, {.initialBackoff = 5ms, .idle = 100ms});
  // Three statuses cover a loss, a reconnection and the next loss, so the idle bound applies to
  // the new stream as well.
  ASSERT_TRUE(seen.WaitFor([](Seen& s) { return s.statuses.size() >= 3; }));
  sub.Cancel();
  std::lock_guard lock(seen.mutex);
  const gql::SubscriptionStatus& first = seen.statuses.front();
  EXPECT_EQ(first.kind, gql::SubscriptionStatus::Kind::Disconnected);
  EXPECT_EQ(first.cause.kind(), ErrorKind::DeadlineExceeded);
  EXPECT_NE(first.cause.message().find("stream idle for 100 ms"), std::string::npos)
      << first.cause.message();
  // Reported although this server never sends an event, so an answered stream is enough to count
  // as reconnected.
  EXPECT_EQ(seen.statuses[1].kind, gql::SubscriptionStatus::Kind::Reconnected);
}

}  // namespace
