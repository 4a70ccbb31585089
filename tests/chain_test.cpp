// The chain of links around every exchange, and the retry link, against loopback servers
// and the fake transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/failure.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/chain.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/testing/fake_transport.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The two names show both ways a field gets its text: Login carries none and is asked for as
// login, while Viewer carries its own, arguments included. With an id variable of type String, the
// document becomes query($id:String!){viewer(id: $id){login}}.
struct ViewerQuery {
  struct Viewer {
    String Login;
    NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login))
  } Viewer;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(Viewer, "viewer(id: $id)"))
};

constexpr std::string_view kAnswer = R"({"data":{"viewer":{"login":"ann"}}})";

// What a link saw, call by call.
struct Seen {
  // The texts are held as strings of their own, so a test can read them after the call that
  // produced them has ended.
  OperationKind kind;
  std::string name, document, variable;
  int number;
  std::chrono::nanoseconds waited;
  int status;
  std::string error, responseField;
};

// Records everything it is shown, sets a header, and asks for `again` more attempts.
class Recorder final : public Link {
 public:
  // The tag names the header and the entries in the order list, so two recorders in one chain can
  // be told apart. The order list belongs to the test and must outlive the recorder; null means no
  // order is noted.
  explicit Recorder(std::string tag, int again = 0, std::vector<std::string>* order = nullptr)
      : tag_(std::move(tag)), again_(again), order_(order) {}

  void Before(Attempt& a) override {
    if (order_) order_->push_back("before " + tag_);
    // The header's value is the attempt number, which lets a server handler answer the first
    // attempt differently from a repeat, as the batch test does.
    a.header.Set("X-Link-" + tag_, std::to_string(a.number));
  }
  // Stores one entry per finished attempt, then asks for another while fewer than again_ have been
  // asked for. The order list is written before the lock is taken, so it suits tests that run one
  // call at a time.
  Verdict After(const Attempt& a, const Outcome& o) override {
    if (order_) order_->push_back("after " + tag_);
    const std::lock_guard lock(mutex_);
    // A call without an id leaves the entry empty. The cast further down holds because the tests
    // in this suite that pass an id pass it as a String.
    const auto it = a.variables.find("id");
    // An outcome may have no header at all, so the pointer is tested before the lookup, and a
    // missing field is stored as an empty text.
    const std::string* field = o.header ? o.header->Get("X-Answer") : nullptr;
    seen.push_back(
        {a.kind, std::string(a.name), std::string(a.document),
         it == a.variables.end() ? "" : static_cast<const String*>(it->second.value())->value,
         a.number, a.waited, o.status, o.error.message(), field ? *field : ""});
    // With again_ at 1, the first attempt finds asked at 0 and requests one more after 10ms; the
    // second finds 1 and returns an empty verdict, which ends the call after two attempts.
    if (a.asked < again_) return {true, 10ms};
    return {};
  }

  std::mutex mutex_;
  std::vector<Seen> seen;

 private:
  std::string tag_;
  int again_;
  std::vector<std::string>* order_;
};

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetHandler([](const testing::RecordedRequest&, testing::ServerResponse& res) {
      res.set_header("X-Answer", "yes");
      res.set_content(std::string(kAnswer), "application/json");
    });
  }
  testing::LoopbackServer server;
  // Members are initialised in the order they are declared, so the server must stay above the
  // client: its URL is needed here.
  Client client = NewClient(server.Url("/graphql"));
};

