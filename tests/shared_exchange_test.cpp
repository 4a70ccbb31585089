// Identical queries at once share one exchange when the client asks for it (ShareQueries):
// on every path, with each caller's own record and error, never for a mutation, and each
// caller's context ending its own wait alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/metrics.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/graphql/trace.h"
#include "tests/support/http_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// A call that has logged its request still has its links' Before to run before it joins
// the flight under way; the server holds its answer this much longer, so that a late
// joiner on a loaded machine still finds it. Not an assertion: a joiner that comes later
// still would send a request of its own, and the request counts would say so.
constexpr auto kSettle = 250ms;
using Links = std::vector<std::shared_ptr<graphql::Link>>;
using testing::RecordedRequest;
using testing::ServerResponse;

// The safety net of every wait; no test expects to reach it.
constexpr auto kSafety = 20s;

// What the server answers: which of its requests the answer is, and the Authorization the
// request carried.
struct Seen {
  graphql::Int Number;
  graphql::String Auth;
  NIMBREL_RECORD(Seen, NIMBREL_FIELD(Number, "number"), NIMBREL_FIELD(Auth, "auth"))
};

struct Made {
  graphql::Int Number;
  NIMBREL_RECORD(Made, NIMBREL_FIELD(Number, "make"))
};

// An HTTP server that counts its requests and, while held, keeps every answer until
// released, so that callers can gather around an exchange under way.
class HeldServer {
 public:
  // How the server answers its `number`th request; the default is 200 with Seen's fields.
  using Answer = std::function<void(int number, const RecordedRequest&, ServerResponse&)>;

  explicit HeldServer(Answer answer = Ok)
      : answer_(std::move(answer)),
        server_([this](const RecordedRequest& r, ServerResponse& res) { Serve(r, res); }) {}

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/"; }
  int requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  void Hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Until `n` requests have arrived; false past the safety net.
  bool WaitForRequests(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafety, [&] { return requests_ >= n; });
  }

  static void Ok(int number, const RecordedRequest& r, ServerResponse& res) {
    const std::string auth = r.Header("Authorization").value_or("");
    const std::string n = std::to_string(number);
    res.set_content(r.body.find("mutation") != std::string::npos
                        ? R"({"data":{"make":)" + n + "}}"
                        : R"({"data":{"number":)" + n + R"(,"auth":")" + auth + R"("}})",
                    "application/json");
  }

 private:
  void Serve(const RecordedRequest& r, ServerResponse& res) {
    int number = 0;
    {
      std::unique_lock lock(mutex_);
      number = ++requests_;
      changed_.notify_all();
      changed_.wait_for(lock, kSafety, [&] { return !held_; });
    }
    answer_(number, r, res);
  }

  Answer answer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool held_ = false;
  testing::HttpServer server_;  // last: its threads call Serve until it is destroyed
};

// Sets Authorization on every attempt, as a token link does.
struct Authorize final : graphql::Link {
  explicit Authorize(std::string v) : value(std::move(v)) {}
  void Before(graphql::Attempt& a) override { a.header.Set("Authorization", value); }
  std::string value;
};

// Counts the trace link's events.
struct Traced {
  std::atomic<int> events{0};
  std::shared_ptr<graphql::Link> link() {
    return graphql::NewTrace([this](const graphql::TraceEvent&) { ++events; });
  }
};

enum class Path { Threads, Batch, Async };

