// The heap one large answer takes through the client, from the socket to the record: a
// 400 MiB body under the default limit (512 MiB), served from loopback with its length
// announced and chunked, once as one string and once as a list of records, each filling a
// fresh record. The figures are the peak of every allocation of the process above what was
// held before the exchange (bench/counting_malloc.h) as a multiple of the body; the record
// kept afterwards, the same way; and the library's own share, the peak less that record.
// Beside them the peak of resident memory, which room reserved but never written does not
// take (Linux: the high-water mark, reset before the exchange).
// Goal: a peak of at most twice the body, and a share of at most the body itself (the body
// held once, nothing beside it), 1 MiB of fixed costs aside.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/counting_malloc.h"
#include "bench/figure_reporter.h"
#include "nimbrel/base/context.h"
#include "nimbrel/graphql/graphql.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_http.h"

namespace {

namespace graphql = nimbrel::graphql;
using nimbrel::testing::ChunkedReply;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RawReply;

constexpr std::size_t kBody = std::size_t{400} << 20;
// What any exchange holds beside its body (handles, headers, the request), allowed on top.
constexpr double kFixed = static_cast<double>(std::size_t{1} << 20) / static_cast<double>(kBody);

struct Long {
  graphql::String Text;
  NIMBREL_RECORD(Long, NIMBREL_FIELD(Text, "text"))
};

struct Item {
  graphql::Int N;
  graphql::Float X;
  NIMBREL_RECORD(Item, NIMBREL_FIELD(N, "n"), NIMBREL_FIELD(X, "x"))
};
struct List {
  std::vector<Item> Items;
  NIMBREL_RECORD(List, NIMBREL_FIELD(Items, "items"))
};

// {"data":{"text":"aaa..."}} of kBody bytes.
std::string textAnswer() {
  const std::string open = R"({"data":{"text":")";
  const std::string close = R"("}})";
  std::string body = open;
  body.append(kBody - open.size() - close.size(), 'a');
  body += close;
  return body;
}

// {"data":{"items":[{"n":1234567,"x":0.25},...]}} of kBody bytes, blanks filling the rest.
std::string listAnswer() {
  const std::string open = R"({"data":{"items":[)";
  const std::string item = R"({"n":1234567,"x":0.25})";
  const std::string close = "]}}";
  std::string body = open;
  body.reserve(kBody);
  while (body.size() + item.size() + 1 + close.size() <= kBody) {
    if (body.size() > open.size()) body += ',';
    body += item;
  }
  body.append(kBody - body.size() - close.size(), ' ');
  body += close;
  return body;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
double statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string name;
  double kib = 0;
  while (status >> name) {
    if (name == field + ":" && status >> kib) return kib * 1024;
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Makes the resident high-water mark the resident memory of now.
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

constexpr const char* kJson = "Content-Type: application/json\r\n";

struct Case {
  const char* name;
  std::string (*answer)();
  bool announced;
  void (*run)(benchmark::State&, Case&);
  double share = 0;     // the peak less the record kept, per byte of the body
  double resident = 0;  // the peak of resident memory, per byte of the body
};

template <class Record>
void PeakOfOne(benchmark::State& state, Case& c) {
  std::string body = c.answer();
  const RawLoopbackServer server(c.announced ? RawReply("HTTP/1.1 200 OK", body, kJson)
                                             : ChunkedReply("HTTP/1.1 200 OK", body, kJson));
  body = std::string();
  const graphql::Client client = graphql::NewClient(server.Url());
  double peak = 0;
  double kept = 0;
  double resident = 0;
  for ([[maybe_unused]] auto _ : state) {
    resetResidentPeak();
    const double residentBefore = statusBytes("VmRSS");
    const std::ptrdiff_t before = heapNow.load();
    heapPeak.store(before);
    {
      Record record;
      if (nimbrel::Error err = client.Query(nimbrel::Context::Background(), record)) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      kept = static_cast<double>(heapNow.load() - before);
    }
    peak = static_cast<double>(heapPeak.load() - before);
    resident = statusBytes("VmHWM") - residentBefore;
  }
  const auto size = static_cast<double>(kBody);
  c.share = (peak - kept) / size;
  state.counters["peak_per_body"] = peak / size;
  state.counters["record_per_body"] = kept / size;
  state.counters["share_per_body"] = c.share;
  state.counters["resident_per_body"] = c.resident = resident / size;
}

Case kCases[] = {
    {"Peak/TextAnnounced", &textAnswer, true, &PeakOfOne<Long>},
    {"Peak/TextChunked", &textAnswer, false, &PeakOfOne<Long>},
    {"Peak/ListAnnounced", &listAnswer, true, &PeakOfOne<List>},
    {"Peak/ListChunked", &listAnswer, false, &PeakOfOne<List>},
};

void summary(const FigureReporter::Figures& figures) {
  for (const Case& c : kCases) {
    const auto peak = figures.find(c.name);
    if (peak == figures.end()) continue;
    std::printf(
        "%s: peak %.3f x the body (resident %.3f), the library's share %.3f (goal <= 1.0: %s), "
        "peak goal <= 2.0: %s\n",
        c.name, peak->second, c.resident, c.share, c.share <= 1.0 + kFixed ? "met" : "missed",
        peak->second <= 2.0 + kFixed ? "met" : "missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!HeapCounted()) return 0;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (Case& c : kCases) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { c.run(s, c); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  FigureReporter reporter("peak_per_body", summary);
  return runBenchmarks(argc, argv, reporter);
}
