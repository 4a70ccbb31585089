// The heap an operation on a driver holds while in flight: 10,000 started at once against
// a server that answers each after 20 ms, over HTTP/1.1 (at most 16 connections to the host,
// the rest waiting for one) and over HTTP/2 with TLS (16 connections of up to 100 streams).
// Every allocation of the process is counted (malloc itself is wrapped, so libcurl's,
// nghttp2's and OpenSSL's count too); the figure is the peak above what was held before,
// for each operation, the answers that came meanwhile included. Beside them, a bare libcurl
// multi loop over HTTP/2 shows what is libcurl's, nghttp2's and OpenSSL's.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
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
using bench_async::appendBody;
using bench_async::drainMulti;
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

// What libcurl, nghttp2 and OpenSSL hold for the same 10,000 over HTTP/2 on one connection,
// opened first, in a bare multi loop: with libcurl's own buffer sizes, or with the ones the
// driver's easy handles ask for (a 2 KiB receive buffer, the least upload buffer).
void BareMultiH2(benchmark::State& state, bool smallBuffers) {
  using Easy = std::unique_ptr<CURL, void (*)(CURL*)>;
  const std::string url = h2().server.Url("/graphql");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, 1L << 30);
  std::vector<std::string> answers(kInFlight);
  std::vector<Easy> easies;
  auto run = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) curl_multi_add_handle(multi.get(), easies[i].get());
    drainMulti(state, multi.get());
  };
  double perOperation = 0;
  for ([[maybe_unused]] auto _ : state) {
    const std::ptrdiff_t before = heapNow.load();
    heapPeak.store(before);
    easies.clear();
    for (std::string& answer : answers) {
      answer.clear();
      Easy easy(curl_easy_init(), curl_easy_cleanup);
      CURL* h = easy.get();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bench_async::kBody);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
      curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(h, CURLOPT_CAINFO, h2().ca.certFile().c_str());
      if (smallBuffers) {
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 2048L);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
      }
      easies.push_back(std::move(easy));
    }
    run(1);  // the connection, opened first
    run(easies.size());
    perOperation = static_cast<double>(heapPeak.load() - before) / kInFlight;
    easies.clear();
  }
  state.counters["bytes_per_op"] = perOperation;
}

void summary(const FigureReporter::Figures& figures) {
  for (const char* m : {"Memory/H2/BareMulti", "Memory/H2/BareMultiSmallBuffers"}) {
    const auto f = figures.find(m);
    std::printf("%s: %.0f bytes per operation in flight\n", m, f == figures.end() ? 0 : f->second);
  }
  for (const char* m : {"Memory/H1", "Memory/H2"}) {
    const auto f = figures.find(m);
    const double bytes = f == figures.end() ? 0 : f->second;
    std::printf("%s: %.0f bytes per operation in flight (goal <= 16384: %s)\n", m, bytes,
                bytes > 0 && bytes <= 16384 ? "met" : "missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!HeapCounted()) return 0;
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
  for (bool small : {false, true}) {
    benchmark::RegisterBenchmark(small ? "Memory/H2/BareMultiSmallBuffers" : "Memory/H2/BareMulti",
                                 [small](benchmark::State& s) { BareMultiH2(s, small); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
  }
  FigureReporter reporter("bytes_per_op", summary);
  return runBenchmarks(argc, argv, reporter);
}
