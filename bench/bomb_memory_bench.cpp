// The heap a decompression bomb takes through the transport at a body limit of 64 MiB: a
// gigabyte of zeros coded as gzip or deflate (zlib), with a Content-Length and chunked,
// served from loopback. The figure is the peak of every allocation of the process above
// what was held before the exchange (bench/counting_malloc.h), as a multiple of the limit;
// beside it a plain body of exactly the limit, the least an answer at the limit takes.
// Goal: a bomb's peak below the limit + 16 MiB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "bench/counting_malloc.h"
#include "bench/figure_reporter.h"
#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/compress.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_http.h"

namespace {

namespace ctxhttp = nimbrel::ctxhttp;
using nimbrel::testing::ChunkedReply;
using nimbrel::testing::Coding;
using nimbrel::testing::CompressedZeros;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RawReply;

constexpr std::size_t kLimit = std::size_t{64} << 20;
constexpr std::size_t kBomb = std::size_t{1} << 30;  // decoded
constexpr std::size_t kSlack = std::size_t{16} << 20;

struct Case {
  const char* name;
  Coding coding;
  bool bomb;
  bool announced;
};

constexpr Case kCases[] = {
    {"Peak/PlainAtTheLimit", Coding::Gzip, false, true},
    {"Peak/GzipBombAnnounced", Coding::Gzip, true, true},
    {"Peak/GzipBombChunked", Coding::Gzip, true, false},
    {"Peak/DeflateBombAnnounced", Coding::Zlib, true, true},
    {"Peak/DeflateBombChunked", Coding::Zlib, true, false},
};

std::string replyFor(const Case& c) {
  if (!c.bomb) return RawReply("HTTP/1.1 200 OK", std::string(kLimit, '\0'));
  const std::string body = CompressedZeros(kBomb, c.coding);
  const std::string coding =
      std::string("Content-Encoding: ") + (c.coding == Coding::Gzip ? "gzip" : "deflate") + "\r\n";
  return c.announced ? RawReply("HTTP/1.1 200 OK", body, coding)
                     : ChunkedReply("HTTP/1.1 200 OK", body, coding);
}

void PeakOfOne(benchmark::State& state, const Case& c) {
  const RawLoopbackServer server(replyFor(c));
  const ctxhttp::HttpClient client(ctxhttp::NewTransport({.maxResponseBytes = kLimit}));
  double peak = 0;
  for ([[maybe_unused]] auto _ : state) {
    const std::ptrdiff_t before = heapNow.load();
    heapPeak.store(before);
    {
      auto [resp, err] =
          ctxhttp::Post(nimbrel::Context::Background(), &client, server.Url(), "text/plain", "q");
      const bool stopped = err.code() == CURLE_FILESIZE_EXCEEDED;
      if (c.bomb != stopped || (!c.bomb && resp.body.size() != kLimit)) {
        state.SkipWithError(("not stopped at the limit: " + err.message()).c_str());
        return;
      }
    }
    peak = std::max(peak, static_cast<double>(heapPeak.load() - before));
  }
  state.counters["peak_per_limit"] = peak / static_cast<double>(kLimit);
}

void summary(const FigureReporter::Figures& figures) {
  const double goal = static_cast<double>(kLimit + kSlack) / static_cast<double>(kLimit);
  for (const Case& c : kCases) {
    const auto f = figures.find(c.name);
    if (f == figures.end()) continue;
    std::printf("%s: peak %.3f x the limit", c.name, f->second);
    if (c.bomb) std::printf(" (goal < %.3f: %s)", goal, f->second < goal ? "met" : "missed");
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!HeapCounted()) return 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { PeakOfOne(s, c); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
  }
  FigureReporter reporter("peak_per_limit", summary);
  return runBenchmarks(argc, argv, reporter);
}
