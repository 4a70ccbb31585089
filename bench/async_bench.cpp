// Operations on a driver against their baselines, in one process:
// - 10,000 exchanges in flight at once against a server that answers each after 20 ms,
//   over HTTP/1.1 (at most 256 connections to the host) and over HTTP/2 with TLS (streams
//   multiplexed): the driver's rate against a bare libcurl multi loop posting the same
//   bytes, and against RunAll with the 10,000 as one batch;
// - one operation at a time against a server that answers at once: the time of an
//   operation on a driver against a blocking Query, on the driver's own thread (waited for
//   with a future) and on the caller's loop (an Asio io_context run until it completes);
// The memory an operation in flight holds is bench/async_memory_bench.cpp's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/async_servers.h"
#include "bench/figure_reporter.h"
#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/asio_driver.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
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
using bench_async::quickH1;
using bench_async::slowH1;
using bench_async::urlOf;

// The three in-flight benchmarks start this many operations per run and credit the same number of
// items to each iteration, so their rates compare directly.
constexpr int kInFlight = 10000;
// The bound on connections to the host: enough to answer 10,000 in a second over HTTP/1.1;
// over HTTP/2 each carries up to 100 streams.
constexpr long kConnections = 256;

// Where the in-flight benchmarks send, and the transport the client uses to get there.
struct Target {
  std::string url;
  std::string caFile;
};
Target target(bool http2) {
  // The server's certificate comes from the test CA, so the client needs that CA's file to verify
  // it.
  if (http2) return {h2().server.Url("/graphql"), h2().ca.certFile()};
  // With an answer every 20 ms on each of 256 connections, 10,000 exchanges take at least 40
  // rounds, about 0.8 s, whichever client sends them.
  return {urlOf(slowH1()), ""};
}

std::shared_ptr<const ctxhttp::HttpClient> httpClient(const Target& t) {
  return std::make_shared<const ctxhttp::HttpClient>(
      ctxhttp::NewTransport({.caFile = t.caFile, .maxConnectionsPerHost = kConnections}));
}

// --- bare libcurl ---

using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;

void BareMulti(benchmark::State& state, bool http2) {
  const Target t = target(http2);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  std::vector<std::string> answers(kInFlight);
  std::vector<Easy> easies;
  easies.reserve(answers.size());
  for (std::string& answer : answers) {
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "nimbrel/" NIMBREL_VERSION);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, http2 ? 1L : 0L);
    if (!t.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.caFile.c_str());
    easies.push_back(std::move(easy));
  }
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kConnections);
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kConnections);
  auto run = [&] {
    for (std::size_t i = 0; i < easies.size(); ++i) {
      answers[i].clear();
      curl_multi_add_handle(multi.get(), easies[i].get());
    }
    drainMulti(state, multi.get());
  };
  run();  // opens the connections, as for the others
  for ([[maybe_unused]] auto _ : state) run();
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

// --- the client ---

