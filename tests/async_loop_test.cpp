// Operations on a driver that the caller's event loop turns: the epoll example loop
// (examples/epoll_loop.h) and the Asio adapter (when Asio was found), each through the same
// cases. Completions run on the loop's thread, which is the test's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/subscription.h"
#include "tests/support/async_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/ws_server.h"

#if defined(__linux__)
#include "examples/epoll_loop.h"
#endif
#if defined(NIMBREL_HAVE_ASIO)
#include "nimbrel/ctxhttp/asio_driver.h"
#endif

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::Detached;
using nimbrel::testing::kPatience;
using nimbrel::testing::kViewerAnswer;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::ViewerQuery;

#if defined(__linux__)
// Gives the epoll loop the two calls the cases use, get() and RunOnce(), so that one test body
// serves both loops.
struct Epoll {
  explicit Epoll(ctxhttp::DriverOptions options = {}) : driver(loop, options) {
    // The two need each other: the driver is built on the loop, and only then can the loop be
    // given the driver to serve.
    loop.Attach(driver);
  }
  ctxhttp::Driver& get() { return driver; }
  void RunOnce() { loop.RunOnce(10); }

  // Declared before the driver, whose constructor takes it; members are destroyed in reverse, so
  // the driver also goes while its loop still exists.
  EpollLoop loop;
  ctxhttp::Driver driver;
};
#endif

#if defined(NIMBREL_HAVE_ASIO)
// The same two calls over an io_context. The adapter holds the ctxhttp::Driver, so get() reaches
// through it.
struct Asio {
  explicit Asio(ctxhttp::DriverOptions options = {}) : driver(io, options) {}
  ctxhttp::Driver& get() { return driver.driver(); }
  void RunOnce() {
    // Returns after 10 ms even with work outstanding, so RunUntil gets to look at its condition
    // and its time limit again.
    io.run_for(10ms);
    // An io_context that runs out of work stops, and a later run_for on it would return at once
    // without running a handler. Restarting lets the next turn serve operations begun in between.
    if (io.stopped()) io.restart();
  }

  // Must stay ahead of the driver, which is constructed from it and has to be destroyed before it.
  asio::io_context io;
  ctxhttp::AsioDriver driver;
};
#endif

// Each case gets a server and client of its own and makes its loop as a local, so the loop and its
// driver are gone before the fixture's members are.
template <class Loop>
class AsyncLoopTest : public ::testing::Test {
 protected:
  // The answer unless a case sets another; it is what makes Login "octo" below.
  AsyncLoopTest() { server_.Reply(200, kViewerAnswer, "application/json"); }

  // Turns the loop until `done` holds; false when it took too long.
  template <class L>
  static bool RunUntil(L& loop, const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    // The condition is looked at before the clock, so one that already holds needs no turn, and
    // one met in the last turn still counts.
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      loop.RunOnce();
    }
    return true;
  }

  // Comes before client_, whose initializer asks it for the URL.
  LoopbackServer server_;
  Client client_ = NewClient(server_.Url("/graphql"));
};

using Loops = ::testing::Types<
#if defined(__linux__)
    Epoll
#endif
#if defined(__linux__) && defined(NIMBREL_HAVE_ASIO)
    ,
#endif
#if defined(NIMBREL_HAVE_ASIO)
    Asio
#endif
    >;
// Names each instance of the suite by its loop, where gtest would otherwise use the type's index.
struct LoopName {
  template <class Loop>
  static std::string GetName(int /*index*/) {
#if defined(__linux__)
    if (std::is_same_v<Loop, Epoll>) return "Epoll";
#endif
    return "Asio";
  }
};
TYPED_TEST_SUITE(AsyncLoopTest, Loops, LoopName);

// The driver handle is taken by value and so lives in the coroutine's frame across the suspension.
// The record, error and flag are references and must outlive the operation.
Detached awaitQuery(Async async, ViewerQuery& q, Error& out, bool& done) {
  out = co_await async.Query(Context::Background(), q, useAwait);
  // Set after the error is stored, so a caller that sees the flag can read the result.
  done = true;
}

