// The metrics link: counters of a client's exchanges under OpenTelemetry's HTTP client
// instrument names, readable at any time from any thread, for a service that runs for days;
// and, for a program with its own metrics pipeline, each measurement handed to a sink as it
// happens:
//
//   auto metrics = graphql::NewMetrics();
//   client.Links = {graphql::NewRetry(), metrics};   // last: it counts what is sent
//   graphql::MetricsSnapshot m = metrics->Snapshot();
//   exporter.Record("http.client.request.duration", m.durationCounts, m.durationSum);
//
//   auto fed = graphql::NewMetrics([&](const graphql::Measurement& m) {
//     std::map<std::string, std::variant<std::string, int>> attributes;
//     m.attributes.forEach([&](std::string_view name, auto value) {
//       attributes.emplace(name, value);
//     });
//     sdk.Record(m.instrument, m.kind, m.value, attributes);   // the caller's own
//   });
//
// Each attempt counts once, as the trace link's event does: the snapshot's sums are those
// of the events' timings and sizes. Put it last among the links, so that an attempt a link
// ends before sending is neither active nor counted. Several clients may share one.
//
// The same object counts what happens beside the exchanges when it is handed over: the
// renewals of a token source (TokenRenewal::metrics, nimbrel/token_source.h) and the
// reconnects of subscriptions (SubscribeOptions::metrics, subscription.h). Nothing is
// global: two Metrics count apart.
//
// The instruments, as Measurement::instrument names them:
//   http.client.request.duration    Histogram      s          each attempt that ended
//   http.client.request.body.size   Histogram      By         each attempt answered
//   http.client.response.body.size  Histogram      By         each attempt answered
//   http.client.active_requests     UpDownCounter  {request}  +1 when sent, -1 when ended
//   nimbrel.client.retries          Counter        {retry}    each attempt after a call's first
//   nimbrel.token.renewals          Counter        {renewal}  each token exchange that
//                                                             replaces a held token
//   nimbrel.subscription.reconnects Counter        {reconnect} each attempt to reconnect a
//                                                             subscription after a drop
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/chain.h"

namespace nimbrel::graphql {

enum class InstrumentKind { Histogram, Counter, UpDownCounter };

// What a measurement is about, by OpenTelemetry's HTTP client and GraphQL attribute names.
// An empty text or a zero number is an attribute not set. The two measurements of one
// active request (+1 and -1) carry the same attributes.
struct MetricAttributes {
  std::string_view method;         // http.request.method: "POST", or "GET" (request_form.h)
  std::string_view serverAddress;  // server.address: the endpoint's host
  int serverPort = 0;              // server.port: the endpoint's, or its scheme's default
  int statusCode = 0;              // http.response.status_code; 0 when no answer came
  // error.type: the status ("503") for an answer of 400 or more, otherwise the name of the
  // failure's kind (ErrorKindName: "Transport", "GraphQL", ...); empty for a success.
  std::string_view errorType;
  std::string_view operationName;  // graphql.operation.name, or the first root field's
  std::string_view operationType;  // graphql.operation.type: query, mutation, subscription