// Runs `n` identical queries into `records` at once on `path`, while `server` holds its
// answer until they have all started; returns their errors.
std::vector<Error> RunTogether(Path path, graphql::Client& client, HeldServer& server,
                               std::vector<Seen>& records, const graphql::Variables& vars = {}) {
  const std::size_t n = records.size();
  std::vector<Error> errors(n);
  std::atomic<std::size_t> started{0};
  client.Log = [&](std::string_view line) {
    if (line.find("request body") != std::string_view::npos) ++started;
  };
  server.Hold();
  // Every call has begun once it has logged its request; a moment more lets the last of
  // them reach the exchange it joins.
  const auto releaseWhenStarted = [&] {
    EXPECT_TRUE(server.WaitForRequests(1));
    while (started < n) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(kSettle);
    server.Release();
  };
  switch (path) {
    case Path::Threads: {
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < n; ++i) {
        threads.emplace_back(
            [&, i] { errors[i] = client.Query(Context::Background(), records[i], vars); });
      }
      releaseWhenStarted();
      for (auto& t : threads) t.join();
      break;
    }
    case Path::Batch: {
      std::vector<graphql::Operation> ops;
      for (Seen& r : records)
        ops.push_back(graphql::Operation::Query(Context::Background(), r, vars));
      std::thread releaser(releaseWhenStarted);
      graphql::RunAll(client, ops);
      releaser.join();
      for (std::size_t i = 0; i < n; ++i) errors[i] = ops[i].error;
      break;
    }
    case Path::Async: {
      ctxhttp::Driver driver;
      graphql::Async async(client, driver);
      std::vector<std::future<Error>> futures;
      for (Seen& r : records) {
        futures.push_back(async.Query(Context::Background(), r, vars, graphql::useFuture));
      }
      releaseWhenStarted();
      for (std::size_t i = 0; i < n; ++i) errors[i] = futures[i].get();
      break;
    }
  }
  client.Log = [](std::string_view) {};
  return errors;
}

struct PathCase {
  const char* name;
  Path path;
  bool links;  // retry, metrics and trace links
};

class Together : public ::testing::TestWithParam<PathCase> {};

TEST_P(Together, OneRequestAndEveryCallerItsOwnRecord) {
  HeldServer server;
  auto client = graphql::NewClient(server.Url());
  client.ShareQueries = true;
  auto metrics = graphql::NewMetrics();
  Traced traced;
  if (GetParam().links) {
    client.Links = {graphql::NewRetry(), std::make_shared<Authorize>("Bearer t"), traced.link(),
                    metrics};
  }
  std::vector<Seen> records(8);
  const std::vector<Error> errors = RunTogether(GetParam().path, client, server, records);

  EXPECT_EQ(server.requests(), 1);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(errors[i].ok()) << i << ": " << errors[i].message();
    EXPECT_EQ(records[i].Number.value, 1) << i;
  }
  if (GetParam().links) {
    EXPECT_EQ(records[0].Auth.value, "Bearer t");
    const graphql::MetricsSnapshot m = metrics->Snapshot();
    EXPECT_EQ(m.requests, 1u);
    EXPECT_EQ(m.activeRequests, 0);
    EXPECT_EQ(traced.events, 1);
  }
  // Nothing is kept: a query after the exchange has ended sends its own.
  Seen after;
  EXPECT_TRUE(client.Query(Context::Background(), after).ok());
  EXPECT_EQ(after.Number.value, 2);
}

