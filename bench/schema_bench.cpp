// Reading a large public schema (1.5 MB of schema language, 5.8 MB of introspection JSON)
// and checking records against it.
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/schema/check.h"
#include "nimbrel/schema/introspection.h"

namespace {

namespace graphql = nimbrel::graphql;

std::string schemaFile(const char* ext) {
  std::ifstream in(std::string(NIMBREL_SOURCE_DIR) +
                   "/sandbox/node_modules/@octokit/graphql-schema/schema." + ext);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_ParseSchemaLanguage(benchmark::State& state) {
  const std::string sdl = schemaFile("graphql");
  if (sdl.empty()) return state.SkipWithError("npm ci in sandbox/ installs the schema");
  for (auto _ : state) {
    auto parsed = graphql::ParseSchema(sdl);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sdl.size()));
}
BENCHMARK(BM_ParseSchemaLanguage)->Unit(benchmark::kMillisecond);

void BM_ParseIntrospection(benchmark::State& state) {
  const std::string json = schemaFile("json");
  if (json.empty()) return state.SkipWithError("npm ci in sandbox/ installs the schema");
  for (auto _ : state) {
    auto parsed = graphql::ParseIntrospection(json);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ParseIntrospection)->Unit(benchmark::kMillisecond);

struct RepoIssues {
  struct Repository {
    graphql::ID Id;
    graphql::String Name;
    graphql::Int StargazerCount;
    struct Issues {
      struct Node {
        graphql::String Title;
        graphql::Int Number;
        struct Author {
          graphql::String Login;
          NIMBREL_RECORD(Author, NIMBREL_FIELD(Login))
        };
        std::optional<Author> Author;
        NIMBREL_RECORD(Node, NIMBREL_FIELD(Title), NIMBREL_FIELD(Number), NIMBREL_FIELD(Author))
      };
      std::vector<std::optional<Node>> Nodes;
      graphql::Int TotalCount;
      NIMBREL_RECORD(Issues, NIMBREL_FIELD(Nodes), NIMBREL_FIELD(TotalCount))
    } Issues;
    NIMBREL_RECORD(Repository, NIMBREL_FIELD(Id), NIMBREL_FIELD(Name),
                   NIMBREL_FIELD(StargazerCount),
                   NIMBREL_FIELD(Issues, "issues(first: $n, states: [OPEN])"))
  };
  std::optional<Repository> Repository;
  NIMBREL_RECORD(RepoIssues,
                 NIMBREL_FIELD(Repository, "repository(owner: $owner, name: $name)"))
};

// 100 checks of one record of four levels against the public schema.
void BM_Check100Records(benchmark::State& state) {
  const std::string sdl = schemaFile("graphql");
  if (sdl.empty()) return state.SkipWithError("npm ci in sandbox/ installs the schema");
  auto [schema, err] = graphql::ParseSchema(sdl);
  if (err) return state.SkipWithError(err.message().c_str());
  const graphql::Variables vars{
      {"owner", graphql::String()}, {"name", graphql::String()}, {"n", graphql::Int()}};
  const auto first = graphql::CheckQuery<RepoIssues>(schema, vars);
  if (graphql::HasErrors(first)) return state.SkipWithError(graphql::FormatFinding(first[0]).c_str());
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      auto findings = graphql::CheckQuery<RepoIssues>(schema, vars);
      benchmark::DoNotOptimize(findings);
    }
  }
}
BENCHMARK(BM_Check100Records)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
