// The metrics link against the trace link's events of the same calls, on loopback servers
// that refuse some attempts: its counters, the measurements its sink hears, and what the
// token source and subscriptions count in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/internal/server_address.h"
#include "nimbrel/graphql/metrics.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/graphql/subscription.h"
#include "nimbrel/graphql/trace.h"
#include "nimbrel/token_source.h"
#include "tests/support/async_support.h"
#include "tests/support/loopback_server.h"
#include "tests/support/subscription_records.h"
#include "tests/support/ws_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;

using testing::ViewerQuery;

// "name=value;" for each attribute, in forEach's order.
std::string Text(const MetricAttributes& attributes) {
  std::ostringstream out;
  // The lambda is generic because the values differ in type: a port or a status is an int, a name
  // is text. A port of 8080 comes out as "server.port=8080;".
  attributes.forEach(
      [&](std::string_view name, auto value) { out << name << '=' << value << ';'; });
  return out.str();
}

// What a sink heard.
class Heard {
 public:
  // One measurement with its attributes flattened to text, so that the tests can compare and sort
  // it without looking into MetricAttributes.
  struct One {
    std::string instrument;
    std::string unit;
    InstrumentKind kind;
    double value;
    std::string attributes;
  };

  MetricSink Sink() {
    // The sink keeps a pointer to this object, so a Heard has to outlive whatever may still call
    // the sink. Calls can arrive on several threads at once, hence the lock.
    return [this](const Measurement& m) {
      const std::lock_guard lock(mutex_);
      // Name, unit and attributes are copied into strings, so that a record depends on nothing of
      // the measurement once the sink has returned.
      all_.push_back(
          {std::string(m.instrument), std::string(m.unit), m.kind, m.value, Text(m.attributes)});
    };
  }

  // Of one instrument: (value, attributes), sorted.
  std::vector<std::pair<double, std::string>> Of(std::string_view instrument) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::pair<double, std::string>> out;
    for (const One& one : all_) {
      if (one.instrument == instrument) out.emplace_back(one.value, one.attributes);
    }
    // Threads finish in no fixed order, so only a sorted list can be compared. Pairs sort by
    // value, then by text: a -1 comes before a 1 with the same attributes.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<One> All() const {
    // Unlike Of, this copy keeps the order of arrival, which the test of kinds and units relies
    // on.
    const std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<One> all_;
};

// What the trace link showed of one attempt.
struct Event {
  // 1 for the first send; the tests count anything above it as a retry.
  int attempt;
  bool failed;
  // 0 when the attempt got no answer; such an attempt has no body sizes to compare.
  int status;
  std::string name;
  OperationKind kind;
  ctxhttp::Timings timings;
  std::map<std::string, std::string> attributes;

  // The attributes a measurement of this attempt carries: the trace's, but for error.type,
  // which names an answer's refusal by its status.
  std::string Expected(bool ended) const {
    // The expectation goes through the same type and the same Text as what the sink heard, so the
    // two strings can differ only in their values, not in order or format.
    MetricAttributes a;
    a.method = attributes.at("http.request.method");
    a.serverAddress = attributes.at("server.address");
    // The trace gives the port as text, the metrics hold a number. A missing attribute makes at()
    // throw, which fails the test.
    a.serverPort = std::stoi(attributes.at("server.port"));
    a.operationName = attributes.at("graphql.operation.name");
    a.operationType = attributes.at("graphql.operation.type");
    const std::string statusText = std::to_string(status);
    // With `ended` false this is what is known before the answer: no status and no error. The
    // retry measurements are compared with that form.
    if (ended) {
      a.statusCode = status;
      // A refused attempt with status 503 expects error.type=503. A failed one with status 200,
      // such as an error list, keeps the type that the trace names.
      if (failed) a.errorType = status >= 400 ? statusText : attributes.at("error.type");
    }
    return Text(a);
  }
};

// The link captures both arguments by reference: they have to stay alive as long as calls run
// through it, and readers need the mutex until those calls are over.
std::shared_ptr<Link> Traced(std::mutex& mutex, std::vector<Event>& events) {
  return NewTrace([&](const TraceEvent& e) {
    // The attributes are gathered before the lock is taken, so that threads wait for each other
    // only while an event is stored.
    const auto attributes = e.attributes();
    const std::lock_guard lock(mutex);
    events.push_back({e.attempt,
                      static_cast<bool>(e.error),
                      e.status,
                      std::string(e.name),
                      e.kind,
                      e.timings,
                      {attributes.begin(), attributes.end()}});
  });
}

