// GraphQL exchanges with loopback servers, each beside the bare libcurl loop that does the
// same work, in one binary:
// - one login round trip on a keep-alive connection: through the GraphQL client, through
//   the context layer's Post alone, and as a bare POST loop on one reused easy handle;
// - 1 to 16 threads running that exchange through one shared client (and through the
//   shared default transport alone), against as many threads each running a bare easy
//   handle of its own;
// - 100 operations against a server that answers each after 20 ms: one batch on one
//   thread, the same 100 one after another, and 100 bare easy handles in one multi handle;
// - the Log filter alone on the lines of one login exchange, as a share of the exchange;
// - the response header table filled with 1,000 and with 24,000 fields (cost per field);
// - the login through the metrics link, counting alone and handing a sink that does nothing
//   each measurement (MeteredClient, MeteredSinkClient), whose cost callgrind gives;
// - the login through a client whose transport answers at once from memory: the client's
//   own work with its caches warm, beside what the same work costs between network waits;
// - the login exchanges again, each after the caches were flushed (Cold/...), for
//   bench/footprint.sh, which counts under callgrind the cache lines each touches. Their wall
//   times swing with what the flush did to the server's thread, so they run only when a
//   filter names them.
// The ratios at the end compare rates with their baselines.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include "bench/figure_reporter.h"
#include "tests/support/http_server.h"

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/metrics.h"
#include "nimbrel/graphql/redact.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/trace.h"
#include "nimbrel/nimbrel.h"
#include "nimbrel/token_source.h"
#include "nimbrel/version.h"

namespace {

namespace gql = nimbrel::graphql;
using gql::String;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;

// Built on first use: a global would be built before main, where nothing can catch a throw.
const gql::Variables& loginVariables() {
  static const gql::Variables variables{
      {"unionid", String("")},   {"email", String("sample.user@example.test")},
      {"phone", String("")},     {"password", String("c2VjcmV0IGNpcGhlcnRleHQ=")},
      {"lastIP", String("")},    {"registerInClient", String("5c9a1f2e8b7d6c4a3e2f1a0b")},
      {"verifyCode", String("")}};
  return variables;
}

// Members in the order of the selection set, as a GraphQL server answers.
constexpr const char* kLoginAnswer =
    R"({"data":{"login":{"_id":"70b0be87edafc7672b23590d","email":"sample.user@example.test",)"
    R"("emailVerified":true,"username":"sample","nickname":"Sam","company":"Smith & Sons <Ltd>",)"
    R"("photo":"https://files.example.test/a.png","browser":null,"token":"lt-b5e0f3a1.sample",)"
    R"("tokenExpiredAt":"2027-01-15T08:00:00.000Z","loginsCount":42,)"
    R"("lastLogin":"2027-01-01T08:00:00.000Z","signedUp":"2024-01-02T03:04:05.000Z",)"
    R"("blocked":false,"isDeleted":false}}})";

// A media type the loopback server does not compress: its top-quality compression would
// cost more than the whole exchange and hide what is measured.
constexpr const char* kAnswerType = "application/graphql-response+json";

struct Viewer {
  String Login;
  NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login, "login"))
};
struct ViewerQuery {
  Viewer V;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(V, "viewer"))
};
constexpr const char* kViewerAnswer = R"({"data":{"viewer":{"login":"octo"}}})";

// An HTTP server on 127.0.0.1 with a thread for every connection the benchmarks open.
class Server {
 public:
  explicit Server(nimbrel::testing::HttpServer::Handler handler) : server_(std::move(handler)) {}

  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/graphql";
  }

 private:
  nimbrel::testing::HttpServer server_;
};

// The login body the client sends, taken from its log hook, so that the bare loops post
// the same bytes; the server refuses any other.
std::string& loginBody() {
  static std::string body;
  return body;
}

