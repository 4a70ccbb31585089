// The metrics link: counters of a client's exchanges under OpenTelemetry's HTTP client
// instrument names, readable at any time from any thread, for a service that runs for days:
//
//   auto metrics = graphql::NewMetrics();
//   client.Links = {graphql::NewRetry(), metrics};   // last: it counts what is sent
//   graphql::MetricsSnapshot m = metrics->Snapshot();
//   exporter.Record("http.client.request.duration", m.durationCounts, m.durationSum);
//
// Each attempt counts once, as the trace link's event does: the snapshot's sums are those
// of the events' timings. Put it last among the links, so that an attempt a link ends
// before sending is neither active nor counted. Several clients may share one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "nimbrel/base/export.h"
#include "nimbrel/graphql/chain.h"

namespace nimbrel::graphql {

struct MetricsSnapshot {
  // http.client.request.duration: a histogram in seconds with OpenTelemetry's default
  // boundaries; durationCounts[i] counts the attempts of at most kDurationBounds[i] seconds
  // (and more than the bound before), the last those above every bound.
  static constexpr std::array<double, 14> kDurationBounds = {
      0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10};
  std::array<std::uint64_t, kDurationBounds.size() + 1> durationCounts{};
  double durationSum = 0;
  std::uint64_t requests = 0;  // attempts that ended, the histogram's count
  std::uint64_t failures = 0;  // of them, those that ended with an error (error.type)
  // http.client.request.size and http.client.response.size: bytes on the wire each way,
  // headers included, summed over the attempts that got an answer.
  std::uint64_t requestBytes = 0;
  std::uint64_t responseBytes = 0;
  std::int64_t activeRequests = 0;  // http.client.active_requests: sent, not yet ended
  std::uint64_t retries = 0;        // attempts after a call's first (http.request.resend_count)
};

class NIMBREL_EXPORT Metrics final : public Link {
 public:
  void Before(Attempt& attempt) override;
  Verdict After(const Attempt& attempt, const Outcome& outcome) override;
  // The counters now; each is exact, though an attempt that ends meanwhile may show in one
  // and not yet in another.
  MetricsSnapshot Snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, MetricsSnapshot::kDurationBounds.size() + 1> counts_{};
  std::atomic<std::uint64_t> durationMicros_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> requestBytes_{0};
  std::atomic<std::uint64_t> responseBytes_{0};
  std::atomic<std::int64_t> active_{0};
  std::atomic<std::uint64_t> retries_{0};
};

NIMBREL_EXPORT std::shared_ptr<Metrics> NewMetrics();

}  // namespace nimbrel::graphql