TEST_F(ChainTest, LinksSeeTheOperationAndItsOutcomeAndSetHeadersForOneAttempt) {
  // The recorder asks for one repeat although the server answers 200, which shows that a link can
  // repeat an exchange that succeeded.
  auto recorder = std::make_shared<Recorder>("A", 1);
  client.Links = {recorder};
  std::vector<std::string> lines;
  client.Log = [&](std::string_view line) { lines.emplace_back(line); };
  ViewerQuery q;
  ASSERT_FALSE(client.Query(Context::Background(), q, {{"id", String("7")}}));
  EXPECT_EQ(q.Viewer.Login.value, "ann");

  ASSERT_EQ(recorder->seen.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Seen& s = recorder->seen[i];
    EXPECT_EQ(s.kind, OperationKind::Query);
    EXPECT_EQ(s.name, "viewer");
    EXPECT_EQ(s.document, "query($id:String!){viewer(id: $id){login}}");
    EXPECT_EQ(s.variable, "7");
    EXPECT_EQ(s.number, i + 1);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.responseField, "yes");
    EXPECT_EQ(s.error, "");
  }
  // The wait seen by an attempt is the one that came before it: none for the first, and the 10ms
  // asked for in After for the second.
  EXPECT_EQ(recorder->seen[0].waited, 0ns);
  EXPECT_EQ(recorder->seen[1].waited, 10ms);
  // Each attempt carried its own header and went through Log whole.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("X-Link-A"), "1");
  EXPECT_EQ(requests[1].Header("X-Link-A"), "2");
  EXPECT_EQ(requests[1].body, requests[0].body);
  // A 200 exchange logs five lines: request heading, request body, response heading, response body
  // and separator. Two attempts make ten.
  EXPECT_EQ(lines.size(), 10u);

  // The next call starts without the last one's headers.
  client.Links = {};
  ASSERT_FALSE(client.Query(Context::Background(), q, {{"id", String("7")}}));
  EXPECT_EQ(server.requests().back().HeaderCount("X-Link-A"), 0u);
}

TEST_F(ChainTest, BeforeRunsInOrderAndAfterInReverse) {
  std::vector<std::string> order;
  // Both recorders write to one list, so the order of the entries is the order of the calls. The
  // last link to prepare the request is the first to see its outcome.
  client.Links = {std::make_shared<Recorder>("A", 0, &order),
                  std::make_shared<Recorder>("B", 0, &order)};
  ViewerQuery q;
  ASSERT_FALSE(client.Mutate(Context::Background(), q, {{"id", String("1")}}));
  EXPECT_THAT(order, ElementsAre("before A", "before B", "after B", "after A"));
}

TEST_F(ChainTest, ALinkThatFailsBeforeSendingEndsTheCall) {
  struct Refuse final : Link {
    // Setting failure in Before is enough to stop the attempt. The call then returns that error
    // itself, with its message unchanged, and the server sees no request.
    void Before(Attempt& a) override { a.failure = Error(ErrorKind::InvalidArgument, "no"); }
  };
  client.Links = {std::make_shared<Refuse>()};
  ViewerQuery q;
  EXPECT_EQ(client.Query(Context::Background(), q).message(), "no");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ChainTest, ABatchGoesThroughTheChainAndStaysConcurrent) {
  std::atomic<int> seen{0};
  server.SetHandler([&](const testing::RecordedRequest& req, testing::ServerResponse& res) {
    // The first attempt of each member fails.
    if (req.Header("X-Link-A") == "1") {
      res.status = 503;
      return;
    }
    ++seen;
    res.set_content(std::string(kAnswer), "application/json");
  });
  auto recorder = std::make_shared<Recorder>("A");
  // The recorder sits before the retry link and is still called for each attempt, not once per
  // member; the count of five at the end rests on that.
  client.Links = {recorder, NewRetry({.baseDelay = 1ms})};
  server.Stall();
  // The vector gets its full size first, since each operation refers to its record. Growing it
  // later could move the records away from under the operations.
  std::vector<ViewerQuery> records(3);
  std::vector<Operation> ops;
  for (auto& r : records) ops.push_back(Operation::Query(Context::Background(), r));
  ops[1] = Operation::Mutation(Context::Background(), records[1]);
  // RunAll returns only when the batch is done, and the stalled server holds it back, so it needs
  // a thread of its own while the test watches the requests arrive.
  std::thread runner([&] { RunAll(client, ops); });
  // Every first attempt is in flight before any is answered.
  EXPECT_TRUE(server.WaitForRequests(3));
  server.Release();
  runner.join();
  EXPECT_FALSE(ops[0].error);
  EXPECT_THAT(ops[1].error.message(), HasSubstr("503"));  // a mutation is not repeated
  EXPECT_FALSE(ops[2].error);
  EXPECT_EQ(records[2].Viewer.Login.value, "ann");
  // Three first attempts plus one repeat for each of the two queries make five. The mutation adds
  // no repeat, since a 503 does not tell whether it took effect.
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(recorder->seen.size(), 5u);
}