// `text` without the attributes whose "name=" is one of `names`.
std::string Without(const std::string& text, std::initializer_list<std::string_view> names) {
  std::string out;
  std::istringstream in(text);
  // Splits at each ';', so this works only while no value contains one. The ';' that ends the text
  // yields no empty last piece, because getline then finds nothing to read and stops the loop.
  for (std::string one; std::getline(in, one, ';');) {
    // The names are passed with their '=', so that "error.type=" cannot also drop an attribute
    // whose name merely begins the same way.
    if (std::none_of(names.begin(), names.end(),
                     [&](std::string_view n) { return one.starts_with(n); })) {
      out += one + ';';
    }
  }
  return out;
}

// The total is a count of microseconds: 1500 becomes 0.0015.
double Seconds(const ctxhttp::Timings& t) { return static_cast<double>(t.total.count()) / 1e6; }

TEST(MetricsTest, TheCountersAndTheSinkAgreeWithTheTraceEventsOfTheSameCalls) {
  // Every third request is refused and every fifth answered with an error list: some calls
  // retry, some fail.
  std::atomic<int> seen{0};
  testing::LoopbackServer server;
  server.SetHandler([&](const testing::RecordedRequest&, testing::ServerResponse& res) {
    // The counter is atomic because requests are handled concurrently; each one gets its own
    // number. Number 15 would fit both rules and is refused, since the check for 3 comes first.
    const int n = ++seen;
    if (n % 3 == 0) {
      res.status = 503;
      return;
    }
    if (n % 5 == 0) {
      res.set_content(R"({"errors":[{"message":"no"}]})", "application/json");
      return;
    }
    res.set_content(testing::kViewerAnswer, "application/json");
  });
  // ErrorShape::Standard is passed so that the handler's {"errors":[...]} answers are read as
  // failures.
  Client client = NewClient(server.Url("/graphql"), nullptr, ErrorShape::Standard);
  std::mutex mutex;
  std::vector<Event> events;
  Heard heard;
  auto metrics = NewMetrics(heard.Sink());
  // Trace and metrics sit in one chain and so watch the same attempts, which is what makes their
  // totals comparable. The base delay of 0 ms keeps the many retries from slowing the test.
  client.Links = {NewRetry({.baseDelay = 0ms}), Traced(mutex, events), metrics};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Four threads share two names, Viewer0 and Viewer1, so that each name's counters are raised
      // from two threads at once.
      const std::string name = "Viewer" + std::to_string(t % 2);
      for (int i = 0; i < 10; ++i) {
        // The results are dropped because which calls fail depends on how the threads interleave.
        // The checks compare totals afterwards instead.
        ViewerQuery q;
        (void)client.Query(Context::Background(), q, {}, name);
        (void)client.Mutate(Context::Background(), q);
      }
      std::vector<ViewerQuery> records(3);
      std::vector<Operation> ops;
      ops.reserve(records.size());
      for (auto& r : records) ops.push_back(Operation::Query(Context::Background(), r));
      RunAll(client, ops);
    });
  }
  {
    ctxhttp::Driver driver;
    // Declared after the driver it uses, so it is destroyed before it. Each call is waited for at
    // once, so none is left when the scope closes.
    const Async async(client, driver);
    for (int i = 0; i < 10; ++i) {
      ViewerQuery q;
      (void)async.Query(Context::Background(), q, useFuture).get();
    }
  }
  // Nothing may be in flight when the snapshot is taken; after the joins the events can also be
  // read without their mutex.
  for (auto& t : threads) t.join();

  const MetricsSnapshot m = metrics->Snapshot();
  EXPECT_EQ(m.requests, events.size());
  // The server's own count is a third witness: no request went out that the two links missed.
  EXPECT_EQ(m.requests, static_cast<std::uint64_t>(seen.load()));
  EXPECT_EQ(m.activeRequests, 0);
  std::uint64_t retries = 0;
  std::uint64_t failures = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t micros = 0;
  // One slot more than there are bounds, for durations above the last bound.
  std::array<std::uint64_t, MetricsSnapshot::kDurationBounds.size() + 1> counts{};
  const auto& bounds = MetricsSnapshot::kDurationBounds;
  std::map<std::pair<std::string, OperationKind>, OperationCounts> byOperation;
  std::vector<std::pair<double, std::string>> durations;
  std::vector<std::pair<double, std::string>> requestSizes;
  std::vector<std::pair<double, std::string>> responseSizes;
  std::vector<std::pair<double, std::string>> resent;
  std::set<int> statuses;
  for (const Event& e : events) {
    retries += e.attempt > 1 ? 1 : 0;
    failures += e.failed ? 1 : 0;
    sent += static_cast<std::uint64_t>(e.timings.bodyBytesSent);
    received += static_cast<std::uint64_t>(e.timings.bodyBytesReceived);
    micros += static_cast<std::uint64_t>(e.timings.total.count());
    const double seconds = Seconds(e.timings);
    // The index of the first bound that is not below the duration, so a duration equal to a bound
    // counts in that bound's slot. When no bound is large enough, find_if returns end() and the
    // index is the extra last slot.
    ++counts[static_cast<std::size_t>(
        std::find_if(bounds.begin(), bounds.end(), [&](double b) { return seconds <= b; }) -
        bounds.begin())];
    OperationCounts& op = byOperation[{e.name, e.kind}];
    ++op.requests;
    op.failures += e.failed ? 1 : 0;
    // Summed in whole microseconds and divided only once, at the comparison, so that rounding does
    // not build up over the events.
    op.durationSum += static_cast<double>(e.timings.total.count());
    statuses.insert(e.status);
    durations.emplace_back(seconds, e.Expected(true));
    // An attempt without an answer is given a duration but no sizes.
    if (e.status != 0) {
      requestSizes.emplace_back(static_cast<double>(e.timings.bodyBytesSent), e.Expected(true));
      responseSizes.emplace_back(static_cast<double>(e.timings.bodyBytesReceived),
                                 e.Expected(true));
    }
    // A retry counts as 1 and is expected without a status or an error, as those belong to the end
    // of the attempt.
    if (e.attempt > 1) resent.emplace_back(1, e.Expected(false));
  }
  EXPECT_GT(retries, 0u);
  // Each retry follows a failed attempt, so failures cannot be fewer. Request 5 is answered with
  // an error list, which adds at least one failure that no retry follows.
  EXPECT_GT(failures, retries);  // the error lists are not retried
  // A status of 0 would show up here as well, so this also states that every attempt was answered.
  EXPECT_THAT(statuses, ::testing::ElementsAre(200, 503));
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(m.retries, retries);
  EXPECT_EQ(m.failures, failures);
  EXPECT_EQ(m.requestBodyBytes, sent);
  EXPECT_EQ(m.responseBodyBytes, received);
  EXPECT_DOUBLE_EQ(m.durationSum, static_cast<double>(micros) / 1e6);
  EXPECT_EQ(m.durationCounts, counts);

  // Per operation: the two names of the queries, the mutation's and the batch's root field.
  ASSERT_EQ(m.operations.size(), byOperation.size());
  // The few names used here fit within the limit, so nothing is pooled.
  EXPECT_EQ(m.otherOperations.requests, 0u);
  for (const OperationCounts& op : m.operations) {
    SCOPED_TRACE(op.name);
    // An operation that the trace never showed gets a new entry of zeros here, and the comparison
    // of its requests then fails.
    const OperationCounts& want = byOperation[{op.name, op.kind}];
    EXPECT_EQ(op.requests, want.requests);
    EXPECT_EQ(op.failures, want.failures);
    EXPECT_DOUBLE_EQ(op.durationSum, want.durationSum / 1e6);
  }

  // The sink heard each attempt as the trace showed it.
  std::sort(durations.begin(), durations.end());
  std::sort(requestSizes.begin(), requestSizes.end());
  std::sort(responseSizes.begin(), responseSizes.end());
  std::sort(resent.begin(), resent.end());
  // The durations are compared exactly, not within a tolerance: both sides have to come from the
  // same microsecond count divided by 1e6.
  EXPECT_EQ(heard.Of("http.client.request.duration"), durations);
  EXPECT_EQ(heard.Of("http.client.request.body.size"), requestSizes);
  EXPECT_EQ(heard.Of("http.client.response.body.size"), responseSizes);
  EXPECT_EQ(heard.Of("nimbrel.client.retries"), resent);
  // Each active request's +1 and -1 carry the same attributes: every series ends at zero.
  std::map<std::string, double> active;
  std::size_t started = 0;
  for (const auto& [value, attributes] : heard.Of("http.client.active_requests")) {
    active[attributes] += value;
    // Only the +1 measurements are counted, so this is the number of attempts begun.
    started += value > 0 ? 1 : 0;
  }
  EXPECT_EQ(started, events.size());
  // Sums of +1 and -1 are exact in a double, so comparing with 0 needs no tolerance.
  for (const auto& [attributes, sum] : active) EXPECT_EQ(sum, 0) << attributes;
}

