// Building the documents of the service's three operations, beside copying the finished
// text of each. The ratio at the end says how many copies of a document one build costs.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/figure_reporter.h"

#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/nimbrel.h"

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

struct Operation {
  const char* name;
  std::function<std::string()> build;
};

const std::vector<Operation>& operations() {
  static const gql::Variables tokenVariables{{"id", String("client")},
                                             {"secret", String("secret")}};
  static const gql::Variables loginVariables{
      {"unionid", String("")},   {"email", String("ann@example.com")},
      {"phone", String("")},     {"password", String("c2VjcmV0")},
      {"lastIP", String("")},    {"registerInClient", String("client")},
      {"verifyCode", String("")}};
  static const gql::Variables statusVariables{{"token", String("token")}};
  static const std::vector<Operation> ops{
      {"token-exchange", [] { return gql::constructQuery(gql::ref(accessToken), tokenVariables); }},
      {"login", [] { return gql::constructMutation(gql::ref(login), loginVariables); }},
      {"login-status", [] { return gql::constructQuery(gql::ref(loginStatus), statusVariables); }},
  };
  return ops;
}

// The build/copy ratio of each document.
void summary(const FigureReporter::Figures& times) {
  for (const Operation& op : operations()) {
    const auto build = times.find(std::string("build/") + op.name);
    const auto copy = times.find(std::string("copy/") + op.name);
    if (build == times.end() || copy == times.end() || copy->second <= 0) continue;
    std::printf("%-16s build / copy = %.1f\n", op.name, build->second / copy->second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const Operation& op : operations()) {
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks): the library's registry owns it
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
  FigureReporter reporter("", summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