// A server that answers every request with `status`, and the times they arrived.
class FailingServer {
 public:
  // The handler keeps a pointer to this object, so the object must stay where it was built. An
  // empty retryAfter means that no Retry-After header is sent.
  explicit FailingServer(int status, std::string retryAfter = "") {
    server.SetHandler(
        [this, status, retryAfter](const testing::RecordedRequest&, testing::ServerResponse& res) {
          {
            // Handlers may run on server threads while the test reads the arrivals, so both sides
            // take the lock. It is let go before the answer is filled in.
            const std::lock_guard lock(mutex);
            arrivals.push_back(Clock::now());
          }
          res.status = status;
          if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
        });
  }
  std::size_t count() {
    const std::lock_guard lock(mutex);
    return arrivals.size();
  }
  testing::LoopbackServer server;
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
};

// Counts attempts, as a caller's link beside the retry.
class Counter final : public Link {
 public:
  // Counts before sending, so an attempt whose connection is refused counts too, although no
  // server ever sees it.
  void Before(Attempt&) override { ++attempts; }
  std::atomic<int> attempts{0};
};

// A query is repeated on 429, 502, 503 and 504 but not on 400 or 500. A mutation is repeated only
// when the connection was refused, because then the request cannot have reached a server and run.
TEST(RetryTest, WhatIsRetriedDependsOnTheOperationAndTheFailure) {
  struct Case {
    const char* name;
    int status;  // of the server; 0 for a port where nothing listens
    bool mutation;
    int attempts;
  };
  const Case cases[] = {
      {"query 503", 503, false, 3},   {"query 502", 502, false, 3},
      {"query 504", 504, false, 3},   {"query 429", 429, false, 3},
      {"query 500", 500, false, 1},   {"query 400", 400, false, 1},
      {"mutation 503", 503, true, 1}, {"mutation 429", 429, true, 1},
      {"query refused", 0, false, 3}, {"mutation refused", 0, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    std::unique_ptr<FailingServer> server;
    if (c.status == 0) {
      // A port that was just free: the connection is refused.
      const auto [fd, port] = testing::ListenOnLoopback();
      close(fd);
      url = "http://127.0.0.1:" + std::to_string(port) + "/";
    } else {
      server = std::make_unique<FailingServer>(c.status);
      url = server->server.Url("/graphql");
    }
    Client client = NewClient(url);
    auto counter = std::make_shared<Counter>();
    // The limit of 3 counts the first attempt as well, so a repeated case shows three attempts and
    // not four. The delay of 1ms keeps the table quick.
    client.Links = {NewRetry({.attempts = 3, .baseDelay = 1ms}), counter};
    ViewerQuery q;
    const Error err = c.mutation ? client.Mutate(Context::Background(), q)
                                 : client.Query(Context::Background(), q);
    EXPECT_TRUE(err);
    EXPECT_EQ(counter->attempts, c.attempts);
    if (server) {
      // The server's own count must agree with the link's. The refused cases have no server to ask
      // and rely on the counter alone.
      EXPECT_EQ(server->count(), static_cast<std::size_t>(c.attempts));
    }
  }
}

TEST(RetryTest, NoAttemptStartsAndNoWaitOutlastsTheDeadline) {
  FailingServer server(503);
  Client client = NewClient(server.server.Url("/graphql"));
  // Waits long beside a busy machine's scheduling delays, so that one that outlasted the
  // deadline would stand out from the slack allowed below.
  client.Links = {NewRetry({.attempts = 1000, .baseDelay = 200ms, .maxDelay = 600ms})};
  const auto start = Clock::now();
  // The allowance of 1000 attempts cannot be used up in two seconds with these delays, so the
  // deadline is what ends the call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  ViewerQuery q;
  const Error err = client.Query(ctx, q);
  const auto returned = Clock::now();
  EXPECT_EQ(err.kind(), ErrorKind::DeadlineExceeded) << err.message();
  // The error's kind tells of the deadline, while its message and LastFailureOf still lead to the
  // 503 that caused the repeats.
  EXPECT_THAT(err.message(), HasSubstr("unexpected status: 503"));
  ASSERT_NE(LastFailureOf(err), nullptr);
  EXPECT_EQ(LastFailureOf(err)->code(), 503);
  // Even if each wait took the full 600ms, attempts would fall near 0, 0.6, 1.2 and 1.8 seconds,
  // so more than two must arrive.
  EXPECT_GT(server.count(), 2u);
  // This lock comes after the call to count(), which takes the same mutex; a std::mutex must not
  // be locked twice by one thread.
  const std::lock_guard lock(server.mutex);
  // An attempt starts before the deadline; the server may see it a little later.
  for (const auto at : server.arrivals) EXPECT_LT(at, *ctx.Deadline() + 100ms);
  // It returns when the next wait would pass the deadline, not once it has passed.
  EXPECT_LE(returned, *ctx.Deadline() + 150ms);
  // No wait is longer than 600ms, so a wait can cross the two-second mark only when it starts
  // after about 1.4 seconds. A return before one second would mean that the call gave up too
  // early.
  EXPECT_GE(returned - start, 1s);
}

TEST(RetryTest, ACancelWakesAWaitingRetryAtOnce) {
  // The server asks for a wait of 30 seconds, far longer than the test allows, so a quick return
  // can only come from the cancel.
  FailingServer server(503, "30");
  Client client = NewClient(server.server.Url("/graphql"));
  client.Links = {NewRetry()};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (server.count() == 0) std::this_thread::sleep_for(1ms);
    // The request has arrived but its answer may still be on the way. The pause gives the client
    // time to read it and begin the wait that the cancel is meant to break.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = Clock::now();
  ViewerQuery q;
  const Error err = client.Query(ctx, q);
  canceller.join();
  EXPECT_EQ(err.kind(), ErrorKind::Canceled);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_NE(LastFailureOf(err), nullptr);
  // The cancelled call still carries the server's answer, so a caller can read how long it was
  // asked to wait.
  EXPECT_EQ(RetryAfterOf(err), 30s);
  EXPECT_EQ(server.count(), 1u);
}

// A client whose every call a fake answers with `status` and `retryAfter`.
std::pair<Client, std::shared_ptr<testing::FakeTransport>> AnsweredWith(int status,
                                                                        std::string retryAfter) {
  auto fake = std::make_shared<testing::FakeTransport>();
  fake->Expect({}, testing::Answer::Status(status).WithHeader("Retry-After", std::move(retryAfter)),
               testing::kAnyTimes);
  return {NewClient("http://api.test/graphql", std::make_shared<const ctxhttp::HttpClient>(fake)),
          fake};
}

TEST(RetryTest, ARetryAfterPastTheBoundEndsTheCallWithTheWaitReachable) {
  auto [client, fake] = AnsweredWith(429, "120");
  client.Links = {NewRetry()};
  ViewerQuery q;
  const Error err = client.Query(Context::Background(), q);
  EXPECT_EQ(err.kind(), ErrorKind::HttpStatus);
  EXPECT_EQ(err.code(), 429);
  EXPECT_EQ(err.message(), "unexpected status: 429 Too Many Requests");
  EXPECT_EQ(RetryAfterOf(err), 120s);
  EXPECT_EQ(fake->Uses(0), 1);
}

// However the server writes its wait, one past maxRetryAfter ends the call with the answer.
// Only a 429's or 503's is read; an unreadable one, or another status's, leaves the waits to
// the backoff.
TEST(RetryTest, TheRetryAfterOfEachStatusAndForm) {
  constexpr auto kYears7000 = std::chrono::hours(24 * 365 * 7000);
  struct Case {
    int status;
    const char* retryAfter;
    int attempts;                                  // at the server
    std::optional<std::chrono::seconds> reported;  // by RetryAfterOf
    bool atLeast;                                  // `reported` a lower bound
  };
  const Case cases[] = {
      {503, "Fri, 31 Dec 9999 23:59:59 GMT", 1, kYears7000, true},
      {429, "Fri, 31 Dec 9999 23:59:59 GMT", 1, kYears7000, true},
      {503, "99999999999999999999", 1, std::chrono::seconds::max(), false},
      {429, "61", 1, 61s, false},
      {503, "0", 3, 0s, false},
      {503, "-1", 3, std::nullopt, false},
      {429, "soon", 3, std::nullopt, false},
      {502, "120", 3, std::nullopt, false},
      {504, "120", 3, std::nullopt, false},
      {504, "99999999999999999999", 3, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter);
    auto [client, fake] = AnsweredWith(c.status, c.retryAfter);
    client.Links = {NewRetry({.attempts = 3, .baseDelay = 1ms})};
    ViewerQuery q;
    const Error err = client.Query(Context::Background(), q);
    EXPECT_EQ(err.kind(), ErrorKind::HttpStatus) << err.message();
    EXPECT_EQ(err.code(), c.status);
    EXPECT_EQ(fake->Uses(0), c.attempts);
    const std::optional<std::chrono::seconds> reported = RetryAfterOf(err);
    if (c.atLeast) {
      ASSERT_TRUE(reported.has_value());
      EXPECT_GE(*reported, *c.reported);
    } else {
      EXPECT_EQ(reported, c.reported);
    }
  }
}

// Asks for another attempt after the longest wait there is.
class Forever final : public Link {
 public:
  Verdict After(const Attempt&, const Outcome&) override {
    return {true, std::chrono::nanoseconds::max()};
  }
};

// A wait that would end past the deadline, however long, ends the call at once on every
// path. The call runs beside a watchdog: one that waited instead is cancelled, and its
// Canceled fails the check rather than the test's time running out.
TEST(RetryTest, AWaitPastTheDeadlineEndsTheCallAtOnceHoweverLong) {
  struct Case {
    const char* name;
    const char* retryAfter;
    RetryOptions options;
    bool forever;  // a link beside the retry asks for the longest wait
  };
  const Case cases[] = {
      {"retry-after within the bound", "7200", {.attempts = 3, .maxRetryAfter = 3h}, false},
      {"retry-after too large to hold",
       "99999999999999999999",
       {.attempts = 3, .maxRetryAfter = std::chrono::seconds::max()},
       false},
      {"a link's longest wait", "", {.attempts = 1}, true},
  };
  enum class Path { Blocking, Batch, Driver };
  ctxhttp::Driver driver;
  for (const Case& c : cases) {
    for (const Path path : {Path::Blocking, Path::Batch, Path::Driver}) {
      SCOPED_TRACE(std::string(c.name) + " on path " + std::to_string(static_cast<int>(path)));
      FailingServer server(503, c.retryAfter);
      Client client = NewClient(server.server.Url("/graphql"));
      client.Links = {NewRetry(c.options)};
      if (c.forever) client.Links.push_back(std::make_shared<Forever>());
      auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
      ViewerQuery q;
      std::future<Error> result;
      if (path == Path::Blocking) {
        result = std::async(std::launch::async, [&, ctx = ctx] { return client.Query(ctx, q); });
      } else if (path == Path::Batch) {
        result = std::async(std::launch::async, [&, ctx = ctx] {
          std::vector<Operation> ops{Operation::Query(ctx, q)};
          RunAll(client, ops);
          return ops[0].error;
        });
      } else {
        result = Async(client, driver).Query(ctx, q, useFuture);
      }
      if (result.wait_for(10s) != std::future_status::ready) cancel();
      const Error err = result.get();
      EXPECT_EQ(err.kind(), ErrorKind::DeadlineExceeded) << err.message();
      ASSERT_NE(LastFailureOf(err), nullptr);
      EXPECT_EQ(LastFailureOf(err)->code(), 503);
      EXPECT_EQ(server.count(), 1u);
    }
  }
}

TEST(RetryAfterTest, SecondsOrAnHttpDate) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  };
  const Case cases[] = {
      {"0", 0s},
      {"1", 1s},
      {"120", 120s},
      {"Sun, 06 Nov 1994 08:49:40 GMT", 3s},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {"Sun Nov  6 08:49:38 1994", 1s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
      // Far off: read whole, never wrapped round into a short or past wait.
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::seconds(253402300799 - 784111777)},
      {"Sun, 06 Nov 99999 08:49:37 GMT", std::chrono::seconds(3093523174177 - 784111777)},
      {"9223372036854775807", std::chrono::seconds::max()},
      {"9223372036854775808", std::chrono::seconds::max()},
      {"99999999999999999999999999999999", std::chrono::seconds::max()},
      {"-1", std::nullopt},
      {"-99999999999999999999", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"5 seconds", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    ctxhttp::Header header;
    header.Set("Retry-After", c.value);
    EXPECT_EQ(ctxhttp::RetryAfter(header, now), c.wait) << c.value;
  }
  EXPECT_EQ(ctxhttp::RetryAfter(ctxhttp::Header{}, now), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::graphql
