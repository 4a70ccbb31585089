// Record types described at run time for the decoder's benchmarks, so that a record of
// 10,000 fields and a chain of 1,000 distinct record types need no such source: every
// field is an Int in one flat array of cells, and each field's address function picks its
// cell.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::bench {

namespace gql = nimbrel::graphql;

template <std::size_t I>
void* cellAt(void* p) {
  return static_cast<gql::Int*>(p) + I;
}

inline constexpr std::size_t kNarrowest = 10;
inline constexpr std::size_t kWidest = 10000;
inline constexpr std::size_t kShallowest = 10;
inline constexpr std::size_t kDeepest = 1000;

using CellAddress = void* (*)(void*);
template <std::size_t... I>
constexpr std::array<CellAddress, sizeof...(I)> cellTable(std::index_sequence<I...>) {
  return {&cellAt<I>...};
}
inline constexpr auto kCells = cellTable(std::make_index_sequence<kWidest>());

// A record type of `width` Int fields named f0, f1, ... over consecutive cells.
struct WideRecord {
  std::vector<std::string> names;
  std::vector<gql::FieldInfo> fields;
  gql::TypeInfo type;
  std::string json;  // an object with every field once, in order

  explicit WideRecord(std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) names.push_back("f" + std::to_string(i));
    json = "{";
    for (std::size_t i = 0; i < width; ++i) {
      fields.emplace_back(names[i], std::string(), &gql::typeOf<gql::Int>, false, kCells[i]);
      if (i > 0) json += ',';
      json += '"' + names[i] + "\":" + std::to_string(i);
    }
    json += '}';
    type = gql::recordType("Wide", fields);
  }
};

// A chain of kDeepest distinct record types: level d has "v" in its own cell and "next",
// the record of level d + 1, in the cell after it; the last level has "v" only.
struct Chain {
  std::array<gql::TypeInfo, kDeepest> types;
  std::vector<gql::FieldInfo> fields;  // two per level
  static const Chain& get();
};

template <std::size_t D>
const gql::TypeInfo& levelType() {
  return Chain::get().types[D];
}
template <std::size_t... D>
constexpr std::array<gql::TypeGetter, sizeof...(D)> levelTable(std::index_sequence<D...>) {
  return {&levelType<D>...};
}
inline constexpr auto kLevels = levelTable(std::make_index_sequence<kDeepest>());

inline const Chain& Chain::get() {
  static const auto chain = [] {
    auto c = std::make_unique<Chain>();
    c->fields.reserve(2 * kDeepest);
    for (std::size_t d = 0; d < kDeepest; ++d) {
      c->fields.emplace_back("V", std::string(), &gql::typeOf<gql::Int>, false, kCells[0]);
      c->fields.emplace_back("Next", std::string(), d + 1 < kDeepest ? kLevels[d + 1] : kLevels[d],
                             false, kCells[1]);
      c->types[d] = gql::recordType(
          "Level",
          std::span<const gql::FieldInfo>(c->fields.data() + 2 * d, d + 1 < kDeepest ? 2 : 1));
    }
    return c;
  }();
  return *chain;
}

// The JSON of a chain of `depth` levels, starting at the level that ends after `depth`.
inline std::string chainJson(std::size_t depth) {
  std::string out;
  for (std::size_t d = 0; d < depth; ++d) out += R"({"v":)" + std::to_string(d) + R"(,"next":)";
  out.resize(out.size() - std::string_view(R"(,"next":)").size());
  out.append(depth, '}');
  return out;
}

}  // namespace nimbrel::bench
