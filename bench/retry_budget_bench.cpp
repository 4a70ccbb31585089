// Retries through an outage: a loopback server answers 503 for a fixed time, then 200,
// while threads call it through one client with the default retry link, with and without
// a shared budget. Counters: the calls begun during the outage, and the server's requests
// per call.
//   retry_budget_bench --benchmark_filter=outage_s:2/   a 2 s outage (the default rows)
//   retry_budget_bench --benchmark_filter=outage_s:60/  the 60 s outage
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/http_server.h"

#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/retry.h"

namespace {

namespace graphql = nimbrel::graphql;
using Clock = std::chrono::steady_clock;

struct ViewerQuery {
  struct Viewer {
    graphql::String Login;
    NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login))
  } Viewer;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(Viewer))
};

constexpr int kThreads = 8;

// Args: the outage in seconds; 1 with a budget, 0 without.
void BM_Outage(benchmark::State& state) {
  const auto outage = std::chrono::seconds(state.range(0));
  const bool budgeted = state.range(1) != 0;
  std::atomic<long> requests{0};
  std::atomic<Clock::rep> up{0};  // when the server comes back, since the clock's epoch
  const auto down = [&up] { return Clock::now().time_since_epoch().count() < up.load(); };
  nimbrel::testing::HttpServer server(
      [&](const nimbrel::testing::RecordedRequest&, nimbrel::testing::ServerResponse& res) {
        ++requests;
        if (down()) {
          res.status = 503;
          return;
        }
        res.set_content(R"({"data":{"viewer":{"login":"ann"}}})", "application/json");
      });
  graphql::Client client =
      graphql::NewClient("http://127.0.0.1:" + std::to_string(server.port()) + "/graphql");
  graphql::RetryOptions options;
  if (budgeted) options.budget = std::make_shared<graphql::RetryBudget>();
  client.Links = {graphql::NewRetry(options)};
  long calls = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop's form
    requests = 0;
    up = (Clock::now() + outage).time_since_epoch().count();
    std::atomic<long> begun{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (down()) {
          ViewerQuery q;
          ++begun;
          (void)client.Query(nimbrel::Context::Background(), q);
        }
      });
    }
    for (auto& t : threads) t.join();
    calls = begun;
  }
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["attempts_per_call"] =
      calls == 0 ? 0 : static_cast<double>(requests) / static_cast<double>(calls);
}
BENCHMARK(BM_Outage)
    ->ArgNames({"outage_s", "budget"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({60, 0})
    ->Args({60, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The 60 s rows only when a filter asks for them.
  std::vector<char*> args(argv, argv + argc);
  std::string fallback = "--benchmark_filter=outage_s:2/";
  bool filtered = false;
  for (char* arg : args) filtered |= std::string(arg).rfind("--benchmark_filter", 0) == 0;
  if (!filtered) args.push_back(fallback.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
