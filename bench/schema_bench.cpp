// Reading a large public schema (1.5 MB of schema language, 5.8 MB of introspection JSON)
// and checking 100 records against it, beside graphql-js (bench/schema_graphql_js.js, run
// once under node) doing the same: buildSchema, buildClientSchema, and parse + validate of
// the document the record writes. The graphql-js rows report its own timings.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/figure_reporter.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/schema/check.h"
#include "nimbrel/schema/fetch.h"
#include "tests/support/check_schema.h"

namespace {

namespace graphql = nimbrel::graphql;

// Times turning the schema text into a schema. The text is loaded before the loop, so reading it
// is not timed, and an empty text skips the row instead of timing a parse of nothing.
void BM_ParseSchemaLanguage(benchmark::State& state) {
  const std::string sdl = nimbrel::testing::publicSchemaText("graphql");
  if (sdl.empty()) return state.SkipWithError("npm ci in sandbox/ installs the schema");
  for (auto _ : state) {
    // The result is declared inside the loop, so each iteration also pays for freeing the schema
    // it built.
    auto parsed = graphql::ParseSchema(sdl);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sdl.size()));
}
BENCHMARK(BM_ParseSchemaLanguage)->Unit(benchmark::kMillisecond);

void BM_ParseIntrospection(benchmark::State& state) {
  const std::string json = nimbrel::testing::publicSchemaText("json");
  if (json.empty()) return state.SkipWithError("npm ci in sandbox/ installs the schema");
  for (auto _ : state) {
    auto parsed = graphql::ParseIntrospection(json);
    benchmark::DoNotOptimize(parsed);
  }
  // Total bytes over all iterations: 10 passes over 5.8 MB count as 58 MB, which the library
  // divides by the elapsed time to show a rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ParseIntrospection)->Unit(benchmark::kMillisecond);

// The one record behind both sides of the comparison: CheckQuery takes it as a type, and
// graphqlJsTimes writes its document for node. A field added here changes the work of both.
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
  NIMBREL_RECORD(RepoIssues, NIMBREL_FIELD(Repository, "repository(owner: $owner, name: $name)"))
};

// 100 checks of one record of four levels against the public schema.
void BM_Check100Records(benchmark::State& state) {
  const std::string sdl = nimbrel::testing::publicSchemaText("graphql");
  if (sdl.empty()) return state.SkipWithError("npm ci in sandbox/ installs the schema");
  auto [schema, err] = graphql::ParseSchema(sdl);
  if (err) return state.SkipWithError(err.message().c_str());
  // The names must match the $owner, $name and $n written in the record's field texts;
  // graphqlJsTimes passes the same three.
  const graphql::Variables vars{
      {"owner", graphql::String()}, {"name", graphql::String()}, {"n", graphql::Int()}};
  // One check ahead of the timing, so that a record that no longer fits the schema skips the row
  // instead of timing the reporting of errors.
  const auto first = graphql::CheckQuery<RepoIssues>(schema, vars);
  if (graphql::HasErrors(first))
    return state.SkipWithError(graphql::FormatFinding(first[0]).c_str());
  for (auto _ : state) {
    // One iteration is 100 checks, so the row's time stands directly against validate100 with no
    // scaling.
    for (int i = 0; i < 100; ++i) {
      auto findings = graphql::CheckQuery<RepoIssues>(schema, vars);
      benchmark::DoNotOptimize(findings);
    }
  }
}
BENCHMARK(BM_Check100Records)->Unit(benchmark::kMicrosecond);

// graphql-js's timings in milliseconds by name, from one run of node; empty when it fails.
const std::map<std::string, double>& graphqlJsTimes() {
  // Node runs when the first graphql-js row asks, and the later rows read the same map. A failed
  // run is kept too: the map stays empty and those rows are skipped.
  static const std::map<std::string, double> times = [] {
    std::map<std::string, double> out;
    RepoIssues r;
    const std::string document = graphql::constructQuery(
        graphql::ref(r),
        {{"owner", graphql::String()}, {"name", graphql::String()}, {"n", graphql::Int()}});
    // The single quotes keep the shell from expanding $owner, $name and $n in the document, which
    // therefore must not contain a single quote itself.
    const std::string command = "node " NIMBREL_SOURCE_DIR "/bench/schema_graphql_js.js " +
                                nimbrel::testing::publicSchemaPath("graphql") + " " +
                                nimbrel::testing::publicSchemaPath("json") + " '" + document + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    // Room for the 63 characters that %63s may store and the terminating null; change the two
    // together.
    char name[64];
    double ms = 0;
    while (std::fscanf(p, "%63s %lf", name, &ms) == 2) out[name] = ms;
    pclose(p);
    return out;
  }();
  return times;
}

// A row of graphql-js's timing of `name`, as this benchmark's own time.
void graphqlJsRow(benchmark::State& state, const std::string& name) {
  const auto t = graphqlJsTimes().find(name);
  if (t == graphqlJsTimes().end()) return state.SkipWithError("node did not run graphql-js");
  // SetIterationTime takes seconds and the map holds milliseconds: 250 becomes 0.25.
  for (auto _ : state) state.SetIterationTime(t->second / 1000);
}

void BM_GraphQLJsBuildSchema(benchmark::State& state) { graphqlJsRow(state, "buildSchema"); }
// Without UseManualTime the row would show the time of a nearly empty loop. One iteration is
// enough, since each would report the same stored number.
BENCHMARK(BM_GraphQLJsBuildSchema)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_GraphQLJsBuildClientSchema(benchmark::State& state) {
  graphqlJsRow(state, "buildClientSchema");
}
BENCHMARK(BM_GraphQLJsBuildClientSchema)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
void BM_GraphQLJsValidate100(benchmark::State& state) { graphqlJsRow(state, "validate100"); }
BENCHMARK(BM_GraphQLJsValidate100)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

void summary(const FigureReporter::Figures& times) {
  // Rows are looked up by bare function name, without suffixes such as the iteration count.
  // Figures come in each row's own unit, so both rows of a pair must be registered with the same
  // one.
  const std::pair<const char*, const char*> rows[] = {
      {"BM_GraphQLJsBuildSchema", "BM_ParseSchemaLanguage"},
      {"BM_GraphQLJsBuildClientSchema", "BM_ParseIntrospection"},
      {"BM_GraphQLJsValidate100", "BM_Check100Records"}};
  for (const auto& [theirs, ours] : rows) {
    const double ratio = ratioOf(times, theirs, ours);
    // Above 1 means graphql-js took longer: 300 ms over 20 ms prints 15.0. The ratio is 0, and no
    // line is printed, when either row was filtered out or skipped.
    if (ratio > 0) std::printf("%s / %s = %.1f\n", theirs, ours, ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  FigureReporter reporter("", summary);
  return runBenchmarks(argc, argv, reporter);
}