void OnDriver(benchmark::State& state, bool http2) {
  const Target t = target(http2);
  const gql::Client client = gql::NewClient(t.url, httpClient(t));
  ctxhttp::Driver driver({.maxConnectionsPerHost = kConnections});
  const gql::Async async(client, driver);
  std::vector<Echo> records(kInFlight);
  auto run = [&] { queryAll(state, async, records); };
  run();
  for ([[maybe_unused]] auto _ : state) run();
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

void Batch(benchmark::State& state, bool http2) {
  const Target t = target(http2);
  const gql::Client client = gql::NewClient(t.url, httpClient(t));
  std::vector<Echo> records(kInFlight);
  // The list of operations is built anew in each run, so its cost is part of the batch's time.
  auto run = [&] {
    std::vector<gql::Operation> ops;
    ops.reserve(kInFlight);
    for (Echo& r : records) ops.push_back(gql::Operation::Query(nimbrel::Context::Background(), r));
    gql::RunAll(client, ops);
    // A failure is reported in the operation's own error field, so each one is checked.
    for (const gql::Operation& op : ops) {
      if (op.error) state.SkipWithError(op.error.message().c_str());
    }
  };
  run();
  for ([[maybe_unused]] auto _ : state) run();
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

// --- one at a time ---

void BlockingQuery(benchmark::State& state, bool slow) {
  const gql::Client client = gql::NewClient(urlOf(slow ? slowH1() : quickH1()));
  // No untimed run comes first here, unlike the in-flight benchmarks, so the first exchange's
  // set-up counts too.
  for ([[maybe_unused]] auto _ : state) {
    Echo r;
    if (nimbrel::Error err = client.Query(nimbrel::Context::Background(), r)) {
      state.SkipWithError(err.message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Uses the same server and client set-up as BlockingQuery, so the difference in time is that of
// going through the driver and the future.
void AsyncQuery(benchmark::State& state, bool slow) {
  const gql::Client client = gql::NewClient(urlOf(slow ? slowH1() : quickH1()));
  ctxhttp::Driver driver;
  const gql::Async async(client, driver);
  for ([[maybe_unused]] auto _ : state) {
    Echo r;
    // Waiting here keeps one operation in flight at a time, and keeps r alive until its operation
    // has finished.
    if (nimbrel::Error err = async.Query(nimbrel::Context::Background(), r, gql::useFuture).get()) {
      state.SkipWithError(err.message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void LoopQuery(benchmark::State& state, bool slow) {
  const gql::Client client = gql::NewClient(urlOf(slow ? slowH1() : quickH1()));
  asio::io_context io;
  ctxhttp::AsioDriver driver(io);
  const gql::Async async(client, driver.driver());
  for ([[maybe_unused]] auto _ : state) {
    Echo r;
    nimbrel::Error result;
    async.Query(nimbrel::Context::Background(), r, [&](nimbrel::Error err) { result = err; });
    io.restart();
    io.run();
    if (result) state.SkipWithError(result.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void registerAll() {
  auto one = [](const std::string& name, auto fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ComputeStatistics("best_rate", bestRate);
  };
  for (bool http2 : {false, true}) {
    const std::string p = http2 ? "InFlight/H2/" : "InFlight/H1/";
    one(p + "BareMulti", [http2](benchmark::State& s) { BareMulti(s, http2); })->Iterations(2);
    one(p + "Driver", [http2](benchmark::State& s) { OnDriver(s, http2); })->Iterations(2);
    one(p + "RunAll", [http2](benchmark::State& s) { Batch(s, http2); })->Iterations(2);
  }
  for (bool slow : {false, true}) {
    const std::string p = slow ? "Latency20ms/" : "Latency/";
    one(p + "BlockingQuery", [slow](benchmark::State& s) { BlockingQuery(s, slow); })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
    one(p + "AsyncQuery", [slow](benchmark::State& s) { AsyncQuery(s, slow); })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
    one(p + "LoopQuery", [slow](benchmark::State& s) { LoopQuery(s, slow); })
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.3);
  }
}

void summary(const FigureReporter::Figures& figures) {
  const auto figure = [&](const std::string& name) { return figureOf(figures, name); };
  const auto ratio = [&](const std::string& a, const std::string& b) {
    return ratioOf(figures, a, b);
  };
  const auto verdict = [](bool met) { return met ? "met" : "missed"; };
  for (const char* p : {"InFlight/H1/", "InFlight/H2/"}) {
    const std::string s = p;
    const double vsBare = ratio(s + "Driver", s + "BareMulti");
    std::printf(
        "%sDriver / BareMulti = %.2f (goal >= 0.9: %s); Driver / RunAll = %.2f; "
        "%.0f exchanges/s\n",
        p, vsBare, verdict(vsBare >= 0.9), ratio(s + "Driver", s + "RunAll"), figure(s + "Driver"));
  }
  // Rates: the time of an operation is the inverse.
  for (const char* p : {"Latency/", "Latency20ms/"}) {
    const std::string s = p;
    const double blocking = figure(s + "BlockingQuery");
    for (const char* row : {"AsyncQuery", "LoopQuery"}) {
      const double driven = figure(s + row);
      const double added = ratio(s + "BlockingQuery", s + row) - 1;
      std::printf("%s %s adds %+.1f%% (%+.1f us) to a BlockingQuery's time (goal <= 5%%: %s)\n", p,
                  row, added * 100,
                  blocking > 0 && driven > 0 ? 1e6 / driven - 1e6 / blocking : 0.0,
                  verdict(added <= 0.05));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the servers and drivers start threads, as libcurl's global set-up should.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The first call of each function starts its server, so doing it here keeps the start-up out of
  // the measured runs.
  slowH1();
  quickH1();
  h2();
  registerAll();
  FigureReporter reporter("items_per_second,bytes_per_op", summary);
  return runInTurns(argc, argv, 3, reporter);
}
