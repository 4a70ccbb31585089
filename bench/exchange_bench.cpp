// One GraphQL exchange with a loopback keep-alive server, three ways: through the GraphQL
// client (document, body, context layer, default transport, envelope, decoder); through the
// context layer's Post alone; and as a bare libcurl POST loop on one reused easy handle with
// the same body and headers (the floor). The ratios at the end compare exchange rates with
// the floor's.
#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include "bench/figure_reporter.h"

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"

namespace {

namespace gql = nimbrel::graphql;

struct Viewer {
  gql::String Login;
  gql::Int Age;
  gql::Boolean Admin;
  NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login), NIMBREL_FIELD(Age), NIMBREL_FIELD(Admin))
};
struct ViewerQuery {
  Viewer V;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(V, "viewer"))
};

// What the client sends for ViewerQuery, and what the server answers.
constexpr const char* kRequestBody = "{\"query\":\"{viewer{login,age,admin}}\"}\n";
constexpr const char* kResponseBody =
    R"({"data":{"viewer":{"login":"octo","age":41,"admin":true}}})";

// A keep-alive HTTP server on 127.0.0.1 that answers the one expected request and refuses
// anything else, so that both loops are known to send the same bytes.
class Server {
 public:
  Server() {
    server_.set_keep_alive_max_count(1u << 30);
    server_.set_tcp_nodelay(true);
    server_.Post("/graphql", [](const httplib::Request& req, httplib::Response& res) {
      if (req.body != kRequestBody || req.get_header_value("Content-Type") != "application/json") {
        res.status = 400;
        return;
      }
      res.set_content(kResponseBody, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/graphql"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

Server& server() {
  static Server s;
  return s;
}

void GraphQLClient(benchmark::State& state) {
  const gql::Client client = gql::NewClient(server().url());
  const nimbrel::Context ctx = nimbrel::Context::Background();
  for (auto _ : state) {
    ViewerQuery q;
    if (nimbrel::Error err = client.Query(ctx, q)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    if (q.V.Age.value != 41) {
      state.SkipWithError("the record was not filled");
      break;
    }
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same exchange one layer down: the context layer and the default transport alone, with
// no document, encoding or decoding. Splits the client's cost between its own work and
// the transport's.
void ContextLayerPost(benchmark::State& state) {
  const std::string url = server().url();
  const nimbrel::Context ctx = nimbrel::Context::Background();
  for (auto _ : state) {
    auto [resp, err] = nimbrel::ctxhttp::Post(ctx, nullptr, url, "application/json", kRequestBody);
    if (err || resp.statusCode != 200 || resp.body != kResponseBody) {
      state.SkipWithError(err ? err.message().c_str() : "unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(resp.body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BareCurl(benchmark::State& state) {
  const std::string url = server().url();
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  // The header fields the client's transport sends: the content type, and no Expect.
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  std::string body;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, kRequestBody);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(std::char_traits<char>::length(kRequestBody)));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200 || body != kResponseBody) {
      state.SkipWithError(rc != CURLE_OK ? curl_easy_strerror(rc) : "unexpected answer");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BareCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ContextLayerPost)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(GraphQLClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The exchange rates, and the ratios to the bare loop.
void summary(const FigureReporter::Figures& rates) {
  const auto rate = [&](const char* name) {
    const auto r = rates.find(name);
    return r == rates.end() ? 0.0 : r->second;
  };
  for (const char* name : {"BareCurl", "ContextLayerPost", "GraphQLClient"}) {
    std::printf("%-17s %9.0f exchanges/s\n", name, rate(name));
  }
  const double bare = rate("BareCurl");
  if (bare <= 0) return;
  std::printf("ContextLayerPost / BareCurl = %.2f\n", rate("ContextLayerPost") / bare);
  const double r = rate("GraphQLClient") / bare;
  std::printf("GraphQLClient / BareCurl    = %.2f (goal >= 0.9: %s)\n", r,
              r >= 0.9 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  server();
  // Loopback latency drifts with the machine's load: by default the two loops take turns in
  // short repetitions and the medians are compared. Flags given on the command line win.
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=15";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {repetitions, interleave, aggregates});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  FigureReporter reporter("items_per_second", summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
