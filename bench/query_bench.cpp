// Building the documents of the service's three operations, beside copying the finished
// text of each. The ratio at the end says how many copies of a document one build costs.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "graphql/query.h"
#include "graphql/scalar.h"
#include "nimbrel.h"

namespace {

namespace gql = nimbrel::graphql;
using gql::String;

// The token exchange's record is private to the client.
struct AccessTokenQuery {
  String AccessToken;
  NIMBREL_RECORD(AccessTokenQuery,
                 NIMBREL_FIELD(AccessToken,
                               "getAccessTokenByAppSecret(secret: $secret, clientId: $id)"))
};

AccessTokenQuery accessToken;
nimbrel::UserLoginMutation login;
nimbrel::CheckLoginStatusQuery loginStatus;

const gql::Variables tokenVariables{{"id", String("client")}, {"secret", String("secret")}};
const gql::Variables loginVariables{
    {"unionid", String("")},   {"email", String("ann@example.com")},
    {"phone", String("")},     {"password", String("c2VjcmV0")},
    {"lastIP", String("")},    {"registerInClient", String("client")},
    {"verifyCode", String("")}};
const gql::Variables statusVariables{{"token", String("token")}};

struct Operation {
  const char* name;
  std::function<std::string()> build;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops{
      {"token-exchange", [] { return gql::constructQuery(gql::ref(accessToken), tokenVariables); }},
      {"login", [] { return gql::constructMutation(gql::ref(login), loginVariables); }},
      {"login-status", [] { return gql::constructQuery(gql::ref(loginStatus), statusVariables); }},
  };
  return ops;
}

// Shows the runs as usual and keeps their times, to print build/copy ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Operation& op : operations()) {
      const auto build = times_.find(std::string("build/") + op.name);
      const auto copy = times_.find(std::string("copy/") + op.name);
      if (build == times_.end() || copy == times_.end() || copy->second <= 0) continue;
      std::printf("%-16s build / copy = %.1f\n", op.name, build->second / copy->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Operation& op : operations()) {
    benchmark::RegisterBenchmark((std::string("build/") + op.name).c_str(),
                                 [&op](benchmark::State& state) {
                                   for (auto _ : state) {
                                     std::string doc = op.build();
                                     benchmark::DoNotOptimize(doc);
                                   }
                                 });
    benchmark::RegisterBenchmark((std::string("copy/") + op.name).c_str(),
                                 [finished = op.build()](benchmark::State& state) {
                                   for (auto _ : state) {
                                     std::string doc = finished;
                                     benchmark::DoNotOptimize(doc);
                                   }
                                 });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