TYPED_TEST(AsyncLoopTest, EachWayOfReceivingCompletesOnTheLoopsThread) {
  TypeParam loop;
  Async async(this->client_, loop.get());
  ViewerQuery byCallback, byFuture, byAwait;
  bool called = false, awaited = false;
  Error callbackErr, awaitErr;
  std::thread::id thread;
  bool turning = false;  // whether the driver told the callback that it turns it there
  async.Query(Context::Background(), byCallback, [&](Error err) {
    callbackErr = std::move(err);
    thread = std::this_thread::get_id();
    turning = loop.get().TurnsHere();
    called = true;
  });
  std::future<Error> future = async.Query(Context::Background(), byFuture, useFuture);
  awaitQuery(async, byAwait, awaitErr, awaited);
  // The future is polled with a zero wait: this thread turns the loop, so blocking on it would
  // stop the very work that makes it ready.
  ASSERT_TRUE(this->RunUntil(
      loop, [&] { return called && awaited && future.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_TRUE(turning);
  EXPECT_FALSE(loop.get().TurnsHere());  // between turns
  EXPECT_TRUE(callbackErr.ok()) << callbackErr.message();
  EXPECT_TRUE(awaitErr.ok()) << awaitErr.message();
  const Error futureErr = future.get();
  EXPECT_TRUE(futureErr.ok()) << futureErr.message();
  for (const ViewerQuery* q : {&byCallback, &byFuture, &byAwait})
    EXPECT_EQ(q->V.Login.value, "octo");
}

TYPED_TEST(AsyncLoopTest, CancelFromAnotherThreadAndDeadline) {
  this->server_.Stall();
  TypeParam loop;
  Async async(this->client_, loop.get());
  auto [canceled, cancel] = WithCancel(Context::Background());
  auto [timed, unused] = WithTimeout(Context::Background(), 50ms);
  ViewerQuery a, b;
  std::future<Error> first = async.Query(canceled, a, useFuture);
  std::future<Error> second = async.Query(timed, b, useFuture);
  // Both requests have reached the server before the cancel, so it ends an exchange under way and
  // not one still unsent.
  ASSERT_TRUE(this->RunUntil(loop, [&] { return this->server_.requests().size() == 2; }));
  // Joined before the loop turns again: the cancel happens entirely on the other thread, and the
  // next turns must pick it up.
  std::thread canceller(cancel);
  canceller.join();
  ASSERT_TRUE(this->RunUntil(loop, [&] {
    return first.wait_for(0s) == std::future_status::ready &&
           second.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(first.get().kind(), ErrorKind::Canceled);
  EXPECT_EQ(second.get().kind(), ErrorKind::DeadlineExceeded);
  this->server_.Release();
}

TYPED_TEST(AsyncLoopTest, DestroyingTheDriverCompletesEveryPendingOperationOnce) {
  this->server_.Stall();
  constexpr int kOps = 1000;
  // Sized once and never grown, since each pending query keeps working on its own element. Like
  // the counters, it is declared outside the block because callbacks still run while the loop is
  // destroyed.
  std::vector<ViewerQuery> records(kOps);
  int completed = 0, canceled = 0;
  {
    TypeParam loop;
    Async async(this->client_, loop.get());
    for (int i = 0; i < kOps; ++i) {
      async.Query(Context::Background(), records[i], [&](Error err) {
        ++completed;
        canceled += err.kind() == ErrorKind::Canceled ? 1 : 0;
      });
    }
    // Waits for one request only, so the driver is destroyed with the operations at different
    // stages.
    ASSERT_TRUE(this->RunUntil(loop, [&] { return !this->server_.requests().empty(); }));
  }
  // A callback run twice would give 1001, one dropped 999; the second count shows that each ended
  // as Canceled.
  EXPECT_EQ(completed, kOps);
  EXPECT_EQ(canceled, kOps);
  this->server_.Release();
}

struct Tick {
  Int N;
  NIMBREL_RECORD(Tick, NIMBREL_FIELD(N))
};
struct Ticks {
  // Written with `struct` because the member has the same name as its type.
  struct Tick Tick;
  NIMBREL_RECORD(Ticks, NIMBREL_FIELD(Tick, "ticks"))
};

// A subscription on the loop's driver: the loop's timer drops a stream that stays silent,
// and the next one's events and end arrive on the loop's thread. It is ended from the loop's
// thread by its end or its context: Cancel there would wait for the loop it blocks.
TYPED_TEST(AsyncLoopTest, ASubscriptionRunsOnTheLoopWithItsIdleBound) {
  this->server_.Stall();
  TypeParam loop;
  const std::thread::id loopThread = std::this_thread::get_id();
  bool elsewhere = false;
  std::vector<int> ticks;
  std::vector<SubscriptionStatus> statuses;
  Subscription sub =
      Subscribe<Ticks>(this->client_, loop.get(), Context::Background(),
                       [&](Ticks& t, const Error& err) {
                         elsewhere = elsewhere || std::this_thread::get_id() != loopThread;
                         // An error is kept as -1, which no expected tick equals, so it would show
                         // in the comparison at the end.
                         ticks.push_back(err ? -1 : static_cast<int>(t.Tick.N));
                       },
                       {.OnStatus = [&](const SubscriptionStatus& s) { statuses.push_back(s); },
                        .initialBackoff = 1ms,
                        .idle = 50ms});
  ASSERT_TRUE(this->RunUntil(loop, [&] { return !statuses.empty(); }));
  EXPECT_EQ(statuses[0].kind, SubscriptionStatus::Kind::Disconnected);
  EXPECT_EQ(statuses[0].cause.kind(), ErrorKind::DeadlineExceeded);
  EXPECT_NE(statuses[0].cause.message().find("stream idle for 50 ms"), std::string::npos)
      << statuses[0].cause.message();

  // Two "next" events give ticks 1 and 2, and "complete" ends the subscription, which is what
  // Done() waits for. Set before Release so that the following attempt finds it.
  this->server_.Reply(200,
                      "event: next\ndata: {\"data\":{\"ticks\":{\"n\":1}}}\n\n"
                      "event: next\ndata: {\"data\":{\"ticks\":{\"n\":2}}}\n\n"
                      "event: complete\n\n",
                      "text/event-stream");
  this->server_.Release();
  ASSERT_TRUE(this->RunUntil(loop, [&] { return sub.Done(); }));
  EXPECT_FALSE(sub.Wait());
  EXPECT_EQ(ticks, (std::vector<int>{1, 2}));
  // The last status is checked, not the second, so the case does not depend on how often the
  // stream dropped before.
  EXPECT_EQ(statuses.back().kind, SubscriptionStatus::Kind::Reconnected);
  EXPECT_FALSE(elsewhere);
}

struct Counted {
  struct Tick {
    Int N;
    NIMBREL_RECORD(Tick, NIMBREL_FIELD(N))
  } Tick;
  // The field's text carries its arguments; the count of 3 is why each subscriber expects 1, 2, 3.
  NIMBREL_RECORD(Counted, NIMBREL_FIELD(Tick, "ticks(count: 3, delayMs: 5)"))
};

// Over WebSocket the loop watches the socket itself: the connect, the upgrade, the frames,
// every callback on the loop's thread, and the socket closed after the last one ends.
TYPED_TEST(AsyncLoopTest, AWebSocketSubscriptionRunsOnTheLoop) {
  testing::WsServer server;
  const Client client = NewClient(server.Url(), nullptr, ErrorShape::Standard);
  TypeParam loop;
  const std::thread::id loopThread = std::this_thread::get_id();
  bool elsewhere = false;
  std::vector<int> first;
  std::vector<int> second;
  // Makes one handler per subscription, each filling its own vector while both share the thread
  // check.
  auto into = [&](std::vector<int>& out) {
    return [&](Counted& t, const Error& err) {
      elsewhere = elsewhere || std::this_thread::get_id() != loopThread;
      out.push_back(err ? -1 : static_cast<int>(t.Tick.N));
    };
  };
  Subscription a = Subscribe<Counted>(client, loop.get(), Context::Background(), into(first));
  Subscription b = Subscribe<Counted>(client, loop.get(), Context::Background(), into(second));
  ASSERT_TRUE(this->RunUntil(loop, [&] { return a.Done() && b.Done(); }));
  EXPECT_FALSE(a.Wait()) << a.Wait().message();
  EXPECT_FALSE(b.Wait()) << b.Wait().message();
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(second, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(elsewhere);
}

// Tasks posted for later run when the driver goes first, each once.
TYPED_TEST(AsyncLoopTest, ADriverDestroyedRunsEveryTaskStillWaiting) {
  int ran = 0;
  {
    TypeParam loop;
    for (int i = 0; i < 3; ++i) {
      // An hour ahead, so no task falls due during the test and only the driver's destruction can
      // run it.
      loop.get().PostAt(Context::Clock::now() + std::chrono::hours(1), Context::Background(),
                        [&] { ++ran; });
    }
    loop.RunOnce();
  }
  EXPECT_EQ(ran, 3);
}

TYPED_TEST(AsyncLoopTest, ManyOperationsShareTheBoundedConnections) {
  constexpr int kOps = 200;
  TypeParam loop(ctxhttp::DriverOptions{.maxConnectionsPerHost = 4});
  Async async(this->client_, loop.get());
  std::vector<ViewerQuery> records(kOps);
  int ok = 0, completed = 0;
  for (int i = 0; i < kOps; ++i) {
    async.Query(Context::Background(), records[i], [&](Error err) {
      ++completed;
      ok += err.ok() ? 1 : 0;
    });
  }
  // Waits for completions, not successes, so a failed query shows as a wrong count in the next
  // check and not as a timeout.
  ASSERT_TRUE(this->RunUntil(loop, [&] { return completed == kOps; }));
  EXPECT_EQ(ok, kOps);
  // All queries go to one host, so the limit per host bounds the whole number.
  EXPECT_LE(this->server_.connections(), 4u);
}

}  // namespace
}  // namespace nimbrel::graphql
