// The decoder's own heap: what a decoding allocates beyond the record it fills, at its
// peak. Chains of nested records of 10, 100 and 1,000 levels and records of 10 and 10,000
// fields fill cells allocated before (so every byte counted is the decoder's); a list of
// records with escaped texts counts the peak above what the filled record keeps. The body is never
// copied: the decoder reads the caller's bytes in place. Counted by this program's own
// operator new; each figure is one decoding's, the same at every run.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/figure_reporter.h"
#include "bench/shapes.h"

#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/nimbrel.h"

namespace {

std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};

// Room before each block for its size, kept at the platform's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  const std::size_t now = heapNow.fetch_add(size) + size;
  std::size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return block + kHeader;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  heapNow.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

void operator delete(void* p, std::size_t /*size*/) noexcept { operator delete(p); }

namespace {

namespace gql = nimbrel::graphql;
using namespace nimbrel::bench;

void check(const nimbrel::Error& err) {
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::abort();
  }
}

// Runs `decode` once per iteration and reports the peak heap above what was held before
// it and what it left held, in bytes (peak_bytes), and per unit of `units` (per_unit).
template <class F>
void measure(benchmark::State& state, std::size_t units, F decode) {
  std::size_t beyond = 0;
  for (auto _ : state) {
    const std::size_t before = heapNow.load();
    heapPeak.store(before);
    decode();
    beyond = heapPeak.load() - heapNow.load();
  }
  state.counters["peak_bytes"] = static_cast<double>(beyond);
  state.counters["per_unit"] = static_cast<double>(beyond) / static_cast<double>(units);
}

void registerAll() {
  for (const std::size_t depth : {std::size_t{10}, std::size_t{100}, kDeepest}) {
    benchmark::RegisterBenchmark(
        ("Depth" + std::to_string(depth)).c_str(),
        [depth](benchmark::State& state) {
          const std::string json = chainJson(depth);
          std::vector<gql::Int> cells(depth);
          const gql::TypeInfo& type = Chain::get().types[kDeepest - depth];
          measure(state, depth, [&] {
            check(gql::jsonutil::UnmarshalInto(json, gql::ValueRef(type, cells.data())));
          });
        })
        ->Iterations(1);
  }
  for (const std::size_t width : {kNarrowest, kWidest}) {
    benchmark::RegisterBenchmark(
        ("Width" + std::to_string(width)).c_str(),
        [wide = std::make_shared<const WideRecord>(width)](benchmark::State& state) {
          std::vector<gql::Int> cells(wide->fields.size());
          measure(state, wide->fields.size(), [&] {
            check(
                gql::jsonutil::UnmarshalInto(wide->json, gql::ValueRef(wide->type, cells.data())));
          });
        })
        ->Iterations(1);
  }
  // A list of login records, one with escapes in every text.
  benchmark::RegisterBenchmark("ListBeyondRecord", [](benchmark::State& state) {
    struct UserList {
      std::vector<nimbrel::UserLoginMutation::User> Users;
      NIMBREL_RECORD(UserList, NIMBREL_FIELD(Users))
    };
    std::string json = R"({"users":[)";
    for (int i = 0; i < 1000; ++i) {
      if (i > 0) json += ',';
      json += R"({"_id":"id\u0041)" + std::to_string(i) + R"(","email":"a\"b@example.com",)" +
              R"("nickname":"Zo\u00eb","loginsCount":)" + std::to_string(i) + "}";
    }
    json += "]}";
    UserList warm;
    check(gql::jsonutil::UnmarshalGraphQL(json, gql::ref(warm)));  // describes the types
    // Room for every record before, so that the list's own growth is not counted.
    UserList list;
    list.Users.reserve(1000);
    measure(state, 1000, [&] { check(gql::jsonutil::UnmarshalGraphQL(json, gql::ref(list))); });
  })->Iterations(1);
}

void summary(const FigureReporter::Figures& bytes) {
  const auto at = [&](const char* name) {
    const auto b = bytes.find(name);
    return b == bytes.end() ? 0.0 : b->second;
  };
  std::printf("decoder heap beyond the record, at its peak:\n");
  std::printf("  chain of 10, 100, 1,000 levels: %.0f, %.0f, %.0f bytes\n", at("Depth10"),
              at("Depth100"), at("Depth1000"));
  std::printf("  records of 10 and 10,000 fields: %.0f, %.0f bytes\n", at("Width10"),
              at("Width10000"));
  std::printf("  1,000 records with escaped texts: %.0f bytes\n", at("ListBeyondRecord"));
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  FigureReporter reporter("peak_bytes", summary);
  return runBenchmarks(argc, argv, reporter);
}
