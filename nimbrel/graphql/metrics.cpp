#include "nimbrel/graphql/metrics.h"

#include <algorithm>

namespace nimbrel::graphql {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void Metrics::Before(Attempt& attempt) {
  active_.fetch_add(1, kRelaxed);
  if (attempt.number > 1) retries_.fetch_add(1, kRelaxed);
}

Verdict Metrics::After(const Attempt& /*attempt*/, const Outcome& outcome) {
  active_.fetch_sub(1, kRelaxed);
  const ctxhttp::Timings timings = outcome.timings ? *outcome.timings : ctxhttp::Timings{};
  const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, timings.total.count()));
  const double seconds = static_cast<double>(micros) / 1e6;
  const auto& bounds = MetricsSnapshot::kDurationBounds;
  const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin();
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, kRelaxed);
  durationMicros_.fetch_add(micros, kRelaxed);
  if (outcome.error) failures_.fetch_add(1, kRelaxed);
  requestBytes_.fetch_add(static_cast<std::uint64_t>(timings.bytesSent), kRelaxed);
  responseBytes_.fetch_add(static_cast<std::uint64_t>(timings.bytesReceived), kRelaxed);
  return {};
}

MetricsSnapshot Metrics::Snapshot() const {
  MetricsSnapshot s;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    s.durationCounts[i] = counts_[i].load(kRelaxed);
    s.requests += s.durationCounts[i];
  }
  s.durationSum = static_cast<double>(durationMicros_.load(kRelaxed)) / 1e6;
  s.failures = failures_.load(kRelaxed);
  s.requestBytes = requestBytes_.load(kRelaxed);
  s.responseBytes = responseBytes_.load(kRelaxed);
  s.activeRequests = active_.load(kRelaxed);
  s.retries = retries_.load(kRelaxed);
  return s;
}

std::shared_ptr<Metrics> NewMetrics() { return std::make_shared<Metrics>(); }

}  // namespace nimbrel::graphql
