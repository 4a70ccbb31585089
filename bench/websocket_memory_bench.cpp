// The heap each live subscription holds on one WebSocket socket: 1,000 and 10,000
// subscriptions to one in-process peer, each live once its first event has come. Every
// allocation of the process is counted (malloc itself is wrapped); the figure is what the
// subscriptions and their socket hold above what was held before, per subscription, less
// the record each fills (the goal: at most 2 KiB each).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/counting_malloc.h"
#include "bench/figure_reporter.h"
#include "bench/quote.h"
#include "bench/ws_peer.h"
#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/subscription.h"

namespace {

namespace gql = nimbrel::graphql;
using nimbrel::bench::Quote;

constexpr double kGoalBytes = 2048;

// One event for each subscription, and no end.
nimbrel::bench::WsPeer& ThePeer() {
  static nimbrel::bench::WsPeer peer(1, false);
  return peer;
}

// What the record of one subscription takes, as Subscribe allocates it.
double RecordBytes() {
  const std::ptrdiff_t before = heapNow.load();
  auto record = std::make_shared<Quote>();
  return static_cast<double>(heapNow.load() - before);
}

void PerSubscription(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  const gql::Client client =
      gql::NewClient("ws://127.0.0.1:" + std::to_string(ThePeer().port()) + "/graphql", nullptr,
                     gql::ErrorShape::Standard);
  const double record = RecordBytes();
  double held = 0;
  for ([[maybe_unused]] auto _ : state) {
    std::vector<gql::Subscription> subs;
    subs.reserve(static_cast<std::size_t>(n));
    std::atomic<int> events{0};
    {
      // A driver of its own, whose end frees all that the socket held before the next
      // iteration counts.
      nimbrel::ctxhttp::Driver driver;
      const std::ptrdiff_t before = heapNow.load();
      for (int i = 0; i < n; ++i) {
        subs.push_back(gql::Subscribe<Quote>(
            client, driver, nimbrel::Context::Background(),
            [&](Quote& /*record*/, const nimbrel::Error& err) { events += err ? 0 : 1; },
            {.variables = {{"symbol", gql::String("NMBL")}}}));
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (events.load() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (events.load() != n) state.SkipWithError("not every subscription got its event");
      held = static_cast<double>(heapNow.load() - before);
      for (gql::Subscription& sub : subs) sub.Cancel();
      for (gql::Subscription& sub : subs) benchmark::DoNotOptimize(sub.Wait());
    }
  }
  state.counters["bytes_per_subscription"] = held / n;
  state.counters["beside_record"] = held / n - record;
}

void summary(const FigureReporter::Figures& figures) {
  for (const auto& [name, beside] : figures) {
    std::printf("%s: %.0f bytes per live subscription beside its record (goal <= %.0f: %s)\n",
                name.c_str(), beside, kGoalBytes, beside <= kGoalBytes ? "met" : "missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!HeapCounted()) return 0;
  for (const int n : {1000, 10000}) {
    benchmark::RegisterBenchmark(("Live" + std::to_string(n)).c_str(), PerSubscription)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  FigureReporter reporter("beside_record", summary);
  return runBenchmarks(argc, argv, reporter);
}
