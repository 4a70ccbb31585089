/*
 * Counts a client's exchanges in atomic counters and, when a sink was given, also hands it each
 * measurement on the calling thread. `Before` opens an attempt and `After` closes it, adding its
 * duration, sizes and outcome to the totals and to the entry that `operationOf` finds for its name
 * and kind. `Renewed` and `Reconnecting` count events beside the exchanges. `Snapshot` reads the
 * counters while they may still be moving, taking the lock only to walk the list of operations.
 */
#include "nimbrel/graphql/metrics.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "nimbrel/graphql/internal/server_address.h"

namespace nimbrel::graphql {

namespace {

// Enough for the counters, since no thread reads other data on the strength of a counter's value.
// Publishing a new operation in `slots_` needs the stronger acquire and release.
constexpr auto kRelaxed = std::memory_order_relaxed;

constexpr std::string_view kDuration = "http.client.request.duration";
constexpr std::string_view kRequestBody = "http.client.request.body.size";
constexpr std::string_view kResponseBody = "http.client.response.body.size";
constexpr std::string_view kActive = "http.client.active_requests";
constexpr std::string_view kRetries = "nimbrel.client.retries";
constexpr std::string_view kRenewals = "nimbrel.token.renewals";
constexpr std::string_view kReconnects = "nimbrel.subscription.reconnects";

std::string_view kindName(OperationKind kind) {
  return kind == OperationKind::Mutation ? "mutation" : "query";
}

// Room for a status's digits.
using StatusText = std::array<char, 12>;

// error.type of a failure: the status of an answer that refused, else the failure's kind.
std::string_view errorTypeOf(const Error& err, long status, StatusText& text) {
  // An empty text means success and leaves error.type unset. With a status of 400 or more the
  // result points into `text`, which must therefore outlive its use.
  if (!err) return {};
  if (status >= 400) {
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), status);
    return {text.data(), static_cast<std::size_t>(end - text.data())};
  }
  return ErrorKindName(err.kind());
}

// The server of `url`, kept for the thread's next attempt: a client's attempts all go to
// its one URL, read twice an attempt.
internal::ServerAddress serverOf(std::string_view url) {
  struct Last {
    std::string url;
    std::size_t hostAt = 0;
    std::size_t hostSize = 0;
    int port = 0;
  };
  thread_local Last last;
  if (url != last.url) {
    const internal::ServerAddress server = internal::ServerOf(url);
    last.url = url;
    last.hostAt =
        server.host.empty() ? 0 : static_cast<std::size_t>(server.host.data() - url.data());
    last.hostSize = server.host.size();
    last.port = server.port;
  }
  return {url.substr(last.hostAt, last.hostSize), last.port};
}

// The status of an error that an answer's status made, else 0.
long statusOf(const Error& err) { return err.kind() == ErrorKind::HttpStatus ? err.code() : 0; }

MetricAttributes requestAttributes(const Attempt& a) {
  const internal::ServerAddress server = serverOf(a.url);
  MetricAttributes at;
  at.method = a.method;
  at.serverAddress = server.host;
  at.serverPort = server.port;
  at.operationName = a.name;
  at.operationType = kindName(a.kind);
  return at;
}

}  // namespace

// The name and kind are const, so lookups can compare them without a lock while other threads add
// to the counters.
struct Metrics::Operation {
  Operation(std::string_view n, OperationKind k) : name(n), kind(k) {}
  const std::string name;
  const OperationKind kind;
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> micros{0};

  [[nodiscard]] OperationCounts counts() const {
    return {name, kind, requests.load(kRelaxed), failures.load(kRelaxed),
            static_cast<double>(micros.load(kRelaxed)) / 1e6};
  }
};

// `others_` stays outside `owned_`, so it takes none of the kMostOperations places. Its Query kind
// is nominal: it also counts mutations that found no place.
Metrics::Metrics(MetricSink sink)
    : sink_(std::move(sink)), others_(std::make_unique<Operation>("", OperationKind::Query)) {}

// Defined here because destroying the unique_ptrs needs the complete Operation type, which the
// header only declares.
Metrics::~Metrics() = default;

// Callers check `sink_` first, since calling an empty std::function throws. The measurement only
// refers to the caller's attributes and texts, so a sink that keeps them must copy.
void Metrics::emit(std::string_view instrument, std::string_view unit, InstrumentKind kind,
                   double value, const MetricAttributes& attributes) const {
  sink_({instrument, unit, kind, value, attributes});
}

void Metrics::Before(Attempt& attempt) {
  active_.fetch_add(1, kRelaxed);
  const bool retry = attempt.number > 1;
  if (retry) retries_.fetch_add(1, kRelaxed);
  if (!sink_) return;
  const MetricAttributes at = requestAttributes(attempt);
  emit(kActive, "{request}", InstrumentKind::UpDownCounter, 1, at);
  if (retry) emit(kRetries, "{retry}", InstrumentKind::Counter, 1, at);
}

