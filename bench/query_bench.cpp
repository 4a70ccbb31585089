// Building the documents of the service's three operations, beside copying the finished
// text of each. The ratio at the end says how many copies of a document one build costs.
// Then the selection set of a chain of distinct nested record types, 10 and 1,000 levels
// deep: the cost per level should not grow with the depth.
#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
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

// A chain of kDeepest distinct record types, each holding the next, the last a String:
// described at run time, since a template chain that long passes the compiler's limit.
constexpr std::size_t kDeepest = 1000;

struct Chain {
  std::vector<std::string> names;
  std::vector<std::vector<gql::FieldInfo>> fields;
  std::vector<gql::TypeInfo> types;
};
Chain& chain();

template <std::size_t I>
const gql::TypeInfo& link() {
  return chain().types[I];
}
template <std::size_t... I>
constexpr std::array<gql::TypeGetter, sizeof...(I)> links(std::index_sequence<I...>) {
  return {&link<I>...};
}

Chain& chain() {
  static Chain c = [] {
    constexpr auto getters = links(std::make_index_sequence<kDeepest + 1>());
    Chain made;
    // Nothing moves once made: the fields view the names and the types the fields.
    made.names.reserve(kDeepest);
    made.fields.reserve(kDeepest);
    made.types.reserve(kDeepest + 1);
    void* (*const none)(void*) = [](void* p) { return p; };
    for (std::size_t i = 0; i < kDeepest; ++i) {
      made.names.push_back("Level" + std::to_string(i));
      made.fields.emplace_back();
      made.fields.back().emplace_back("Next", "", getters[i + 1], false, none);
    }
    for (std::size_t i = 0; i < kDeepest; ++i) {
      made.types.push_back(gql::recordType(made.names[i], made.fields[i]));
    }
    made.types.push_back(gql::typeOf<String>());
    return made;
  }();
  return c;
}

constexpr std::array<std::size_t, 2> kChainDepths{10, kDeepest};

std::string chainName(std::size_t depth) { return "selection/chain-" + std::to_string(depth); }

// The build/copy ratio of each document; the cost per level of each chain.
void summary(const FigureReporter::Figures& times) {
  for (const Operation& op : operations()) {
    const auto build = times.find(std::string("build/") + op.name);
    const auto copy = times.find(std::string("copy/") + op.name);
    if (build == times.end() || copy == times.end() || copy->second <= 0) continue;
    std::printf("%-16s build / copy = %.1f\n", op.name, build->second / copy->second);
  }
  std::array<double, kChainDepths.size()> perLevel{};
  for (std::size_t i = 0; i < kChainDepths.size(); ++i) {
    const auto t = times.find(chainName(kChainDepths[i]));
    if (t == times.end()) return;
    perLevel[i] = t->second / static_cast<double>(kChainDepths[i]);
    std::printf("chain of %-5zu    %.1f ns per level\n", kChainDepths[i], perLevel[i]);
  }
  std::printf("per level, %zu / %zu levels = %.2f\n", kChainDepths[1], kChainDepths[0],
              perLevel[1] / perLevel[0]);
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
  for (const std::size_t depth : kChainDepths) {
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks): the library's registry owns it
    benchmark::RegisterBenchmark(chainName(depth).c_str(), [depth](benchmark::State& state) {
      const gql::TypeInfo& top = chain().types[kDeepest - depth];
      for (auto _ : state) {
        std::string selection;
        gql::writeQuery(selection, top, false);
        benchmark::DoNotOptimize(selection);
      }
    });
  }
  FigureReporter reporter("", summary);
  return runBenchmarks(argc, argv, reporter);
}
