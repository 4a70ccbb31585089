// Events per second of a subscription, decoded into records, against its floor: a bare
// libcurl loop that reads the same event stream from the same loopback server, cuts it
// into events where it knows their data lines stand, and decodes each event's data once
// into the same record (BareCurlDecode). The bare loop reading alone (BareCurl) and read
// into events by the library's stream reader (BareCurlEvents) show the parts. Each
// iteration is one whole stream: 10,000 `next` events, then `complete`.
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/figure_reporter.h"
#include "bench/quote.h"
#include "nimbrel/base/context.h"
#include "nimbrel/graphql/event_stream.h"
#include "nimbrel/graphql/payload.h"
#include "nimbrel/graphql/subscription.h"
#include "tests/support/http_server.h"

namespace {

namespace gql = nimbrel::graphql;
using nimbrel::testing::DataSink;
using nimbrel::testing::HttpServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;

// The stream, the loss check and two of the three item counts use this number, so a new value
// changes them together.
constexpr int kEvents = 10000;

using nimbrel::bench::Quote;

// The whole stream, made once: what a server of quotes would send.
const std::string& Stream() {
  // Built on the first call and shared by reference afterwards. A local static is initialised once
  // even if the server's handler and a benchmark ask for it at the same moment.
  static const std::string stream = [] {
    // A line that starts with a colon is a comment in an event stream, so this opening yields no
    // event.
    std::string s = ":\n\n";
    for (int i = 0; i < kEvents; ++i) {
      s += "event: next\ndata: {\"data\":{\"price\":{\"symbol\":\"NMBL\",\"cents\":";
      // Each event differs: number 3 carries 10003 cents and volume 21. The cents run from 10000
      // to 19999, so they keep five digits.
      s += std::to_string(10000 + i);
      s += ",\"volume\":";
      s += std::to_string(i * 7);
      s += ",\"open\":true}}}\n\n";
      if (i % 100 == 99) s += ":\n\n";  // a keep-alive now and then
    }
    // The blank line is what dispatches an event, so this one needs it too, even with empty data.
    s += "event: complete\ndata:\n\n";
    return s;
  }();
  return stream;
}

// Serves the stream in pieces of 16 KiB, as a server flushes them.
HttpServer& Server() {
  // The handler ignores the request, so all three benchmarks get the same bytes whatever they
  // post.
  static HttpServer server([](const RecordedRequest&, ServerResponse& res) {
    res.set_chunked_content_provider("text/event-stream", [](std::size_t offset, DataSink& sink) {
      const std::string& s = Stream();
      // The provider is called again with the offset reached so far; done() ends the chunked body,
      // without which the client would go on waiting.
      if (offset >= s.size()) {
        sink.done();
        return true;
      }
      // The last piece is shorter: with 40,000 bytes left the writes are 16,384, 16,384 and 7,232.
      const std::size_t n = std::min<std::size_t>(16384, s.size() - offset);
      return sink.write(s.data() + offset, n);
    });
  });
  return server;
}

std::string Url() { return "http://127.0.0.1:" + std::to_string(Server().port()) + "/graphql"; }

void Subscription(benchmark::State& state) {
  // Made before the timed loop, and Url() constructs the server on its first use, so neither start
  // is measured.
  const gql::Client client = gql::NewClient(Url(), nullptr, gql::ErrorShape::Standard);
  // One stream adds 149,995,000 cents, so a 32-bit sum would overflow in the fifteenth iteration.
  long long cents = 0;
  int events = 0;
  for (auto _ : state) {
    // The callback holds references to locals of this function, and the Wait() below comes before
    // the next stream is opened.
    gql::Subscription sub = gql::Subscribe<Quote>(client, nimbrel::Context::Background(),
                                                  [&](Quote& q, const nimbrel::Error&) {
                                                    cents += q.Price.Cents;
                                                    ++events;
                                                  },
                                                  {.variables = {{"symbol", gql::String("NMBL")}}});
    if (nimbrel::Error err = sub.Wait()) state.SkipWithError(err.message().c_str());
  }
  benchmark::DoNotOptimize(cents);
  state.SetItemsProcessed(events);
}

// libcurl takes any return value other than the number of bytes offered as a write error and
// aborts the transfer, so the full count goes back.
std::size_t Discard(char* /*data*/, std::size_t size, std::size_t count, void* user) {
  *static_cast<std::size_t*>(user) += size * count;
  return size * count;
}

// The same POST and the same stream, read by libcurl alone.
void BareCurl(benchmark::State& state) {
  // One handle serves all iterations, which lets libcurl reuse the connection if the server keeps
  // it open.
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  CURL* h = easy.get();
  const std::string url = Url();
  const std::string body =
      R"({"query":"subscription($symbol:String!){price(symbol: $symbol){symbol,cents,volume,open}}","variables":{"symbol":"NMBL"}})";
  curl_slist* headers = curl_slist_append(nullptr, "Accept: text/event-stream");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::size_t bytes = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps the pointer and copies neither the body nor the header list, so both must
  // outlive the loop.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  for (auto _ : state) {
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
    }
  }
  curl_slist_free_all(headers);
  // The byte count runs over all iterations: three of them must read exactly three times the
  // stream's length.
  if (bytes != Stream().size() * state.iterations()) state.SkipWithError("stream cut short");
  // Discard sees bytes and not events, so the items are computed; the length check above backs the
  // figure.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
}