Verdict Metrics::After(const Attempt& attempt, const Outcome& outcome) {
  active_.fetch_sub(1, kRelaxed);
  if (outcome.joined) return {};  // the sender's attempt counts the exchange
  // Without timings the attempt still counts, as zero seconds and zero bytes, and so falls in the
  // first bucket.
  const ctxhttp::Timings timings = outcome.timings ? *outcome.timings : ctxhttp::Timings{};
  // Clamped before the cast, which would turn a negative duration into a huge unsigned one.
  const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, timings.total.count()));
  const double seconds = static_cast<double>(micros) / 1e6;
  const auto& bounds = MetricsSnapshot::kDurationBounds;
  // The first bound not below `seconds`: 0.005 gives bucket 0, 0.03 gives bucket 3 (bound 0.05),
  // and 12 gives 14, the extra last bucket.
  const auto bucket = std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin();
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, kRelaxed);
  durationMicros_.fetch_add(micros, kRelaxed);
  const bool failed = static_cast<bool>(outcome.error);
  if (failed) failures_.fetch_add(1, kRelaxed);
  requestBytes_.fetch_add(static_cast<std::uint64_t>(timings.bodyBytesSent), kRelaxed);
  responseBytes_.fetch_add(static_cast<std::uint64_t>(timings.bodyBytesReceived), kRelaxed);
  Operation& op = operationOf(attempt.name, attempt.kind);
  op.requests.fetch_add(1, kRelaxed);
  if (failed) op.failures.fetch_add(1, kRelaxed);
  op.micros.fetch_add(micros, kRelaxed);
  if (!sink_) return {};
  MetricAttributes at = requestAttributes(attempt);
  // Sent before the status and error are filled in, so that it carries the same attributes as the
  // +1 from `Before`.
  emit(kActive, "{request}", InstrumentKind::UpDownCounter, -1, at);
  StatusText text;
  at.statusCode = outcome.status;
  at.errorType = errorTypeOf(outcome.error, outcome.status, text);
  emit(kDuration, "s", InstrumentKind::Histogram, seconds, at);
  if (outcome.timings != nullptr) {
    emit(kRequestBody, "By", InstrumentKind::Histogram, static_cast<double>(timings.bodyBytesSent),
         at);
    emit(kResponseBody, "By", InstrumentKind::Histogram,
         static_cast<double>(timings.bodyBytesReceived), at);
  }
  return {};
}

void Metrics::Renewed(const Error& err) {
  renewals_.fetch_add(1, kRelaxed);
  if (err) renewalFailures_.fetch_add(1, kRelaxed);
  if (!sink_) return;
  MetricAttributes at;
  StatusText text;
  // An error of any kind but HttpStatus passes 0 here, so its code is never reported as a status.
  at.errorType = errorTypeOf(err, statusOf(err), text);
  emit(kRenewals, "{renewal}", InstrumentKind::Counter, 1, at);
}

void Metrics::Reconnecting(std::string_view url, std::string_view operationName,
                           const Error& cause) {
  reconnects_.fetch_add(1, kRelaxed);
  if (!sink_) return;
  const internal::ServerAddress server = serverOf(url);
  MetricAttributes at;
  at.serverAddress = server.host;
  at.serverPort = server.port;
  at.operationName = operationName;
  at.operationType = "subscription";
  StatusText text;
  at.errorType = errorTypeOf(cause, statusOf(cause), text);
  emit(kReconnects, "{reconnect}", InstrumentKind::Counter, 1, at);
}

Metrics::Operation& Metrics::operationOf(std::string_view name, OperationKind kind) {
  // Adding the kind starts a query and a mutation of the same name at neighbouring slots.
  const std::size_t hash = std::hash<std::string_view>{}(name) + static_cast<std::size_t>(kind);
  for (std::size_t i = 0; i < kSlots; ++i) {
    // Acquire pairs with the release store below: a thread that sees the pointer also sees the
    // finished name and kind.
    Operation* op = slots_[(hash + i) % kSlots].load(std::memory_order_acquire);
    // Slots are never emptied, so the first null proves that the operation was not on this probe
    // path yet.
    if (op == nullptr) break;
    if (op->kind == kind && op->name == name) return *op;
  }
  // Not there yet: added under the lock, unless another thread has added it meanwhile or
  // the table holds as many as it keeps.
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::atomic<Operation*>& slot = slots_[(hash + i) % kSlots];
    // Relaxed suffices, as slots are written only under the mutex held here.
    Operation* op = slot.load(kRelaxed);
    if (op == nullptr) {
      // At most 64 of the 128 slots are ever filled, so a probe always meets a null. Once the
      // limit is reached, each attempt of an unlisted operation takes the lock and ends here.
      if (owned_.size() == MetricsSnapshot::kMostOperations) return *others_;
      // Owned before it is published, and by pointer, so the address in the slot stays valid when
      // the vector grows.
      owned_.push_back(std::make_unique<Operation>(name, kind));
      slot.store(owned_.back().get(), std::memory_order_release);
      return *owned_.back();
    }
    if (op->kind == kind && op->name == name) return *op;
  }
  return *others_;
}

MetricsSnapshot Metrics::Snapshot() const {
  MetricsSnapshot s;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    s.durationCounts[i] = counts_[i].load(kRelaxed);
    // Summed from the buckets just read, so `requests` always equals the histogram's count, even
    // while attempts are ending.
    s.requests += s.durationCounts[i];
  }
  s.durationSum = static_cast<double>(durationMicros_.load(kRelaxed)) / 1e6;
  s.failures = failures_.load(kRelaxed);
  s.requestBodyBytes = requestBytes_.load(kRelaxed);
  s.responseBodyBytes = responseBytes_.load(kRelaxed);
  s.activeRequests = active_.load(kRelaxed);
  s.retries = retries_.load(kRelaxed);
  s.tokenRenewals = renewals_.load(kRelaxed);
  s.tokenRenewalFailures = renewalFailures_.load(kRelaxed);
  s.subscriptionReconnects = reconnects_.load(kRelaxed);
  {
    // Keeps `owned_` from growing during the walk; the counters themselves may still advance.
    const std::lock_guard lock(mutex_);
    s.operations.reserve(owned_.size());
    for (const auto& op : owned_) s.operations.push_back(op->counts());
  }
  s.otherOperations = others_->counts();
  return s;
}

std::shared_ptr<Metrics> NewMetrics(MetricSink sink) {
  return std::make_shared<Metrics>(std::move(sink));
}

}  // namespace nimbrel::graphql
