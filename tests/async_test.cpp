// Operations on a driver that turns itself: the three ways to receive a result, cancels,
// deadlines, shutdown, completions that start more, and many starting threads.
#include "nimbrel/graphql/async.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/chain.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "tests/support/async_support.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::Detached;
using nimbrel::testing::kPatience;
using nimbrel::testing::kViewerAnswer;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;
using nimbrel::testing::ViewerQuery;

// Completions counted by what they carried; waits until a number of them have come.
class Tally {
 public:
  // The returned function keeps a bare pointer to this Tally, so the Tally must stay alive until
  // the last completion given it has run. It counts and notifies under the mutex, so a waiter
  // cannot leave WaitFor while notify_all is still using the condition variable.
  std::function<void(Error)> Callback() {
    return [this](Error err) {
      std::lock_guard lock(mutex_);
      ++kinds_[static_cast<int>(err.kind())];
      ++count_;
      changed_.notify_all();
    };
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any sleep, so completions that came earlier still count. It
    // accepts more than were asked for; a test that must rule out extra completions compares
    // count() afterwards. False means that kPatience ran out.
    return changed_.wait_for(lock, kPatience, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  int of(ErrorKind kind) {
    std::lock_guard lock(mutex_);
    return kinds_[static_cast<int>(kind)];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  // Indexed by the integer value of the ErrorKind, so those values have to stay below 16.
  int kinds_[16] = {};
};

class AsyncTest : public ::testing::Test {
 protected:
  // The answer a test gets unless it calls Reply or SetHandler itself.
  AsyncTest() { server_.Reply(200, kViewerAnswer, "application/json"); }

  // Order matters: client_ needs the server's URL, and async_ needs both client_ and driver_.
  // Destruction runs the other way, so the driver goes while the client and server still exist. A
  // test's own locals are gone before that, so each test waits for its operations before it
  // returns.
  LoopbackServer server_;
  Client client_ = NewClient(server_.Url("/graphql"));
  ctxhttp::Driver driver_;
  Async async_{client_, driver_};
};

// The Async is a parameter by value, so the coroutine frame holds its own. The record and the
// promise are references and must outlive the completion.
Detached awaitQuery(Async async, ViewerQuery& q, std::promise<Error>& out) {
  Error err = co_await async.Query(Context::Background(), q, useAwait);
  out.set_value(std::move(err));
}

// All three operations are started before any result is waited for, so they share the driver at
// the same time, each with a record of its own.
TEST_F(AsyncTest, EachWayOfReceivingFillsTheRecord) {
  ViewerQuery byCallback, byFuture, byAwait;
  std::promise<std::pair<Error, std::thread::id>> called;
  async_.Query(Context::Background(), byCallback, [&](Error err) {
    // The thread's id has to be taken inside the callback; the test's thread reads it later
    // through the promise.
    called.set_value({std::move(err), std::this_thread::get_id()});
  });
  std::future<Error> future = async_.Query(Context::Background(), byFuture, useFuture);
  std::promise<Error> awaited;
  awaitQuery(async_, byAwait, awaited);

  auto [callbackErr, thread] = called.get_future().get();
  EXPECT_TRUE(callbackErr.ok()) << callbackErr.message();
  EXPECT_NE(thread, std::this_thread::get_id()) << "completions run on the driver's thread";
  Error futureErr = future.get();
  EXPECT_TRUE(futureErr.ok()) << futureErr.message();
  Error awaitErr = awaited.get_future().get();
  EXPECT_TRUE(awaitErr.ok()) << awaitErr.message();
  for (const ViewerQuery* q : {&byCallback, &byFuture, &byAwait})
    EXPECT_EQ(q->V.Login.value, "octo");
}

TEST_F(AsyncTest, SendsTheBodyAndLogsTheLinesAsQueryDoes) {
  std::vector<std::string> blockingLines, asyncLines;
  Client blocking = client_;
  blocking.Log = [&](std::string_view line) { blockingLines.emplace_back(line); };
  ViewerQuery q;
  ASSERT_TRUE(blocking.Query(Context::Background(), q, {{"id", String("7")}}).ok());

  // Log is set after async_ was built, so the lines match only if a query uses client_ as it
  // stands at the call and not as it was at construction. The blocking query ran on a copy of the
  // client, which keeps the two sets of lines apart.
  client_.Log = [&](std::string_view line) { asyncLines.emplace_back(line); };
  ViewerQuery r;
  Error err = async_.Query(Context::Background(), r, {{"id", String("7")}}, useFuture).get();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(asyncLines, blockingLines);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The blocking call had returned before the other started, so request 0 is the blocking one and
  // request 1 the asynchronous one.
  EXPECT_EQ(requests[1].body, requests[0].body);
}

// The failures of the exchange come out as Query gives them.
TEST_F(AsyncTest, FailsAsQueryFails) {
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"status", 404, "nope"},
      {"error list", 200, R"({"errors":[{"message":{"code":1,"message":"bad"}}],"data":null})"},
      {"no data", 200, R"({"errors":[{"message":{"code":1,"message":"bad"}}]})"},
      {"not JSON", 200, "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reply(c.status, c.body, "application/json");
    ViewerQuery q, r;
    // The blocking call supplies the expected error, so the cases need no expected text, and a
    // change to a message in Query is followed here without an edit.
    const Error blocking = client_.Query(Context::Background(), q);
    const Error async = async_.Query(Context::Background(), r, useFuture).get();
    // An Error is true when it holds a failure. Without this check, two successes would compare
    // equal and the case would pass without testing anything.
    ASSERT_TRUE(blocking);
    EXPECT_EQ(async.message(), blocking.message());
    EXPECT_EQ(async.kind(), blocking.kind());
  }
  // Nothing reaches a server when the address does not parse.
  Client bad = NewClient("not a url");
  ViewerQuery q;
  // The temporary Async lives to the end of the full expression, which includes get(), so it is
  // still there when the result arrives.
  const Error err = Async(bad, driver_).Query(Context::Background(), q, useFuture).get();
  EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << err.message();
}

TEST_F(AsyncTest, CancelBeforeStartSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ViewerQuery q;
  const Error err = async_.Query(ctx, q, useFuture).get();
  EXPECT_EQ(err.kind(), ErrorKind::Canceled) << err.message();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AsyncTest, CancelWhileWaitingEndsTheOperation) {
  server_.Stall();
  auto [ctx, cancel] = WithCancel(Context::Background());
  ViewerQuery q;
  std::future<Error> future = async_.Query(ctx, q, useFuture);
  // Once the request has reached the server, the cancel meets an operation that is waiting for its
  // answer, not one that has yet to start as in the test before.
  ASSERT_TRUE(server_.WaitForRequests(1));
  cancel();
  // Bounding the wait first turns an operation that never completes into a failed check; get()
  // alone would hang.
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  const Error err = future.get();
  EXPECT_EQ(err.kind(), ErrorKind::Canceled) << err.message();
  EXPECT_EQ(err.message(), "context canceled");
  server_.Release();
}

TEST_F(AsyncTest, CancelAfterCompletionChangesNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Tally tally;
  ViewerQuery q;
  async_.Query(ctx, q, tally.Callback());
  ASSERT_TRUE(tally.WaitFor(1));
  cancel();
  ViewerQuery after;  // another operation on the same driver, to let a stray completion show
  EXPECT_TRUE(async_.Query(Context::Background(), after, useFuture).get().ok());
  EXPECT_EQ(tally.count(), 1);
  EXPECT_EQ(tally.of(ErrorKind::Ok), 1);
}

TEST_F(AsyncTest, DeadlinePassingEndsTheOperation) {
  // With the answer held back, the deadline is what ends the operation.
  server_.Stall();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ViewerQuery q;
  std::future<Error> future = async_.Query(ctx, q, useFuture);
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  const Error err = future.get();
  EXPECT_EQ(err.kind(), ErrorKind::DeadlineExceeded) << err.message();
  server_.Release();
}

TEST_F(AsyncTest, StormOfCancelsCompletesEachOnce) {
  server_.Stall();
  constexpr int kOps = 1000;
  std::vector<std::function<void()>> cancels;
  // Sized once and never grown, because the operations hold references to the elements until they
  // complete.
  std::vector<ViewerQuery> records(kOps);
  Tally tally;
  for (int i = 0; i < kOps; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The cancel function is copied out, since the structured binding ends with each turn of the
    // loop.
    cancels.push_back(cancel);
    async_.Query(ctx, records[i], tally.Callback());
  }
  // Waits for one request out of the thousand, so the cancels find the operations at whatever
  // stage each has reached.
  ASSERT_TRUE(server_.WaitForRequests(1));
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 4; ++t) {
    cancellers.emplace_back([&, t] {
      // Each thread takes every fourth index, so no cancel is called twice: thread 1 takes 1, 5, 9
      // and so on up to 997, 250 in all.
      for (int i = t; i < kOps; i += 4) cancels[i]();
    });
  }
  for (std::thread& t : cancellers) t.join();
  ASSERT_TRUE(tally.WaitFor(kOps));
  EXPECT_EQ(tally.of(ErrorKind::Canceled), kOps);
  server_.Release();
  // One more round trip on the same driver gives a second completion of a cancelled operation the
  // chance to appear before the count is compared again.
  ViewerQuery after;
  EXPECT_TRUE(async_.Query(Context::Background(), after, useFuture).get().ok());
  EXPECT_EQ(tally.count(), kOps);
}

TEST_F(AsyncTest, DestroyingTheDriverCompletesEveryPendingOperationOnce) {
  server_.Stall();
  constexpr int kOps = 1000;
  std::vector<ViewerQuery> records(kOps);
  Tally tally;
  {
    // A driver of the test's own, so that the end of the block destroys it. The records and the
    // tally are declared outside because the destructor still runs completions that use them.
    ctxhttp::Driver driver;
    Async async(client_, driver);
    for (int i = 0; i < kOps; ++i) async.Query(Context::Background(), records[i], tally.Callback());
    ASSERT_TRUE(server_.WaitForRequests(1));
  }
  // There is no WaitFor here on purpose: the count must already be full when the destructor
  // returns.
  EXPECT_EQ(tally.count(), kOps);
  EXPECT_EQ(tally.of(ErrorKind::Canceled), kOps);
  server_.Release();
  std::this_thread::sleep_for(50ms);  // a completion after the destruction would show now
  EXPECT_EQ(tally.count(), kOps);
}

TEST_F(AsyncTest, ACompletionMayStartAndCancelOthers) {
  constexpr int kChain = 5;
  std::vector<ViewerQuery> records(kChain);
  std::promise<void> finished;
  std::atomic<int> step{0};
  // The lambda refers to `next` itself, and each Query is handed the std::function by name, so
  // `next` must outlive the whole chain; the wait on `finished` sees to that.
  std::function<void(Error)> next = [&](Error err) {
    EXPECT_TRUE(err.ok()) << err.message();
    // The first completion gets 1 and starts records[1]; the fourth starts records[4]; the fifth
    // gets 5, equal to kChain, and ends the chain without reaching past the vector.
    const int i = ++step;
    if (i == kChain) {
      finished.set_value();
      return;
    }
    async_.Query(Context::Background(), records[i], next);
  };
  async_.Query(Context::Background(), records[0], next);
  ASSERT_EQ(finished.get_future().wait_for(kPatience), std::future_status::ready);

  // A completion that cancels another's context and starts one more: under a lock of the
  // driver's either would wait for itself.
  server_.Stall();
  auto [stalledCtx, cancelStalled] = WithCancel(Context::Background());
  ViewerQuery stalled, first, started;
  std::future<Error> stalledDone = async_.Query(stalledCtx, stalled, useFuture);
  // The chain already sent five requests, so the stalled one is the sixth.
  ASSERT_TRUE(server_.WaitForRequests(kChain + 1));
  std::promise<Error> startedDone;
  auto [failing, cancelFailing] = WithCancel(Context::Background());
  cancelFailing();
  // Copies into the capture: clang 14 does not capture structured bindings.
  async_.Query(failing, first, [&, cancel = cancelStalled, again = failing](Error) {
    cancel();
    // This context is already cancelled, so the new operation can complete although the server is
    // still stalled.
    async_.Query(again, started, [&](Error err) { startedDone.set_value(std::move(err)); });
  });
  EXPECT_EQ(stalledDone.get().kind(), ErrorKind::Canceled);
  EXPECT_EQ(startedDone.get_future().get().kind(), ErrorKind::Canceled);
  server_.Release();
}

TEST_F(AsyncTest, AFailingMemberLeavesTheOthersUndisturbed) {
  server_.SetHandler([](const RecordedRequest& req, ServerResponse& res) {
    // The variable's value travels in the request body, so the handler can tell the failing member
    // by it whatever order the requests arrive in.
    if (req.body.find("\"fail\"") != std::string::npos) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    } else {
      res.set_content(kViewerAnswer, "application/json");
    }
  });
  std::vector<ViewerQuery> records(5);
  std::vector<std::future<Error>> results;
  for (int i = 0; i < 5; ++i) {
    results.push_back(async_.Query(Context::Background(), records[i],
                                   {{"which", String(i == 2 ? "fail" : "ok")}}, useFuture));
  }
  for (int i = 0; i < 5; ++i) {
    const Error err = results[i].get();
    if (i == 2) {
      EXPECT_EQ(err.message(), "unexpected status: 500 Internal Server Error");
      // The failed operation leaves its record as it was constructed.
      EXPECT_EQ(records[i].V.Login.value, "");
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(records[i].V.Login.value, "octo");
    }
  }
}

