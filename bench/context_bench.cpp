// Taking the background context, as every exchange does, on 1 and 16 threads at once,
// beside copying one process-wide reference-counted pointer the same way (what the
// background context cost when it was counted: every copy wrote one cache line that all
// threads share).
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/figure_reporter.h"

#include "nimbrel/base/context.h"

namespace {

void Background(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    const nimbrel::Context ctx = nimbrel::Context::Background();
    // The copy is what is timed, as a request keeps its own.
    const nimbrel::Context copy = ctx;  // NOLINT(performance-unnecessary-copy-initialization)
    benchmark::DoNotOptimize(copy.Done());
  }
  state.SetItemsProcessed(state.iterations());
}

void CountedShared(benchmark::State& state) {
  static const auto shared = std::make_shared<int>(0);
  for ([[maybe_unused]] auto _ : state) {
    const std::shared_ptr<int> one = shared;
    const std::shared_ptr<int> copy = one;  // NOLINT(performance-unnecessary-copy-initialization)
    benchmark::DoNotOptimize(*copy);
  }
  state.SetItemsProcessed(state.iterations());
}

void summary(const FigureReporter::Figures& rates) {
  const auto rate = [&](const std::string& name) {
    const auto r = rates.find(name);
    return r == rates.end() ? 0.0 : r->second;
  };
  for (const char* threads : {"1", "16"}) {
    const double b = rate(std::string("Background/") + threads);
    const double c = rate(std::string("CountedShared/") + threads);
    if (b > 0 && c > 0) {
      std::printf("%2s threads: Background rate / CountedShared rate = %.1f\n", threads, b / c);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const int n : {1, 16}) {
    // Appended, not concatenated: g++ 12 warns falsely of an overlapping copy otherwise.
    std::string suffix = "/";
    suffix += std::to_string(n);
    benchmark::RegisterBenchmark(("Background" + suffix).c_str(), Background)
        ->UseRealTime()
        ->Threads(n);
    benchmark::RegisterBenchmark(("CountedShared" + suffix).c_str(), CountedShared)
        ->UseRealTime()
        ->Threads(n);
  }
  FigureReporter reporter("items_per_second", summary);
  return runBenchmarks(argc, argv, reporter);
}