// The kind and unit of each instrument, and the exact attributes of each kind of call.
TEST(MetricsTest, EachAttemptIsMeasuredWithItsAttributes) {
  const auto [fd, closedPort] = testing::ListenOnLoopback();
  // Closing the socket leaves a port number on which nothing listens, for the case without a
  // server.
  close(fd);
  testing::LoopbackServer server;
  server.SetHandler([&](const testing::RecordedRequest& req, testing::ServerResponse& res) {
    // The target includes the query string, so "/graphql?refuse" chooses this branch although its
    // path is that of the other cases.
    if (req.target.find("refuse") != std::string::npos) {
      res.status = 503;
      // The refusal needs a body because the size of every answered case's response is checked to
      // be above zero.
      res.set_content("busy", "text/plain");
      return;
    }
    // The operation name travels in the request body, so the query named Denied is recognised by
    // it.
    if (req.body.find("Denied") != std::string::npos) {
      res.set_content(R"({"errors":[{"message":"no"}]})", "application/json");
      return;
    }
    res.set_content(testing::kViewerAnswer, "application/json");
  });
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string url;
    OperationKind kind;
    std::string operation;
    bool get;
    std::string attributes;  // of the duration's measurement
    bool answered;
  };
  const std::string at = "server.address=127.0.0.1;server.port=" + port + ";";
  const Case cases[] = {
      {"a named query", server.Url("/graphql"), OperationKind::Query, "Viewer", false,
       "http.request.method=POST;" + at +
           "http.response.status_code=200;graphql.operation.name=Viewer;"
           "graphql.operation.type=query;",
       true},
      {"a query sent as GET", server.Url("/graphql"), OperationKind::Query, "Viewer", true,
       "http.request.method=GET;" + at +
           "http.response.status_code=200;graphql.operation.name=Viewer;"
           "graphql.operation.type=query;",
       true},
      {"a refused mutation, named by its root field", server.Url("/graphql?refuse"),
       OperationKind::Mutation, "", false,
       "http.request.method=POST;" + at +
           "http.response.status_code=503;error.type=503;graphql.operation.name=viewer;"
           "graphql.operation.type=mutation;",
       true},
      {"an error list", server.Url("/graphql"), OperationKind::Query, "Denied", false,
       "http.request.method=POST;" + at +
           "http.response.status_code=200;error.type=GraphQL;graphql.operation.name=Denied;"
           "graphql.operation.type=query;",
       true},
      {"no server", "http://127.0.0.1:" + std::to_string(closedPort) + "/graphql",
       OperationKind::Query, "Viewer", false,
       "http.request.method=POST;server.address=127.0.0.1;server.port=" +
           std::to_string(closedPort) +
           ";error.type=Transport;graphql.operation.name=Viewer;graphql.operation.type=query;",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = NewClient(c.url, nullptr, ErrorShape::Standard);
    client.Form.get = c.get;
    Heard heard;
    // With no retry link each call is a single attempt, even the refused one, so each case has
    // exactly one duration.
    client.Links = {NewMetrics(heard.Sink())};
    ViewerQuery q;
    if (c.kind == OperationKind::Query) {
      (void)client.Query(Context::Background(), q, {}, c.operation);
    } else {
      (void)client.Mutate(Context::Background(), q, {}, c.operation);
    }
    const std::vector<Heard::One> all = heard.All();
    std::vector<std::tuple<std::string, std::string, InstrumentKind>> instruments;
    // The comparison is in order of arrival: the active request's start and end first, then the
    // duration, then the sizes. Measuring in another order fails the test.
    for (const Heard::One& one : all) instruments.emplace_back(one.instrument, one.unit, one.kind);
    using K = InstrumentKind;
    std::vector<std::tuple<std::string, std::string, InstrumentKind>> want = {
        {"http.client.active_requests", "{request}", K::UpDownCounter},
        {"http.client.active_requests", "{request}", K::UpDownCounter},
        {"http.client.request.duration", "s", K::Histogram}};
    if (c.answered) {
      want.emplace_back("http.client.request.body.size", "By", K::Histogram);
      want.emplace_back("http.client.response.body.size", "By", K::Histogram);
    }
    EXPECT_EQ(instruments, want);
    const auto durations = heard.Of("http.client.request.duration");
    // An ASSERT, since the next line reads the first element.
    ASSERT_EQ(durations.size(), 1u);
    EXPECT_EQ(durations[0].second, c.attributes);
    // The active request is the request alone: no status, no error.
    const std::string request =
        Without(c.attributes, {"http.response.status_code=", "error.type="});
    EXPECT_EQ(heard.Of("http.client.active_requests"),
              (std::vector<std::pair<double, std::string>>{{-1, request}, {1, request}}));
    if (c.answered) {
      EXPECT_GT(heard.Of("http.client.response.body.size")[0].first, 0);
      // The request body is empty exactly when the query was sent as GET; both directions are
      // checked at once.
      EXPECT_EQ(heard.Of("http.client.request.body.size")[0].first == 0, c.get);
    }
  }
}