  // Calls f(name, value) for each attribute that is set, in the order above; the value is a
  // std::string_view, or an int for server.port and http.response.status_code.
  template <class F>
  void forEach(F&& f) const {
    if (!method.empty()) f(std::string_view("http.request.method"), method);
    if (!serverAddress.empty()) f(std::string_view("server.address"), serverAddress);
    if (serverPort != 0) f(std::string_view("server.port"), serverPort);
    if (statusCode != 0) f(std::string_view("http.response.status_code"), statusCode);
    if (!errorType.empty()) f(std::string_view("error.type"), errorType);
    if (!operationName.empty()) f(std::string_view("graphql.operation.name"), operationName);
    if (!operationType.empty()) f(std::string_view("graphql.operation.type"), operationType);
  }
};

// One measurement, valid during the call of the sink that receives it.
struct Measurement {
  std::string_view instrument;  // "http.client.request.duration", ... (the table above)
  std::string_view unit;        // "s", "By", "{request}", ...
  InstrumentKind kind;
  double value;  // seconds for the duration, bytes for the sizes, else the change
  const MetricAttributes& attributes;
};

// Receives each measurement on the thread where it happened (an attempt's, a driver's, a
// token exchange's), never under a lock of the library's, from several threads at once.
using MetricSink = std::function<void(const Measurement&)>;

// The counters of one operation, by its name and kind.
struct OperationCounts {
  std::string name;  // the operation's, or its first root field's
  OperationKind kind = OperationKind::Query;
  std::uint64_t requests = 0;  // attempts that ended
  std::uint64_t failures = 0;
  double durationSum = 0;  // seconds
};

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
  // http.client.request.body.size and http.client.response.body.size: body bytes on the wire
  // each way (as sent, compressed or not), summed over the attempts that got an answer.
  std::uint64_t requestBodyBytes = 0;
  std::uint64_t responseBodyBytes = 0;
  std::int64_t activeRequests = 0;  // http.client.active_requests: sent, not yet ended
  std::uint64_t retries = 0;        // attempts after a call's first (http.request.resend_count)
  std::uint64_t tokenRenewals = 0;  // token exchanges that replaced a held token, or failed to
  std::uint64_t tokenRenewalFailures = 0;
  std::uint64_t subscriptionReconnects = 0;  // attempts to reconnect after a drop
  // Per operation, for the first kMostOperations names and kinds seen, in no set order;
  // every later one counts in otherOperations (whose name is empty), so that callers'
  // names never grow the counters without bound.
  static constexpr std::size_t kMostOperations = 64;
  std::vector<OperationCounts> operations;
  OperationCounts otherOperations;
};

class NIMBREL_EXPORT Metrics final : public Link {
 public:
  explicit Metrics(MetricSink sink = {});
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void Before(Attempt& attempt) override;
  Verdict After(const Attempt& attempt, const Outcome& outcome) override;
  // The counters now; each is exact, though an attempt that ends meanwhile may show in one
  // and not yet in another.
  MetricsSnapshot Snapshot() const;

  // What a token source and a subscription report here (and a caller's own renewals or
  // reconnects may): a token exchange that replaced a held token, with its error; an
  // attempt to reconnect the subscription `operationName` to `url` after the drop `cause`.
  void Renewed(const Error& err);
  void Reconnecting(std::string_view url, std::string_view operationName, const Error& cause);

 private:
  struct Operation;
  Operation& operationOf(std::string_view name, OperationKind kind);
  void emit(std::string_view instrument, std::string_view unit, InstrumentKind kind, double value,
            const MetricAttributes& attributes) const;

  const MetricSink sink_;
  std::array<std::atomic<std::uint64_t>, MetricsSnapshot::kDurationBounds.size() + 1> counts_{};
  std::atomic<std::uint64_t> durationMicros_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> requestBytes_{0};
  std::atomic<std::uint64_t> responseBytes_{0};
  std::atomic<std::int64_t> active_{0};
  std::atomic<std::uint64_t> retries_{0};
  std::atomic<std::uint64_t> renewals_{0};
  std::atomic<std::uint64_t> renewalFailures_{0};
  std::atomic<std::uint64_t> reconnects_{0};

  // The operations: an open-addressed table read without a lock, whose slots are filled
  // under `mutex_` and never emptied.
  static constexpr std::size_t kSlots = 2 * MetricsSnapshot::kMostOperations;
  std::array<std::atomic<Operation*>, kSlots> slots_{};
  std::vector<std::unique_ptr<Operation>> owned_;  // under mutex_
  std::unique_ptr<Operation> others_;
  mutable std::mutex mutex_;
};

// A metrics link whose counters are read by Snapshot, and which hands each measurement to
// `sink` too when there is one.
NIMBREL_EXPORT std::shared_ptr<Metrics> NewMetrics(MetricSink sink = {});

}  // namespace nimbrel::graphql