TEST_F(AsyncTest, ManyThreadsStartOntoOneDriver) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<ViewerQuery> records(kThreads * kEach);
  Tally tally;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread has its own stretch of the records, so no two operations fill the same one:
        // thread 3 with i = 7 uses 157, within its 150 to 199.
        async_.Query(Context::Background(), records[t * kEach + i], tally.Callback());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(tally.WaitFor(kThreads * kEach));
  EXPECT_EQ(tally.of(ErrorKind::Ok), kThreads * kEach);
  for (const ViewerQuery& q : records) EXPECT_EQ(q.V.Login.value, "octo");
}

// A link that marks each attempt and asks once for another after `wait`.
struct AgainOnce final : Link {
  explicit AgainOnce(std::chrono::milliseconds w) : wait(w) {}
  void Before(Attempt& a) override { a.header.Set("X-Attempt", std::to_string(a.number)); }
  Verdict After(const Attempt& a, const Outcome& /*outcome*/) override {
    // True for attempt 1 and false for attempt 2, so a call makes two attempts at most whatever
    // the outcomes are.
    return {a.number == 1, wait};
  }
  std::chrono::milliseconds wait;
};

TEST_F(AsyncTest, GoesThroughTheClientsLinks) {
  server_.SetHandler([this](const RecordedRequest&, ServerResponse& res) {
    // The request being handled is already in the list, so an odd size marks the first attempt of
    // a call: 1 gets a 503, 2 the answer, and 3, from the second call below, a 503 again.
    const bool first = server_.requests().size() % 2 == 1;
    res.status = first ? 503 : 200;
    res.set_content(first ? "busy" : kViewerAnswer, "application/json");
  });
  client_.Links = {std::make_shared<AgainOnce>(20ms)};
  ViewerQuery q;
  const Error err = async_.Query(Context::Background(), q, useFuture).get();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(q.V.Login.value, "octo");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("X-Attempt"), "1");
  EXPECT_EQ(requests[1].Header("X-Attempt"), "2");

  // A cancel during the wait between attempts ends the call without the second.
  client_.Links = {std::make_shared<AgainOnce>(1h)};
  auto [ctx, cancel] = WithCancel(Context::Background());
  ViewerQuery r;
  std::future<Error> waiting = async_.Query(ctx, r, useFuture);
  // The third request is the second call's first attempt. Its 503 leads into the hour's wait,
  // which the cancel has to cut short.
  ASSERT_TRUE(server_.WaitForRequests(3));
  cancel();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get().kind(), ErrorKind::Canceled);
  EXPECT_EQ(server_.requests().size(), 3u);
}

