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