Server& loginServer() {
  static Server s([](const RecordedRequest& req, ServerResponse& res) {
    if (req.body != loginBody() || req.Header("Content-Type") != "application/json") {
      res.status = 400;
      return;
    }
    res.set_content(kLoginAnswer, kAnswerType);
  });
  return s;
}

Server& slowServer() {
  static Server s([](const RecordedRequest&, ServerResponse& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_content(kViewerAnswer, kAnswerType);
  });
  return s;
}

const gql::Client& loginClient() {
  static const gql::Client client = gql::NewClient(loginServer().url());
  return client;
}

bool loginOnce(const gql::Client& client) {
  nimbrel::UserLoginMutation m;
  nimbrel::Error err = client.Mutate(nimbrel::Context::Background(), m, loginVariables());
  return !err && m.Login.LoginsCount.value == 42;
}

// --- bare libcurl ---

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;
using Slist = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

// The header fields the client's transport sends: the content type, and no Expect.
Slist bareHeaders() {
  Slist headers(nullptr, curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  return headers;
}

// An easy handle that posts `body` to `url` as the client's transport does (its agent and
// its offer of compressed answers included) into `answer`.
Easy bareEasy(const std::string& url, const std::string& body, curl_slist* headers,
              std::string* answer) {
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "nimbrel/" NIMBREL_VERSION);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, answer);
  return easy;
}

bool bareLoginOnce(CURL* h, std::string& answer) {
  answer.clear();
  CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return rc == CURLE_OK && code == 200 && answer == kLoginAnswer;
}

// --- one exchange ---