// The bare loop again, its bytes read into events by the stream reader and no further: the
// share of the reader in the subscription's cost.
std::size_t Parse(char* data, std::size_t size, std::size_t count, void* user) {
  auto* parser = static_cast<gql::EventStreamParser*>(user);
  // An error from the parser becomes 0, which makes curl_easy_perform fail and so reaches
  // SkipWithError.
  return parser->Feed({data, size * count}) ? 0 : size * count;
}

void BareCurlEvents(benchmark::State& state) {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  CURL* h = easy.get();
  const std::string url = Url();
  curl_slist* headers = curl_slist_append(nullptr, "Accept: text/event-stream");
  std::int64_t events = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Parse);
  for (auto _ : state) {
    // A fresh parser for each stream, so nothing carries over from the last one. Only `next`
    // events count, which leaves out `complete` and gives 10,000 per stream.
    gql::EventStreamParser parser(1 << 20, [&](const gql::ServerSentEvent& e) -> nimbrel::Error {
      events += e.type == "next" ? 1 : 0;
      return {};
    });
    // Set in every iteration, before the transfer, because the previous parser is gone by then.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &parser);
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
    }
  }
  curl_slist_free_all(headers);
  if (events != static_cast<std::int64_t>(state.iterations()) * kEvents) {
    state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(events);
}

// The floor: each `next` event's data line found in the bytes as they come (the stream's
// events are one data line each, in blocks that end in a blank line) and decoded once.
struct Floor {
  std::string carry;  // the start of a block cut off by the end of a piece
  Quote q;
  long long cents = 0;
  std::int64_t events = 0;
  bool failed = false;

  void Block(std::string_view block) {
    constexpr std::string_view kNext = "event: next\ndata: ";
    if (block.substr(0, kNext.size()) != kNext) return;
    q = Quote{};
    failed = failed || static_cast<bool>(gql::DecodePayload(block.substr(kNext.size()), gql::ref(q),
                                                            gql::ErrorShape::Standard));
    cents += q.Price.Cents;
    ++events;
  }
};

std::size_t Decode(char* data, std::size_t size, std::size_t count, void* user) {
  auto* floor = static_cast<Floor*>(user);
  std::string_view piece(data, size * count);
  if (!floor->carry.empty() && floor->carry.back() == '\n' && piece.substr(0, 1) == "\n") {
    floor->carry.pop_back();  // the blank line split between the pieces
    floor->Block(floor->carry);
    floor->carry.clear();
    piece.remove_prefix(1);
  }
  if (!floor->carry.empty()) {
    const std::size_t end = piece.find("\n\n");
    if (end == std::string_view::npos) {
      floor->carry.append(piece);
      return size * count;
    }
    floor->carry.append(piece.substr(0, end));
    floor->Block(floor->carry);
    floor->carry.clear();
    piece.remove_prefix(end + 2);
  }
  for (std::size_t end = piece.find("\n\n"); end != std::string_view::npos;
       end = piece.find("\n\n")) {
    floor->Block(piece.substr(0, end));
    piece.remove_prefix(end + 2);
  }
  floor->carry.assign(piece);
  return size * count;
}

void BareCurlDecode(benchmark::State& state) {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  CURL* h = easy.get();
  const std::string url = Url();
  curl_slist* headers = curl_slist_append(nullptr, "Accept: text/event-stream");
  Floor floor;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Decode);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &floor);
  for (auto _ : state) {
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
    }
  }
  curl_slist_free_all(headers);
  benchmark::DoNotOptimize(floor.cents);
  if (floor.failed) state.SkipWithError("undecodable event");
  if (floor.events != static_cast<std::int64_t>(state.iterations()) * kEvents) {
    state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(floor.events);
}

BENCHMARK(Subscription)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareCurlEvents)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareCurlDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void summary(const FigureReporter::Figures& rates) {
  std::printf(
      "Subscription %.0f events/s decoded into records, BareCurlDecode %.0f (read, decoded "
      "once), BareCurl %.0f (read)\n",
      figureOf(rates, "Subscription"), figureOf(rates, "BareCurlDecode"),
      figureOf(rates, "BareCurl"));
  std::printf(
      "Subscription / BareCurlDecode = %.2f (goal >= 0.9); BareCurlEvents (read into events "
      "only) / BareCurl = %.2f\n",
      ratioOf(rates, "Subscription", "BareCurlDecode"),
      ratioOf(rates, "BareCurlEvents", "BareCurl"));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the first libcurl handle and before other threads use the library; the server
  // is not constructed until a benchmark asks for its URL.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // SetItemsProcessed produces this counter; the reporter passes over a run that lacks it.
  FigureReporter reporter("items_per_second", summary);
  // With five repetitions the median is the third rate in order: 70, 90, 95, 98 and 100 give 95.
  return runInTurns(argc, argv, 5, reporter);
}
