// The heap one large subscription event holds at its peak: a stream of one `next` event of
// about 10 MB, served in pieces of 16 KiB as a server flushes them, then `complete`. Two
// payloads: one long text (a record as large as the event) and a list of small records
// (a record smaller than its text). Every allocation of the process is counted (malloc
// itself is wrapped); the figures are the peak above what was held before, per byte of the
// event, and the same less what filling the record costs (the goal: at most the event, and
// the connection's own buffers).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/counting_malloc.h"
#include "bench/figure_reporter.h"
#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/payload.h"
#include "nimbrel/graphql/subscription.h"
#include "tests/support/http_server.h"

namespace {

namespace gql = nimbrel::graphql;
using nimbrel::testing::DataSink;
using nimbrel::testing::HttpServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;

constexpr std::size_t kEventBytes = std::size_t{10} << 20;
// Beside the event, what the connection holds whatever it carries: libcurl's buffers, the
// request, the subscription's state.
constexpr std::size_t kConnectionBytes = std::size_t{64} << 10;

// Each benchmark's peak beside its record, per byte of the event, for the summary.
std::map<std::string, double>& Beside() {
  static std::map<std::string, double> figures;
  return figures;
}

struct Text {
  struct Blob {
    gql::String Body;
    NIMBREL_RECORD(Blob, NIMBREL_FIELD(Body))
  } Blob;
  NIMBREL_RECORD(Text, NIMBREL_FIELD(Blob))
};

struct List {
  struct Price {
    gql::Int Cents;
    NIMBREL_RECORD(Price, NIMBREL_FIELD(Cents))
  };
  std::vector<Price> Prices;
  NIMBREL_RECORD(List, NIMBREL_FIELD(Prices))
};

std::string TextPayload() {
  return R"({"data":{"blob":{"body":")" + std::string(kEventBytes, 'x') + R"("}}})";
}

std::string ListPayload() {
  std::string s = R"({"data":{"prices":[)";
  for (int i = 0; s.size() < kEventBytes; ++i) {
    if (i > 0) s += ',';
    s += R"({"cents":)" + std::to_string(100000 + i) + "}";
  }
  return s + "]}}";
}

// Serves the stream of `payload` in pieces of 16 KiB.
struct Served {
  explicit Served(std::string payload)
      : payload(std::move(payload)),
        stream("event: next\ndata: " + this->payload + "\n\nevent: complete\ndata:\n\n"),
        server([this](const RecordedRequest&, ServerResponse& res) {
          res.set_chunked_content_provider(
              "text/event-stream", [this](std::size_t offset, DataSink& sink) {
                if (offset >= stream.size()) {
                  sink.done();
                  return true;
                }
                const std::size_t n = std::min<std::size_t>(16384, stream.size() - offset);
                return sink.write(stream.data() + offset, n);
              });
        }) {}
  [[nodiscard]] std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  }

  const std::string payload;
  const std::string stream;
  HttpServer server;
};

// What filling the record costs: the peak of a decoding of the payload, held in memory
// already, above what was held before (the record's growth on the way included).
template <class T>
double RecordBytes(const std::string& payload) {
  const std::ptrdiff_t before = heapNow.load();
  heapPeak.store(before);
  T record;
  if (gql::DecodePayload(payload, gql::ref(record), gql::ErrorShape::Standard)) return -1;
  return static_cast<double>(heapPeak.load() - before);
}

template <class T>
void PeakPerEvent(benchmark::State& state, const char* name, const Served& served) {
  const gql::Client client = gql::NewClient(served.Url(), nullptr, gql::ErrorShape::Standard);
  const double record = RecordBytes<T>(served.payload);
  const auto size = static_cast<double>(served.payload.size());
  double peak = 0;
  for ([[maybe_unused]] auto _ : state) {
    int events = 0;
    const std::ptrdiff_t before = heapNow.load();
    heapPeak.store(before);
    {
      // A driver of its own, whose end frees all that the subscription held before the
      // next iteration counts.
      nimbrel::ctxhttp::Driver driver;
      gql::Subscription sub = gql::Subscribe<T>(
          client, driver, nimbrel::Context::Background(),
          [&](T& /*record*/, const nimbrel::Error& err) { events += err ? 0 : 1; });
      if (nimbrel::Error err = sub.Wait()) state.SkipWithError(err.message().c_str());
    }
    if (events != 1) state.SkipWithError("the event was not delivered");
    peak = static_cast<double>(heapPeak.load() - before);
  }
  state.counters["peak_per_event_byte"] = peak / size;
  Beside()[name] = (peak - record) / size;
  state.counters["record_per_event_byte"] = record / size;
}

void summary(const FigureReporter::Figures& figures) {
  for (const char* m : {"Peak/Text", "Peak/List"}) {
    const auto f = figures.find(m);
    const double peak = f == figures.end() ? 0.0 : f->second;
    const double beside = Beside()[m];
    const double goal = 1.0 + static_cast<double>(kConnectionBytes) / kEventBytes;
    std::printf("%s: peak heap %.3f x the event, %.3f x beside the record (goal <= %.3f: %s)\n", m,
                peak, beside, goal, beside > 0 && beside <= goal ? "met" : "missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!HeapCounted()) return 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  static const Served text(TextPayload());
  static const Served list(ListPayload());
  for (auto* b :
       {benchmark::RegisterBenchmark(
            "Peak/Text", [](benchmark::State& s) { PeakPerEvent<Text>(s, "Peak/Text", text); }),
        benchmark::RegisterBenchmark(
            "Peak/List", [](benchmark::State& s) { PeakPerEvent<List>(s, "Peak/List", list); })}) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  }
  FigureReporter reporter("peak_per_event_byte", summary);
  return runBenchmarks(argc, argv, reporter);
}