// server.address and server.port as a URL names them, or its scheme implies.
TEST(MetricsTest, TheServerIsTheUrlsHostAndPort) {
  // Port 0 means that no usable port is known: "70000" is above 65535, "12ab" is not a number, and
  // ftp has no default here. The scheme is matched without regard to case, an IPv6 host keeps its
  // brackets, and without a scheme the host is empty.
  const struct {
    std::string_view url, host;
    int port;
  } cases[] = {
      {"http://127.0.0.1:8080/graphql", "127.0.0.1", 8080},
      {"https://api.example.test/graphql", "api.example.test", 443},
      {"HTTP://api.example.test?x=1", "api.example.test", 80},
      {"wss://[::1]:9443/graphql", "[::1]", 9443},
      {"ws://[::1]/graphql", "[::1]", 80},
      {"http://host:/graphql", "host", 0},       // no digits
      {"http://host:70000/graphql", "host", 0},  // no port
      {"http://host:12ab/graphql", "host", 0},
      {"ftp://host/file", "host", 0},  // a scheme without a default
      {"host/graphql", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const internal::ServerAddress server = internal::ServerOf(c.url);
    EXPECT_EQ(server.host, c.host);
    EXPECT_EQ(server.port, c.port);
  }
}

// A client with the metrics link alone, on a server that answers every query.
class Metered : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Reply(200, testing::kViewerAnswer, "application/json");
    // Set here and not in the client's initialiser, because metrics is declared after client and
    // does not exist yet at that point.
    client.Links = {metrics};
  }

  // Has to stay ahead of client, whose initialiser asks the server for its URL.
  testing::LoopbackServer server;
  Client client = NewClient(server.Url("/graphql"));
  std::shared_ptr<Metrics> metrics = NewMetrics();
};

