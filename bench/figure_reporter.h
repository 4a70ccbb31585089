// A console reporter that also keeps one figure per benchmark, to print ratios at the end:
// a counter (such as "bytes_per_second"; of several named with commas, the first that the
// run has), or the adjusted real time when no counter is named. With repetitions, an
// aggregate of a benchmark's runs counts: the median unless another is named; the other
// aggregates are kept too, as "NAME@AGGREGATE".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The "best_rate" statistic (ComputeStatistics("best_rate", bestRate)): the fastest
// repetition's rate, the truest figure of a loop on a busy machine, which only slows loops
// down. Beside a time the same statistic shows the slowest repetition's time.
inline double bestRate(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

class FigureReporter : public benchmark::ConsoleReporter {
 public:
  using Figures = std::map<std::string, double>;  // by benchmark function name

  FigureReporter(std::string counter, std::function<void(const Figures&)> summary,
                 std::string aggregate = "median")
      : ConsoleReporter(OO_None),
        counter_(std::move(counter)),
        summary_(std::move(summary)),
        aggregate_(std::move(aggregate)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      double value = run.GetAdjustedRealTime();
      if (!counter_.empty()) {
        const auto c = firstCounter(run);
        if (c == run.counters.end()) continue;
        value = c->second.value;
      }
      std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != aggregate_) {
        name += '@';
        name += run.aggregate_name;
      }
      figures_[name] = value;  // an aggregate comes after its runs
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    summary_(figures_);
  }

 private:
  benchmark::UserCounters::const_iterator firstCounter(const Run& run) const {
    std::string_view names = counter_;
    while (!names.empty()) {
      const std::size_t comma = names.find(',');
      const auto c = run.counters.find(std::string(names.substr(0, comma)));
      if (c != run.counters.end()) return c;
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    }
    return run.counters.end();
  }

  std::string counter_;
  std::function<void(const Figures&)> summary_;
  std::string aggregate_;
  Figures figures_;
};

// The figure of `name`, or 0 when the run has none.
inline double figureOf(const FigureReporter::Figures& figures, const std::string& name) {
  const auto f = figures.find(name);
  return f == figures.end() ? 0.0 : f->second;
}

// The figure of `a` over that of `b`, or 0 when `b` has none.
inline double ratioOf(const FigureReporter::Figures& figures, const std::string& a,
                      const std::string& b) {
  const double below = figureOf(figures, b);
  return below > 0 ? figureOf(figures, a) / below : 0.0;
}

// Runs the registered benchmarks with the command line's flags through `reporter`; returns
// main's status.
inline int runBenchmarks(int argc, char** argv, FigureReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// Loopback latency drifts with the machine's load: loops take turns in short repetitions,
// whose aggregates are compared. Runs the registered benchmarks that way, `repetitions`
// times each, through `reporter`, with `extra` flags after those; the command line's flags
// come last and win. Returns main's status.
inline int runInTurns(int argc, char** argv, int repetitions, FigureReporter& reporter,
                      std::vector<std::string> extra = {}) {
  std::vector<std::string> flags{argv[0], "--benchmark_repetitions=" + std::to_string(repetitions),
                                 "--benchmark_enable_random_interleaving=true",
                                 "--benchmark_report_aggregates_only=true"};
  flags.insert(flags.end(), extra.begin(), extra.end());
  flags.insert(flags.end(), argv + 1, argv + argc);
  std::vector<char*> args;
  for (std::string& flag : flags) args.push_back(flag.data());
  return runBenchmarks(static_cast<int>(args.size()), args.data(), reporter);
}