// A coroutine that starts at once and whose frame the test destroys.
struct Owned {
  struct promise_type {
    Owned get_return_object() { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    // The body runs inside the call up to its first co_await, so the operation is started by the
    // time the caller has the handle.
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Suspending at the end keeps a finished frame from freeing itself, so the handle's destroy()
    // stays valid even if the coroutine ran to its end. Owned has no destructor; the frame lives
    // until destroy() is called.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

Owned awaitIntoFrame(Async async, std::atomic<bool>& resumed) {
  ViewerQuery inFrame;  // the record the answer would be decoded into
  Error err = co_await async.Query(Context::Background(), inFrame, useAwait);
  // Reached only if the coroutine is resumed, which makes the flag the evidence the test looks at.
  // It lives outside the frame, so it can be read after the frame is gone.
  resumed = true;
}

// Whatever the client's links, the operation is cancelled and its completion, answer or
// not, neither decodes into the freed frame nor resumes it.
TEST_F(AsyncTest, DestroyingACoroutineWhileItWaitsCancelsTheOperation) {
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "with a link" : "without links");
    if (links) client_.Links = {std::make_shared<Link>()};
    server_.Stall();
    std::atomic<bool> resumed{false};
    Owned owned = awaitIntoFrame(async_, resumed);
    ASSERT_TRUE(server_.WaitForRequests(links ? 2 : 1));
    std::promise<void> destroyed;
    // Completions run on the driver's thread, so destroying the frame there cannot overlap with a
    // resume of it.
    driver_.Post([&] {
      owned.handle.destroy();
      destroyed.set_value();
    });
    // The frame must be gone before the server is released, so that an answer that still arrives
    // finds no coroutine.
    destroyed.get_future().get();
    server_.Release();
    // The driver has finished with the cancelled operation once a later one completes.
    ViewerQuery later;
    std::future<Error> next = async_.Query(Context::Background(), later, useFuture);
    ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(next.get());
    EXPECT_FALSE(resumed);
  }
}

// Below the GraphQL client: an exchange of the HTTP layer on a driver.
TEST_F(AsyncTest, HttpExchangeOnTheDriver) {
  server_.Reply(201, "made", "text/plain");
  const std::string body = "payload";
  auto [request, err] =
      ctxhttp::NewPost(Context::Background(), server_.Url("/x"), "text/plain", body);
  ASSERT_TRUE(err.ok());
  std::promise<Result<ctxhttp::Response>> done;
  ctxhttp::Start(driver_, nullptr, request,
                 [&](Result<ctxhttp::Response> r) { done.set_value(std::move(r)); });
  const auto [resp, sendErr] = done.get_future().get();
  ASSERT_TRUE(sendErr.ok()) << sendErr.message();
  // At this layer a 201 comes back as a plain response, with the code and reason in `status` and
  // the body undecoded.
  EXPECT_EQ(resp.status, "201 Created");
  EXPECT_EQ(resp.body, "made");
  EXPECT_EQ(server_.requests().at(0).body, body);
}

}  // namespace
}  // namespace nimbrel::graphql