// An attempt in flight is active; one that ends is not.
TEST_F(Metered, AnAttemptInFlightIsActive) {
  // Before the call starts, so that its request is sure to be held.
  server.Stall();
  std::thread call([&] {
    ViewerQuery q;
    EXPECT_FALSE(client.Query(Context::Background(), q));
  });
  // The request has reached the server, so the attempt has begun and, held there, cannot end
  // before Release. The two counters can be read without a race.
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(metrics->Snapshot().activeRequests, 1);
  // An attempt is added to requests when it ends, not when it starts.
  EXPECT_EQ(metrics->Snapshot().requests, 0u);
  server.Release();
  call.join();
  EXPECT_EQ(metrics->Snapshot().activeRequests, 0);
  EXPECT_EQ(metrics->Snapshot().requests, 1u);
}

// The per-operation counters keep the first names they see and pool the rest: a caller's
// endless names cannot grow them.
TEST_F(Metered, PerOperationCountersAreBounded) {
  constexpr std::size_t kMost = MetricsSnapshot::kMostOperations;
  // Six names more than are kept. The calls run one after another, so it is certain which come
  // first: Op0 up to the limit are kept, the last six are pooled.
  const std::size_t names = kMost + 6;
  for (std::size_t i = 0; i < names; ++i) {
    ViewerQuery q;
    ASSERT_FALSE(client.Query(Context::Background(), q, {}, "Op" + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) {  // a name kept, again; a pooled one, again
    ViewerQuery q;
    ASSERT_FALSE(client.Query(Context::Background(), q, {}, "Op0"));
    ASSERT_FALSE(client.Query(Context::Background(), q, {}, "Op" + std::to_string(names - 1)));
  }
  const MetricsSnapshot m = metrics->Snapshot();
  ASSERT_EQ(m.operations.size(), kMost);
  // The six pooled names once each, and the last of them three times more: 9.
  EXPECT_EQ(m.otherOperations.requests, 6u + 3u);
  std::uint64_t total = m.otherOperations.requests;
  std::map<std::string, std::uint64_t> kept;
  for (const OperationCounts& op : m.operations) {
    total += op.requests;
    kept[op.name] = op.requests;
    EXPECT_EQ(op.kind, OperationKind::Query);
  }
  // Pooling loses no request: the kept operations and the pool add up to the total.
  EXPECT_EQ(total, m.requests);
  // Once in the first loop and three times in the second.
  EXPECT_EQ(kept["Op0"], 4u);
  EXPECT_EQ(kept.count("Op" + std::to_string(names - 1)), 0u);
}

// A token query's record, for a token source whose exchange is a GraphQL call.
struct TokenQuery {
  String Token;
  NIMBREL_RECORD(TokenQuery, NIMBREL_FIELD(Token, "token"))
};

// Token renewals on the blocking path and on a driver, counted by the source in the same
// metrics as the calls, against the trace events of the token exchanges and of the
// refusals.
TEST(MetricsTest, TokenRenewalsAreTheExchangesThatReplacedAToken) {
  // Guards the three variables below, which the handler uses on the server's side while the test
  // changes them.
  std::mutex mutex;
  std::string valid;  // the token the server takes
  int issued = 0;
  bool failExchange = false;
  testing::LoopbackServer server;
  server.SetHandler([&](const testing::RecordedRequest& req, testing::ServerResponse& res) {
    const std::lock_guard lock(mutex);
    if (req.path == "/token") {
      if (failExchange) {
        res.status = 500;
        return;
      }
      valid = "t" + std::to_string(++issued);
      // The raw string ends in an opening quote, so with the first token the body reads
      // {"data":{"token":"t1"}}.
      res.set_content(R"({"data":{"token":")" + valid + "\"}}", "application/json");
      return;
    }
    const auto auth = req.Header("Authorization");
    // Only the end of the header is compared, whatever scheme precedes the token. The space makes
    // the whole token match, not just its tail.
    if (!auth || !auth->ends_with(" " + valid)) {
      res.status = 401;
      return;
    }
    res.set_content(testing::kViewerAnswer, "application/json");
  });
  std::mutex traceMutex;
  std::vector<Event> exchanges;
  std::vector<Event> calls;
  Client tokenClient = NewClient(server.Url("/token"));
  // The token exchanges go to a list of their own, and this client has no metrics link, so they do
  // not count among the requests of the calls.
  tokenClient.Links = {Traced(traceMutex, exchanges)};
  Heard heard;
  auto metrics = NewMetrics(heard.Sink());
  auto tokens = std::make_shared<TokenSource>(
      [&](const Context& ctx) -> Result<std::string> {
        TokenQuery q;
        // A failed exchange hands its error to the token source, which is how the server's 500
        // becomes the error.type of the renewal.
        if (Error err = tokenClient.Query(ctx, q)) return {{}, err};
        return {q.Token.value, {}};
      },
      TokenRenewal{.metrics = metrics});
  Client client = NewClient(server.Url("/graphql"));
  client.Links = {Traced(traceMutex, calls), NewTokenRenewal(tokens), metrics};
  // The server revokes the token it gave: the next call is refused and renews it.
  auto revoke = [&] {
    const std::lock_guard lock(mutex);
    // Issued tokens are "t" and a number, so this matches none of them and the token the client
    // still holds is refused.
    valid = "revoked";
  };
  ctxhttp::Driver driver;
  const Async async(client, driver);
  // The first query obtains t1. The other five each follow a revocation: they are refused, renew
  // the token and are sent again, which brings it to t6. The revocation that ends the loop is left
  // for the query after it.
  for (int i = 0; i < 3; ++i) {
    ViewerQuery q;
    ASSERT_FALSE(client.Query(Context::Background(), q));
    revoke();
    ASSERT_FALSE(async.Query(Context::Background(), q, useFuture).get());
    revoke();
  }
  {
    const std::lock_guard lock(mutex);
    failExchange = true;
  }
  ViewerQuery q;
  // The caller gets the refusal of its own request, not the 500 of the exchange that was to repair
  // it.
  EXPECT_EQ(client.Query(Context::Background(), q).code(), 401);

  const MetricsSnapshot m = metrics->Snapshot();
  std::size_t refused = 0;
  for (const Event& e : calls) refused += e.status == 401 ? 1 : 0;
  // The first exchange gave the first token; every later one replaced it.
  // The first, five renewals after the five revocations that a call met, and the failure.
  ASSERT_EQ(exchanges.size(), 1u + 5u + 1u);
  // Seven exchanges less the first make 6 renewals, the failed one included. The refused attempts
  // are 6 as well: five that were replayed and the last.
  EXPECT_EQ(m.tokenRenewals, exchanges.size() - 1);
  EXPECT_EQ(m.tokenRenewals, refused);
  EXPECT_EQ(m.tokenRenewalFailures, 1u);
  EXPECT_EQ(exchanges.back().status, 500);
  // The calls' own counters count the refused attempts and their replays.
  EXPECT_EQ(m.requests, calls.size());
  EXPECT_EQ(m.retries, refused - 1);  // the failed renewal leaves its refusal as the end
  // The five renewals that succeeded carry no attributes at all.
  std::vector<std::pair<double, std::string>> want(5, {1, ""});
  want.emplace_back(1, "error.type=500;");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(heard.Of("nimbrel.token.renewals"), want);
}

// An answer of the event stream that `body` begins, the connection closed after it.
std::string StreamReply(const std::string& body) {
  // No Content-Length is given, so the closing of the connection ends the body. A stream that
  // stops without a "complete" event is therefore a drop.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body;
}

// Over server-sent events: each drop is one reconnect, as OnStatus hears of it and as the
// server sees requests.
TEST(MetricsTest, ASubscriptionsReconnectsAreItsDrops) {
  // One answer for each request, in this order: a tick and then a closed connection, a refusal,
  // and a tick followed by "complete". The first two are the drops; the third ends the
  // subscription.
  testing::RawLoopbackServer server(std::vector<std::string>{
      StreamReply("event: next\ndata: {\"data\":{\"ticks\":{\"n\":1}}}\n\n"),
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      StreamReply("event: next\ndata: {\"data\":{\"ticks\":{\"n\":2}}}\n\nevent: "
                  "complete\ndata:\n\n")});
  Heard heard;
  auto metrics = NewMetrics(heard.Sink());
  const Client client = NewClient(server.Url("/graphql"), nullptr, ErrorShape::Standard);
  testing::Seen seen;
  Subscription sub =
      Subscribe<testing::Ticks>(client, Context::Background(), seen.OnEvent<testing::Ticks>(),
                                {.variables = testing::TickVariables(1),
                                 .operationName = "Ticker",
                                 .OnStatus = seen.OnStatus(),
                                 .initialBackoff = 1ms,
                                 .maxBackoff = 2ms,
                                 .metrics = metrics});
  ASSERT_FALSE(sub.Wait());
  // The two ticks came over different connections, so the subscription carried on after the drops.
  EXPECT_EQ(seen.numbers(), (std::vector<int>{1, 2}));
  std::size_t drops = 0;
  for (const SubscriptionStatus& s : seen.statuses) {
    drops += s.kind == SubscriptionStatus::Kind::Disconnected ? 1 : 0;
  }
  EXPECT_EQ(drops, 2u);
  EXPECT_EQ(metrics->Snapshot().subscriptionReconnects, drops);
  // The first connection and one for each drop: 3.
  EXPECT_EQ(server.requests().size(), 1 + drops);
  const std::string at = "server.address=127.0.0.1;server.port=" + std::to_string(server.port());
  const std::string op = ";graphql.operation.name=Ticker;graphql.operation.type=subscription;";
  // The lost stream came first, but Of sorts equal values by their text, and "503" sorts before
  // "Transport".
  EXPECT_EQ(heard.Of("nimbrel.subscription.reconnects"),
            (std::vector<std::pair<double, std::string>>{{1, at + ";error.type=503" + op},
                                                         {1, at + ";error.type=Transport" + op}}));
  // A subscription is no exchange of the chain.
  EXPECT_EQ(metrics->Snapshot().requests, 0u);
}

// Over WebSocket: one socket carries two subscriptions; when the server dies each of them
// reconnects, and each attempt counts once, as each subscription's OnStatus hears of it.
TEST(MetricsTest, WebSocketReconnectsCountPerSubscription) {
  testing::WsServer server;  // throws, failing the test, without node
  const Client client = NewClient(server.Url(), nullptr, ErrorShape::Standard);
  Heard heard;
  auto metrics = NewMetrics(heard.Sink());
  // Bounds the test: if a reconnect never succeeds, the subscriptions end after 30 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  // Both are declared before subs and so outlive the subscriptions, whose callbacks write into
  // them.
  testing::Seen a;
  testing::Seen b;
  std::vector<Subscription> subs;
  for (testing::Seen* s : {&a, &b}) {
    subs.push_back(Subscribe<testing::Forever>(client, ctx, s->OnEvent<testing::Forever>(),
                                               {.variables = {{"delay", Int(10)}},
                                                .OnStatus = s->OnStatus(),
                                                .initialBackoff = 20ms,
                                                .maxBackoff = 200ms,
                                                .metrics = metrics}));
  }
  for (testing::Seen* s : {&a, &b}) {
    // Both have to be receiving before the server is killed; otherwise a subscription might still
    // be connecting and would not lose a running one.
    ASSERT_TRUE(s->WaitFor([](testing::Seen& x) { return x.events.size() >= 2; }));
  }
  server.Kill();
  // The restart waits until a drop has been noticed, so that the server is not back before the
  // loss shows.
  ASSERT_TRUE(a.WaitFor([](testing::Seen& x) { return !x.statuses.empty(); }));
  server.Restart(1000);
  for (testing::Seen* s : {&a, &b}) {
    ASSERT_TRUE(s->WaitFor([](testing::Seen& x) {
      return !x.statuses.empty() && x.statuses.back().kind == SubscriptionStatus::Kind::Reconnected;
    }));
  }
  // Cancelled before counting, so that no further reconnect slips in between the statuses and the
  // snapshot.
  for (Subscription& sub : subs) sub.Cancel();
  std::size_t drops = 0;
  for (testing::Seen* s : {&a, &b}) {
    const std::lock_guard lock(s->mutex);
    for (const SubscriptionStatus& st : s->statuses) {
      drops += st.kind == SubscriptionStatus::Kind::Disconnected ? 1 : 0;
    }
  }
  // At least one for each subscription. Attempts made while the server is down add more, so the
  // exact number is not fixed.
  EXPECT_GE(drops, 2u);
  EXPECT_EQ(metrics->Snapshot().subscriptionReconnects, drops);
  const auto heardOf = heard.Of("nimbrel.subscription.reconnects");
  ASSERT_EQ(heardOf.size(), drops);
  const std::string at = "server.address=127.0.0.1;server.port=" + server.Url().substr(15, 5);
  for (const auto& [value, attributes] : heardOf) {
    EXPECT_EQ(value, 1);
    EXPECT_THAT(attributes, ::testing::StartsWith(at));
    // Only its presence is checked, since the kind of error depends on the moment at which each
    // attempt met the dead server.
    EXPECT_THAT(attributes, ::testing::HasSubstr(";error.type="));
    EXPECT_THAT(attributes, ::testing::EndsWith(";graphql.operation.type=subscription;"));
  }
}
}  // namespace
}  // namespace nimbrel::graphql
