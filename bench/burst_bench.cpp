// Bursts of 1,000 exchanges over HTTP/2 with TLS against the tests' node server, which
// answers each after 20 ms, beside a bare libcurl multi loop posting the same bytes:
// - warm: RunAll over the connection an earlier burst left open, against a multi loop that
//   keeps its connection the same way;
// - cold: a new driver with no connection bound (and a new transport) for each burst,
//   destroyed after it, against a new multi handle for each burst.
// Each row counts the connections the server saw opened during its bursts. The server ends
// a connection after 2,000 streams or so (a GOAWAY), and a new one follows.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/async_servers.h"
#include "bench/figure_reporter.h"
#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/version.h"

namespace {

namespace gql = nimbrel::graphql;
namespace ctxhttp = nimbrel::ctxhttp;
using bench_async::appendBody;
using bench_async::drainMulti;
using bench_async::Echo;
using bench_async::h2;
using bench_async::kBody;
using bench_async::queryAll;

constexpr int kBurst = 1000;

// Connections opened per burst, by benchmark name.
std::map<std::string, double> connectionsPerBurst;

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;
using Multi = std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)>;

// The sessions the server has seen, asked on a connection of its own (counted too).
long sessions() {
  std::string body;
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  const std::string url = h2().server.Url("/stats");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, h2().ca.certFile().c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_perform(easy.get());
  const auto at = body.find("\"sessions\":");
  return at == std::string::npos ? -1 : std::stol(body.substr(at + 11));
}

// Runs `burst` for each iteration, and records the connections the bursts opened.
template <typename Burst>
void counted(benchmark::State& state, const std::string& name, Burst burst) {
  long opened = 0;
  for ([[maybe_unused]] auto _ : state) {
    state.PauseTiming();
    const long before = sessions();
    state.ResumeTiming();
    burst();
    state.PauseTiming();
    opened += sessions() - before - 1;  // less the one that asked
    state.ResumeTiming();
  }
  connectionsPerBurst[name] = static_cast<double>(opened) / static_cast<double>(state.iterations());
  state.counters["connections"] = connectionsPerBurst[name];
  state.SetItemsProcessed(state.iterations() * kBurst);
}

// --- bare libcurl ---

struct BareBurst {
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers{nullptr, curl_slist_free_all};
  std::vector<std::string> answers = std::vector<std::string>(kBurst);
  std::vector<Easy> easies;
  std::string url = h2().server.Url("/graphql");

  BareBurst() {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
    for (std::string& answer : answers) {
      Easy easy(curl_easy_init(), curl_easy_cleanup);
      CURL* h = easy.get();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_USERAGENT, "nimbrel/" NIMBREL_VERSION);
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, kBody);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
      curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(h, CURLOPT_CAINFO, h2().ca.certFile().c_str());
      easies.push_back(std::move(easy));
    }
  }

  // Runs the first `count` transfers.
  void Run(benchmark::State& state, CURLM* multi, std::size_t count = kBurst) {
    for (std::size_t i = 0; i < count; ++i) {
      answers[i].clear();
      curl_multi_add_handle(multi, easies[i].get());
    }
    drainMulti(state, multi);
  }
};

Multi newMulti() {
  Multi multi(curl_multi_init(), curl_multi_cleanup);
  // A burst of 1,000 keeps its connections when its transfers end one by one.
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(kBurst));
  return multi;
}

void WarmBareMulti(benchmark::State& state) {
  BareBurst burst;
  Multi multi = newMulti();
  // Opens the connection as the client's first exchange does: a burst at once would open
  // hundreds (libcurl assumes 100 streams on a connection until the server's settings come).
  burst.Run(state, multi.get(), 1);
  counted(state, "Warm/BareMulti", [&] { burst.Run(state, multi.get()); });
}

void ColdBareMulti(benchmark::State& state) {
  BareBurst burst;
  counted(state, "Cold/BareMulti", [&] {
    Multi multi = newMulti();
    burst.Run(state, multi.get());
  });
}

// --- the client ---

std::shared_ptr<const ctxhttp::HttpClient> httpClient() {
  return std::make_shared<const ctxhttp::HttpClient>(
      ctxhttp::NewTransport({.caFile = h2().ca.certFile()}));
}

void WarmRunAll(benchmark::State& state) {
  const gql::Client client = gql::NewClient(h2().server.Url("/graphql"), httpClient());
  std::vector<Echo> records(kBurst);
  auto run = [&] {
    std::vector<gql::Operation> ops;
    ops.reserve(kBurst);
    for (Echo& r : records) ops.push_back(gql::Operation::Query(nimbrel::Context::Background(), r));
    gql::RunAll(client, ops);
    for (const gql::Operation& op : ops) {
      if (op.error) state.SkipWithError(op.error.message().c_str());
    }
  };
  run();  // opens the connection
  counted(state, "Warm/RunAll", run);
}

void ColdDriver(benchmark::State& state) {
  std::vector<Echo> records(kBurst);
  counted(state, "Cold/Driver", [&] {
    const gql::Client client = gql::NewClient(h2().server.Url("/graphql"), httpClient());
    ctxhttp::Driver driver({.maxConnectionsPerHost = 0});
    const gql::Async async(client, driver);
    queryAll(state, async, records);
  });  // the driver's destruction counts
}

void summary(const FigureReporter::Figures& figures) {
  for (const char* p : {"Warm/", "Cold/"}) {
    const std::string s = p;
    const std::string ours = s + (s == "Warm/" ? "RunAll" : "Driver");
    // Rates: the ratio of times is the inverse.
    const double times = ratioOf(figures, s + "BareMulti", ours);
    const double extra = connectionsPerBurst[ours] - connectionsPerBurst[s + "BareMulti"];
    std::printf(
        "%s: time / BareMulti's = %.3f (goal <= 1.05: %s); connections per burst %.1f against "
        "%.1f (goal: no more: %s)\n",
        ours.c_str(), times, times > 0 && times <= 1.05 ? "met" : "missed",
        connectionsPerBurst[ours], connectionsPerBurst[s + "BareMulti"],
        extra <= 0 ? "met" : "missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  h2();
  auto one = [](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5)
        ->ComputeStatistics("best_rate", bestRate);
  };
  one("Warm/BareMulti", WarmBareMulti);
  one("Warm/RunAll", WarmRunAll);
  one("Cold/BareMulti", ColdBareMulti);
  one("Cold/Driver", ColdDriver);
  FigureReporter reporter("items_per_second", summary);
  return runInTurns(argc, argv, 3, reporter);
}