INSTANTIATE_TEST_SUITE_P(Paths, Together,
                         ::testing::Values(PathCase{"threads", Path::Threads, false},
                                           PathCase{"threads_links", Path::Threads, true},
                                           PathCase{"batch", Path::Batch, false},
                                           PathCase{"batch_links", Path::Batch, true},
                                           PathCase{"async", Path::Async, false},
                                           PathCase{"async_links", Path::Async, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs `ops` as one batch while `server` holds every answer until all of them have arrived,
// as they do when none is shared.
void RunAllHeldTogether(const graphql::Client& client, HeldServer& server,
                        std::vector<graphql::Operation>& ops) {
  server.Hold();
  std::thread releaser([&] {
    EXPECT_TRUE(server.WaitForRequests(static_cast<int>(ops.size())));
    server.Release();
  });
  graphql::RunAll(client, ops);
  releaser.join();
  EXPECT_EQ(server.requests(), static_cast<int>(ops.size()));
  for (const auto& op : ops) EXPECT_TRUE(op.error.ok()) << op.error.message();
}

// Off, the default: every query goes.
TEST(SharedExchange, OffByDefault) {
  HeldServer server;
  auto client = graphql::NewClient(server.Url());
  std::vector<Seen> records(4);
  std::vector<graphql::Operation> ops;
  for (Seen& r : records) ops.push_back(graphql::Operation::Query(Context::Background(), r));
  RunAllHeldTogether(client, server, ops);
}

TEST(SharedExchange, MutationsNeverShare) {
  HeldServer server;
  auto client = graphql::NewClient(server.Url());
  client.ShareQueries = true;
  std::vector<Made> records(4);
  std::vector<graphql::Operation> ops;
  for (Made& r : records) ops.push_back(graphql::Operation::Mutation(Context::Background(), r));
  RunAllHeldTogether(client, server, ops);
  std::vector<int> numbers;
  for (const Made& r : records) numbers.push_back(r.Number.value);
  EXPECT_THAT(numbers, ::testing::UnorderedElementsAre(1, 2, 3, 4));
}

// Two queries on a driver that differ in one way each send their own; the same twice,
// through two copies of the client, share.
TEST(SharedExchange, OnlyTheSameRequestShares) {
  struct Case {
    const char* name;
    graphql::Variables firstVars, secondVars;
    std::string firstAuth, secondAuth;
    std::string secondName;  // set: the second goes by that name, the first by none
    int requests;
  };
  const graphql::Variables one{{"id", graphql::String("1")}};
  const graphql::Variables two{{"id", graphql::String("2")}};
  const std::vector<Case> cases = {
      {"the same", one, one, "Bearer a", "Bearer a", "", 1},
      {"other variables", one, two, "", "", "", 2},
      {"another token", {}, {}, "Bearer a", "Bearer b", "", 2},
      {"a token and none", {}, {}, "Bearer a", "", "", 2},
      {"an operation name", {}, {}, "", "", "Second", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldServer server;
    auto base = graphql::NewClient(server.Url());
    base.ShareQueries = true;
    graphql::Client first = base;
    graphql::Client second = base;
    if (!c.firstAuth.empty()) first.Links = {std::make_shared<Authorize>(c.firstAuth)};
    if (!c.secondAuth.empty()) second.Links = {std::make_shared<Authorize>(c.secondAuth)};
    server.Hold();
    ctxhttp::Driver driver;
    Seen a, b;
    std::promise<Error> firstDone, secondDone;
    graphql::Async(first, driver)
        .Begin(graphql::Operation::Kind::Query, Context::Background(), graphql::ref(a), c.firstVars,
               [&](Error err) { firstDone.set_value(std::move(err)); });
    // An operation name goes through the blocking path, which takes one.
    std::thread other([&] {
      secondDone.set_value(
          c.secondName.empty()
              ? graphql::Async(second, driver)
                    .Query(Context::Background(), b, c.secondVars, graphql::useFuture)
                    .get()
              : second.Query(Context::Background(), b, c.secondVars, c.secondName));
    });
    if (c.requests == 2) {
      EXPECT_TRUE(server.WaitForRequests(2));
    } else {
      EXPECT_TRUE(server.WaitForRequests(1));
      std::this_thread::sleep_for(kSettle);
    }
    server.Release();
    other.join();
    EXPECT_TRUE(firstDone.get_future().get().ok());
    EXPECT_TRUE(secondDone.get_future().get().ok());
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(a.Auth.value, c.firstAuth);
    EXPECT_EQ(b.Auth.value, c.requests == 1 ? c.firstAuth : c.secondAuth);
  }
}

// A caller whose context ends stops waiting at once; the exchange goes on for the others,
// the sender's own leaving included.
TEST(SharedExchange, ACallerLeavingEndsOnlyItsOwnWait) {
  HeldServer server;
  auto client = graphql::NewClient(server.Url());
  client.ShareQueries = true;
  client.Links = {graphql::NewRetry()};
  server.Hold();
  ctxhttp::Driver driver;
  graphql::Async async(client, driver);
  auto [senderCtx, cancelSender] = WithCancel(Context::Background());
  auto [joinerCtx, cancelJoiner] = WithTimeout(Context::Background(), 50ms);
  Seen sender, leaving, staying;
  std::future<Error> sent = async.Query(senderCtx, sender, graphql::useFuture);
  std::future<Error> left = async.Query(joinerCtx, leaving, graphql::useFuture);
  std::future<Error> stayed = async.Query(Context::Background(), staying, graphql::useFuture);
  ASSERT_TRUE(server.WaitForRequests(1));
  cancelSender();
  ASSERT_EQ(sent.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(sent.get().kind(), ErrorKind::Canceled);
  ASSERT_EQ(left.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(left.get().kind(), ErrorKind::DeadlineExceeded);
  EXPECT_NE(stayed.wait_for(0s), std::future_status::ready);
  server.Release();
  EXPECT_TRUE(stayed.get().ok());
  EXPECT_EQ(staying.Number.value, 1);
  EXPECT_EQ(server.requests(), 1);
}

// In a batch, a member whose context ends gets its error; the others their answer.
TEST(SharedExchange, ABatchMemberLeaving) {
  HeldServer server;
  auto client = graphql::NewClient(server.Url());
  client.ShareQueries = true;
  server.Hold();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<Seen> records(3);
  std::vector<graphql::Operation> ops{graphql::Operation::Query(ctx, records[0]),
                                      graphql::Operation::Query(Context::Background(), records[1]),
                                      graphql::Operation::Query(ctx, records[2])};
  std::thread releaser([&, cancel = cancel] {
    EXPECT_TRUE(server.WaitForRequests(1));
    std::this_thread::sleep_for(kSettle);
    cancel();
    std::this_thread::sleep_for(kSettle);
    server.Release();
  });
  graphql::RunAll(client, ops);
  releaser.join();
  EXPECT_EQ(ops[0].error.kind(), ErrorKind::Canceled);
  EXPECT_TRUE(ops[1].error.ok()) << ops[1].error.message();
  EXPECT_EQ(records[1].Number.value, 1);
  EXPECT_EQ(ops[2].error.kind(), ErrorKind::Canceled);
  EXPECT_EQ(server.requests(), 1);
}

// When everybody has left, the exchange stops and the next caller sends anew.
TEST(SharedExchange, NobodyLeftEndsTheExchange) {
  HeldServer server;
  auto client = graphql::NewClient(server.Url());
  client.ShareQueries = true;
  server.Hold();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Seen first;
  std::thread caller(
      [&, ctx = ctx] { EXPECT_EQ(client.Query(ctx, first).kind(), ErrorKind::Canceled); });
  ASSERT_TRUE(server.WaitForRequests(1));
  cancel();
  caller.join();
  Seen next;
  std::thread again([&] { EXPECT_TRUE(client.Query(Context::Background(), next).ok()); });
  EXPECT_TRUE(server.WaitForRequests(2));
  server.Release();
  again.join();
  EXPECT_EQ(next.Number.value, 2);
}

// A failure reaches every caller as its own error, and a retried one is retried once for
// all of them.
TEST(SharedExchange, FailuresReachEveryCaller) {
  struct Case {
    const char* name;
    HeldServer::Answer answer;
    bool retry;
    ErrorKind kind;
    int requests;
  };
  const std::vector<Case> cases = {
      {"refused", [](int, const RecordedRequest&, ServerResponse& res) { res.status = 500; }, false,
       ErrorKind::HttpStatus, 1},
      {"error list",
       [](int, const RecordedRequest&, ServerResponse& res) {
         res.set_content(R"({"errors":[{"message":"no such thing"}]})", "application/json");
       },
       false, ErrorKind::GraphQL, 1},
      {"cut off",
       [](int, const RecordedRequest&, ServerResponse& res) {
         res.set_content_provider(
             100, "application/json",
             [](std::size_t, std::size_t, testing::DataSink&) { return false; });
       },
       false, ErrorKind::ResponseDecoding, 1},
      {"unavailable twice",
       [](int n, const RecordedRequest& r, ServerResponse& res) {
         if (n <= 2) {
           res.status = 503;
         } else {
           HeldServer::Ok(n, r, res);
         }
       },
       true, ErrorKind::Ok, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldServer server(c.answer);
    auto client = graphql::NewClient(server.Url(), nullptr, graphql::ErrorShape::Standard);
    client.ShareQueries = true;
    if (c.retry) client.Links = {graphql::NewRetry({.baseDelay = 1ms})};
    std::vector<Seen> records(4);
    const std::vector<Error> errors = RunTogether(Path::Async, client, server, records);
    EXPECT_EQ(server.requests(), c.requests);
    for (const Error& err : errors) {
      EXPECT_EQ(err.kind(), c.kind) << err.message();
      if (c.kind == ErrorKind::HttpStatus) {
        EXPECT_EQ(err.code(), 500);
      }
      if (c.kind == ErrorKind::GraphQL) {
        EXPECT_EQ(err.message(), "no such thing");
      }
    }
    if (c.kind == ErrorKind::Ok) {
      for (const Seen& r : records) EXPECT_EQ(r.Number.value, c.requests);
    }
  }
}

}  // namespace
}  // namespace nimbrel
