// Peak heap of the console while it shows a large body (printLogLine) and prints a large
// record (printJSON, the encoder's compact text included), for each shape that used to cost many
// times the body: one long string, a long flat list and deep lists. Every allocation passes through
// the counting operator new below; the figure is the highest heap in use during the call above what
// was in use before it, as a multiple of the body's size, against the goal of 3. Standard output
// goes to /dev/null meanwhile.
//
// NIMBREL_BENCH_BODY_MB sets the body size (default 100).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "demo/console.h"
#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/scalar.h"

namespace {

std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};

// Each block carries its size in front of it, so that delete knows what it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = heapInUse.fetch_add(size) + size;
  std::size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void uncounted(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  heapInUse.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { uncounted(p); }

namespace {

namespace gql = nimbrel::graphql;

constexpr double kGoal = 3.0;

std::size_t bodySize() {
  const char* mb = std::getenv("NIMBREL_BENCH_BODY_MB");
  return static_cast<std::size_t>(mb != nullptr ? std::atof(mb) * 1e6 : 100e6);
}

// One string of text with an escape and a character outside ASCII now and then.
std::string longString(std::size_t size) {
  std::string s = R"({"data":{"text":")";
  while (s.size() + 4 < size) s += (s.size() % 1024 == 0) ? "\\n\xc3\xa9" : "x";
  return s + "\"}}";
}

// A list of small numbers.
std::string flatList(std::size_t size) {
  std::string s = "[7";
  while (s.size() + 3 < size) s += ",7";
  return s + "]";
}

// A list of lists nested `depth` deep, one after the other.
std::string deepLists(std::size_t size, std::size_t depth) {
  const std::string unit = std::string(depth, '[') + "1" + std::string(depth, ']');
  std::string s = "[" + unit;
  while (s.size() + unit.size() + 2 < size) s += "," + unit;
  return s + "]";
}

constexpr std::size_t kDeep = 50;

std::string shape(int which) {
  switch (which) {
    case 0:
      return longString(bodySize());
    case 1:
      return flatList(bodySize());
    case 2:
      return deepLists(bodySize(), kDeep);
    default:
      // The deepest nesting the formatter takes (the outer list is one level), over 400 KB.
      return deepLists(400000, 9999);
  }
}

const char* const kShapeNames[] = {"LongString", "FlatList", "DeepLists50", "DeepLists10000"};

// Deep lists as a record: each level a list of the next.
struct Tree {
  std::vector<Tree> Children;
  NIMBREL_RECORD(Tree, NIMBREL_FIELD(Children))
};

// Chains of `depth` levels side by side under one root, about `size` bytes of JSON.
Tree forest(std::size_t size, std::size_t depth) {
  constexpr std::size_t kLevel = sizeof(R"({"Children":[]})") - 1;
  Tree root;
  root.Children.resize(size / (kLevel * depth));
  for (Tree& chain : root.Children) {
    Tree* t = &chain;
    for (std::size_t d = 1; d < depth; ++d) t = &t->Children.emplace_back();
  }
  return root;
}

struct StringRecord {
  gql::String Text;
  NIMBREL_RECORD(StringRecord, NIMBREL_FIELD(Text))
};
struct ListRecord {
  std::vector<gql::Int> Values;
  NIMBREL_RECORD(ListRecord, NIMBREL_FIELD(Values))
};

// Standard output on /dev/null while alive.
class Discard {
 public:
  Discard() : saved_(::dup(STDOUT_FILENO)) {
    std::cout.flush();
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~Discard() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  Discard(const Discard&) = delete;
  Discard& operator=(const Discard&) = delete;

 private:
  int saved_;
};

// The figure of each run, for the summary at the end.
std::vector<std::pair<std::string, double>> figures;

template <class Call>
void measure(benchmark::State& state, const std::string& what, std::size_t body, Call call) {
  double multiple = 0;
  for (auto _ : state) {
    const Discard discard;
    const std::size_t before = heapInUse.load();
    heapPeak.store(before);
    call();
    multiple = static_cast<double>(heapPeak.load() - before) / static_cast<double>(body);
  }
  state.counters["heap_x_body"] = multiple;
  state.counters["body_MB"] = static_cast<double>(body) / 1e6;
  figures.emplace_back(what, multiple);
}

void ShowBody(benchmark::State& state) {
  const std::string body = shape(static_cast<int>(state.range(0)));
  measure(state, std::string("ShowBody ") + kShapeNames[state.range(0)], body.size(),
          [&] { nimbrel::console::printLogLine(body); });
}

void PrintRecord(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  if (which == 0) {
    StringRecord r;
    r.Text = std::string(bodySize(), 'x');
    measure(state, "PrintRecord LongString", r.Text.value.size(),
            [&] { nimbrel::console::printJSON(r); });
  } else if (which == 1) {
    ListRecord r;
    r.Values.assign(bodySize() / 2, gql::Int(7));
    measure(state, "PrintRecord FlatList", r.Values.size() * 2,
            [&] { nimbrel::console::printJSON(r); });
  } else {
    // The encoder recurses once per level: a record is not nested as deep as a body.
    const Tree r = which == 2 ? forest(bodySize(), kDeep) : forest(400000, 1000);
    std::string compact;
    (void)gql::encodeValue(compact, gql::typeOf<Tree>(), &r);
    measure(state, which == 2 ? "PrintRecord DeepLists50" : "PrintRecord DeepLists1000",
            compact.size(), [&] { nimbrel::console::printJSON(r); });
  }
}

BENCHMARK(ShowBody)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(PrintRecord)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\npeak heap above baseline, as a multiple of the body (goal %.0fx):\n", kGoal);
  for (const auto& [name, multiple] : figures) {
    std::printf("  %-28s %6.2fx  %s\n", name.c_str(), multiple,
                multiple <= kGoal ? "within the goal" : "OVER THE GOAL");
  }
  return 0;
}
