// The heap an operation on a driver holds while in flight: 10,000 started at once against
// a server that answers each after 20 ms, over HTTP/1.1 (at most 16 connections to the host,
// the rest waiting for one) and over HTTP/2 with TLS (16 connections of up to 100 streams).
// Every allocation of the process is counted (malloc itself is wrapped, so libcurl's,
// nghttp2's and OpenSSL's count too); the figure is the peak above what was held before,
// for each operation, the answers that came meanwhile included.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/async_servers.h"
#include "bench/counting_malloc.h"
#include "bench/figure_reporter.h"
#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"

namespace {

namespace gql = nimbrel::graphql;
namespace ctxhttp = nimbrel::ctxhttp;
using bench_async::Echo;
using bench_async::h2;
using bench_async::slowH1;
using bench_async::urlOf;

constexpr int kInFlight = 10000;

void MemoryInFlight(benchmark::State& state, bool http2) {
  const std::string url = http2
                              ? h2().server.Url("/graphql")
                              : "http://127.0.0.1:" + std::to_string(slowH1().port()) + "/graphql";
  const gql::Client client =
      gql::NewClient(url, std::make_shared<const ctxhttp::HttpClient>(
                              ctxhttp::NewTransport({.caFile = http2 ? h2().ca.certFile() : ""})));
  double perOperation = 0;
  for ([[maybe_unused]] auto _ : state) {
    std::vector<Echo> records(kInFlight);
    ctxhttp::Driver driver;
    const gql::Async async(client, driver);
    std::atomic<int> left{kInFlight};
    std::atomic<int> failed{0};
    const std::ptrdiff_t before = heapNow.load();
    heapPeak.store(before);
    for (Echo& r : records) {
      async.Query(nimbrel::Context::Background(), r, [&](nimbrel::Error err) {
        if (err) ++failed;
        --left;
      });
    }
    while (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (failed > 0) state.SkipWithError("an operation failed");
    perOperation = static_cast<double>(heapPeak.load() - before) / kInFlight;
  }
  state.counters["bytes_per_op"] = perOperation;
}

void summary(const FigureReporter::Figures& figures) {
  for (const char* m : {"Memory/H1", "Memory/H2"}) {
    const auto f = figures.find(m);
    const double bytes = f == figures.end() ? 0 : f->second;
    std::printf("%s: %.0f bytes per operation in flight (goal <= 16384: %s)\n", m, bytes,
                bytes > 0 && bytes <= 16384 ? "met" : "missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!NIMBREL_COUNT_MALLOC) {
    std::printf("the heap is not counted under a sanitizer\n");
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  slowH1();
  h2();
  for (bool http2 : {false, true}) {
    benchmark::RegisterBenchmark(http2 ? "Memory/H2" : "Memory/H1",
                                 [http2](benchmark::State& s) { MemoryInFlight(s, http2); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
  }
  FigureReporter reporter("bytes_per_op", summary);
  return runBenchmarks(argc, argv, reporter);
}