// GraphQLClient, ContextLayerPost and BareCurl also run in 1 to 16 threads at once
// (SharedClient/N, SharedTransport/N and BareEasy/N). A thread's first exchange, before
// the clock starts, opens its connection: the loopback server's short listen queue drops
// some of many connections opened at once, and the retries would be timed otherwise.
void loginLoop(benchmark::State& state, const gql::Client& client) {
  if (!loginOnce(client)) state.SkipWithError("the login failed");
  for ([[maybe_unused]] auto _ : state) {
    if (!loginOnce(client)) {
      state.SkipWithError("the login failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void GraphQLClient(benchmark::State& state) { loginLoop(state, loginClient()); }

// The login exchange with the trace link alone, and with every link on: retries, token
// renewal (a source whose token never runs out), the trace, and the Log filter. Beside
// GraphQLClient, their ratios are the cost of the policies when nothing fails.
gql::Client withLinks(bool all) {
  gql::Client client = gql::NewClient(loginServer().url());
  auto trace = gql::NewTrace([](const gql::TraceEvent& e) { benchmark::DoNotOptimize(&e); });
  if (!all) {
    client.Links = {trace};
    return client;
  }
  auto tokens = std::make_shared<nimbrel::TokenSource>(
      [](const nimbrel::Context&) -> nimbrel::Result<std::string> {
        return {"token", {}};
      },
      nimbrel::TokenRenewal{.refusedCodes = {2021}});
  client.Links = {gql::NewRetry(), trace, nimbrel::NewTokenRenewal(tokens)};
  client.Log = gql::MaskSecrets([](std::string_view line) { benchmark::DoNotOptimize(line); });
  return client;
}

void TracedClient(benchmark::State& state) {
  static const gql::Client client = withLinks(false);
  loginLoop(state, client);
}

void EveryLinkClient(benchmark::State& state) {
  static const gql::Client client = withLinks(true);
  loginLoop(state, client);
}

// EveryLinkClient's Log filter alone, on the lines one login exchange hands its Log hook.
// Beside GraphQLClient, its ratio is the filter's share of an exchange; under callgrind,
// its instructions per iteration are the filter's per exchange.
void LogFilterAlone(benchmark::State& state) {
  std::vector<std::string> lines;
  gql::Client client = gql::NewClient(loginServer().url());
  client.Log = [&](std::string_view line) { lines.emplace_back(line); };
  if (!loginOnce(client)) state.SkipWithError("the login failed");
  const auto log = gql::MaskSecrets([](std::string_view line) { benchmark::DoNotOptimize(line); });
  for (const std::string& line : lines) log(line);  // as after the exchange before
  for ([[maybe_unused]] auto _ : state) {
    for (const std::string& line : lines) log(line);
  }
  state.SetItemsProcessed(state.iterations());
}

// The login exchange with the metrics link alone: beside GraphQLClient, the cost of counting.
// Under callgrind, Metrics::Before and Metrics::After against Client::Query inclusive give
// the link's share of an exchange's instructions.
void MeteredClient(benchmark::State& state) {
  static const gql::Client client = [] {
    gql::Client c = gql::NewClient(loginServer().url());
    c.Links = {gql::NewMetrics()};
    return c;
  }();
  loginLoop(state, client);
}

// The same with a sink that does nothing: beside MeteredClient, the cost of making and
// handing over each measurement (the attributes, five calls of the sink). Under callgrind,
// as for MeteredClient.
void MeteredSinkClient(benchmark::State& state) {
  static const gql::Client client = [] {
    gql::Client c = gql::NewClient(loginServer().url());
    c.Links = {gql::NewMetrics([](const gql::Measurement& m) { benchmark::DoNotOptimize(&m); })};
    return c;
  }();
  loginLoop(state, client);
}

// The same exchange one layer down: the context layer and the default transport alone, with
// no document, encoding or decoding. Splits the client's cost between its own work and
// the transport's.
void ContextLayerPost(benchmark::State& state) {
  const std::string url = loginServer().url();
  const nimbrel::Context ctx = nimbrel::Context::Background();
  (void)nimbrel::ctxhttp::Post(ctx, nullptr, url, "application/json", loginBody());
  for ([[maybe_unused]] auto _ : state) {
    auto [resp, err] = nimbrel::ctxhttp::Post(ctx, nullptr, url, "application/json", loginBody());
    if (err || resp.statusCode != 200 || resp.body != kLoginAnswer) {
      state.SkipWithError(err ? err.message().c_str() : "unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(resp.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BareCurl(benchmark::State& state) {
  Slist headers = bareHeaders();
  std::string answer;
  Easy easy = bareEasy(loginServer().url(), loginBody(), headers.get(), &answer);
  if (!bareLoginOnce(easy.get(), answer)) state.SkipWithError("unexpected answer");
  for ([[maybe_unused]] auto _ : state) {
    if (!bareLoginOnce(easy.get(), answer)) {
      state.SkipWithError("unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The client's own work alone: a transport that answers every request at once with the
// login answer, so that nothing but the document, the body, the envelope and the decoding
// is timed, with every cache warm from the exchange before.
class CannedTransport final : public nimbrel::ctxhttp::Transport {
 public:
  nimbrel::Result<nimbrel::ctxhttp::Response> RoundTrip(
      const nimbrel::ctxhttp::Request& /*request*/) override {
    nimbrel::ctxhttp::Response response;
    response.statusCode = 200;
    response.status = "200 OK";
    response.body = kLoginAnswer;
    return {std::move(response), {}};
  }
};

const gql::Client& cannedClient() {
  static const gql::Client client = gql::NewClient(
      loginServer().url(),
      std::make_shared<const nimbrel::ctxhttp::HttpClient>(std::make_shared<CannedTransport>()));
  return client;
}

void ClientWorkAlone(benchmark::State& state) {
  const gql::Client& client = cannedClient();
  for ([[maybe_unused]] auto _ : state) {
    if (!loginOnce(client)) {
      state.SkipWithError("the login failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// --- with the caches flushed ---

// Writes one byte in every cache line of a buffer larger than the last-level cache.
void flushCaches() {
  static std::vector<char> buffer(std::size_t{64} << 20);
  for (std::size_t i = 0; i < buffer.size(); i += 64) buffer[i] = static_cast<char>(buffer[i] + 1);
  benchmark::ClobberMemory();
}

// Not inlined, so that bench/footprint.sh can count what each exchange touches.
[[gnu::noinline]] bool coldBare(CURL* h, std::string& answer) { return bareLoginOnce(h, answer); }
[[gnu::noinline]] bool coldPost(const std::string& url) {
  auto [resp, err] = nimbrel::ctxhttp::Post(nimbrel::Context::Background(), nullptr, url,
                                            "application/json", loginBody());
  return !err && resp.statusCode == 200 && resp.body == kLoginAnswer;
}
[[gnu::noinline]] bool coldClient(const gql::Client& client) { return loginOnce(client); }

// Runs `exchange` once per iteration, timed, after flushing the caches, untimed.
template <typename Exchange>
void afterFlush(benchmark::State& state, Exchange exchange) {
  if (!exchange()) state.SkipWithError("the exchange failed");
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    flushCaches();
    state.ResumeTiming();
    if (!exchange()) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ColdBareCurl(benchmark::State& state) {
  Slist headers = bareHeaders();
  std::string answer;
  Easy easy = bareEasy(loginServer().url(), loginBody(), headers.get(), &answer);
  afterFlush(state, [&] { return coldBare(easy.get(), answer); });
}

void ColdContextLayerPost(benchmark::State& state) {
  const std::string url = loginServer().url();
  afterFlush(state, [&] { return coldPost(url); });
}

void ColdGraphQLClient(benchmark::State& state) {
  afterFlush(state, [] { return coldClient(loginClient()); });
}

void ColdClientWorkAlone(benchmark::State& state) {
  afterFlush(state, [] { return coldClient(cannedClient()); });
}

// --- 100 at once ---

constexpr int kBatch = 100;

void Batch100(benchmark::State& state) {
  static const gql::Client client = gql::NewClient(
      slowServer().url(),
      std::make_shared<const nimbrel::ctxhttp::HttpClient>(nimbrel::ctxhttp::NewTransport(
          {.maxConnectionsPerHost = kBatch})));  // one connection per member, as the bare multi
  std::vector<ViewerQuery> records(kBatch);
  auto run = [&] {
    std::vector<gql::Operation> ops;
    ops.reserve(kBatch);
    for (ViewerQuery& q : records) {
      ops.push_back(gql::Operation::Query(nimbrel::Context::Background(), q));
    }
    gql::RunAll(client, ops);
    for (const gql::Operation& op : ops) {
      if (op.error) state.SkipWithError(op.error.message().c_str());
    }
  };
  run();  // opens the connections, which the server's short listen queue makes slow
  for ([[maybe_unused]] auto _ : state) run();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Sequential100(benchmark::State& state) {
  const gql::Client client = gql::NewClient(slowServer().url());
  for ([[maybe_unused]] auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      ViewerQuery q;
      if (nimbrel::Error err = client.Query(nimbrel::Context::Background(), q)) {
        state.SkipWithError(err.message().c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BareMulti100(benchmark::State& state) {
  const std::string url = slowServer().url();
  const std::string body = "{\"query\":\"{viewer{login}}\"}\n";
  Slist headers = bareHeaders();
  std::vector<std::string> answers(kBatch);
  std::vector<Easy> easies;
  easies.reserve(answers.size());
  for (std::string& answer : answers) easies.push_back(bareEasy(url, body, headers.get(), &answer));
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  auto run = [&] {
    for (std::size_t i = 0; i < easies.size(); ++i) {
      answers[i].clear();
      curl_multi_add_handle(multi.get(), easies[i].get());
    }
    int running = 1;
    while (running > 0) {
      curl_multi_perform(multi.get(), &running);
      if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK) {
        state.SkipWithError(curl_easy_strerror(msg->data.result));
      }
    }
    for (Easy& easy : easies) curl_multi_remove_handle(multi.get(), easy.get());
    for (const std::string& answer : answers) {
      if (answer != kViewerAnswer) state.SkipWithError("unexpected answer");
    }
  };
  run();  // opens the connections, as for the batch
  for ([[maybe_unused]] auto _ : state) run();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// --- the header table ---

void HeaderTable(benchmark::State& state) {
  const auto fields = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  names.reserve(fields);
  for (int i = 0; i < fields; ++i) names.push_back("X-Field-" + std::to_string(i));
  for ([[maybe_unused]] auto _ : state) {
    nimbrel::ctxhttp::Header h;
    for (const std::string& name : names) h.Add(name, "v");
    benchmark::DoNotOptimize(h.Get("X-Field-0"));
  }
  state.SetItemsProcessed(state.iterations() * fields);
}

constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};

// "/N", which names the row of N threads.
std::string threadsSuffix(int n) {
  // Appended, not concatenated: g++ 12 warns falsely of an overlapping copy otherwise.
  std::string suffix = "/";
  suffix += std::to_string(n);
  return suffix;
}

void registerAll() {
  auto one = [](const char* name, void (*fn)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->ComputeStatistics("best_rate", bestRate);
  };
  one("BareCurl", BareCurl);
  one("ContextLayerPost", ContextLayerPost);
  one("GraphQLClient", GraphQLClient);
  one("ClientWorkAlone", ClientWorkAlone);
  one("TracedClient", TracedClient);
  one("EveryLinkClient", EveryLinkClient);
  one("LogFilterAlone", LogFilterAlone);
  one("MeteredClient", MeteredClient);
  one("MeteredSinkClient", MeteredSinkClient);
  one("Cold/BareCurl", ColdBareCurl)->Iterations(100);
  one("Cold/ContextLayerPost", ColdContextLayerPost)->Iterations(100);
  one("Cold/GraphQLClient", ColdGraphQLClient)->Iterations(100);
  one("Cold/ClientWorkAlone", ColdClientWorkAlone)->Iterations(100);
  for (int n : kThreadCounts) {
    const std::string suffix = threadsSuffix(n);
    one(("SharedClient" + suffix).c_str(), GraphQLClient)->Threads(n)->MinTime(0.2);
    one(("SharedTransport" + suffix).c_str(), ContextLayerPost)->Threads(n)->MinTime(0.2);
    one(("BareEasy" + suffix).c_str(), BareCurl)->Threads(n)->MinTime(0.2);
  }
  one("Batch100", Batch100)->Unit(benchmark::kMillisecond)->Iterations(5);
  one("BareMulti100", BareMulti100)->Unit(benchmark::kMillisecond)->Iterations(5);
  one("Sequential100", Sequential100)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
  one("HeaderTable/1000", HeaderTable)->Arg(1000);
  one("HeaderTable/24000", HeaderTable)->Arg(24000);
}

// The rates, and the ratios to the baselines.
void summary(const FigureReporter::Figures& rates) {
  const auto rate = [&](const std::string& name) { return figureOf(rates, name); };
  const auto ratio = [&](const std::string& a, const std::string& b) {
    return ratioOf(rates, a, b);
  };
  const auto verdict = [](bool met) { return met ? "met" : "missed"; };
  std::printf("BareCurl %.0f, ContextLayerPost %.0f, GraphQLClient %.0f exchanges/s\n",
              rate("BareCurl"), rate("ContextLayerPost"), rate("GraphQLClient"));
  std::printf("ContextLayerPost / BareCurl = %.2f\n", ratio("ContextLayerPost", "BareCurl"));
  // Time per exchange, in microseconds, from a rate.
  const auto micros = [&](const std::string& name) {
    return rate(name) > 0 ? 1e6 / rate(name) : 0.0;
  };
  std::printf(
      "client's own work per exchange: %.2f us alone (caches warm), %.2f us between network "
      "waits (GraphQLClient - ContextLayerPost)\n",
      micros("ClientWorkAlone"), micros("GraphQLClient") - micros("ContextLayerPost"));
  const double login = ratio("GraphQLClient", "BareCurl");
  std::printf("GraphQLClient / BareCurl    = %.2f (goal >= 0.95: %s)\n", login,
              verdict(login >= 0.95));
  const double traced = ratio("TracedClient", "GraphQLClient");
  std::printf("TracedClient / GraphQLClient = %.3f (goal >= 0.99: %s); fastest repetitions %.3f\n",
              traced, verdict(traced >= 0.99),
              ratio("TracedClient@best_rate", "GraphQLClient@best_rate"));
  std::printf("EveryLinkClient / GraphQLClient = %.3f; fastest repetitions %.3f\n",
              ratio("EveryLinkClient", "GraphQLClient"),
              ratio("EveryLinkClient@best_rate", "GraphQLClient@best_rate"));
  // A rate's ratio is inverse to the time's: the filter's time per exchange, in exchanges.
  std::printf("LogFilterAlone time / GraphQLClient time = %.3f; fastest repetitions %.3f\n",
              ratio("GraphQLClient", "LogFilterAlone"),
              ratio("GraphQLClient@best_rate", "LogFilterAlone@best_rate"));
  for (int n : kThreadCounts) {
    const std::string suffix = threadsSuffix(n);
    const double r = ratio("SharedClient" + suffix, "BareEasy" + suffix);
    std::printf(
        "threads %2d: SharedClient %.0f/s, BareEasy %.0f/s, ratio %.2f (goal >= 0.9: %s); "
        "SharedTransport / BareEasy = %.2f\n",
        n, rate("SharedClient" + suffix), rate("BareEasy" + suffix), r, verdict(r >= 0.9),
        ratio("SharedTransport" + suffix, "BareEasy" + suffix));
  }
  // The verdicts take the medians; the fastest repetitions show the figures with the least
  // of the machine's other load in them.
  std::printf("fastest repetitions: GraphQLClient / BareCurl = %.2f; SharedClient / BareEasy =",
              ratio("GraphQLClient@best_rate", "BareCurl@best_rate"));
  for (int n : kThreadCounts) {
    const std::string suffix = threadsSuffix(n);
    std::printf(" %.2f",
                ratio("SharedClient" + suffix + "@best_rate", "BareEasy" + suffix + "@best_rate"));
  }
  std::printf(" for 1, 2, 4, 8, 16 threads\n");
  const double vsMulti = ratio("BareMulti100", "Batch100");  // time of the batch / time of bare
  const double vsSequential = ratio("Batch100", "Sequential100");
  std::printf("Batch100 time / BareMulti100 time = %.2f (goal <= 1.2: %s)\n", vsMulti,
              verdict(vsMulti > 0 && vsMulti <= 1.2));
  std::printf("Batch100 / Sequential100 speed-up = %.1fx (goal >= 30: %s)\n", vsSequential,
              verdict(vsSequential >= 30));
  std::printf("HeaderTable cost per field, 24000 fields / 1000 fields = %.2f\n",
              ratio("HeaderTable/1000", "HeaderTable/24000"));
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    // One exchange through the client shows the bytes it sends.
    gql::Client probe = gql::NewClient(loginServer().url());
    int line = 0;
    probe.Log = [&](std::string_view text) {
      if (++line == 2) loginBody().assign(text);
    };
    nimbrel::UserLoginMutation m;
    (void)probe.Mutate(nimbrel::Context::Background(), m, loginVariables());
    if (!loginOnce(loginClient())) {
      std::fprintf(stderr, "the login exchange fails against the loopback server\n");
      return 1;
    }
  }
  slowServer();
  registerAll();
  FigureReporter reporter("items_per_second", summary);
  return runInTurns(argc, argv, 9, reporter, {"--benchmark_filter=-^Cold/"});
}
