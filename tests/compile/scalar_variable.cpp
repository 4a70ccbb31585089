// Built by the tests in tests/CMakeLists.txt: a variable of a custom scalar that names no
// GraphQL type. Each NIMBREL_CASE_* must not compile, and the compiler's first message must
// name the value's type and say what to add; without a case the source must build, the
// unnamed scalar serving in a result.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"

namespace graphql = nimbrel::graphql;

// Decodes itself but names no GraphQL type.
struct Opaque {
  std::string text;
  nimbrel::Error UnmarshalJSON(std::string_view json) {
    text = json;
    return {};
  }
  nimbrel::Error MarshalJSON(std::string& out) const {
    out += text;
    return {};
  }
};

struct Stamp {
  std::string text;
  nimbrel::Error UnmarshalJSON(std::string_view json) {
    text = json;
    return {};
  }
  static constexpr std::string_view graphqlName = "Stamp";
};

struct Item {
  Opaque Value;
  NIMBREL_RECORD(Item, NIMBREL_FIELD(Value, "item(at: $at)"))
};

std::string documentOfItem() {
  Item item;
#if defined(NIMBREL_CASE_SCALAR)
  return graphql::constructQuery(graphql::ref(item), {{"at", Opaque{"1"}}});
#elif defined(NIMBREL_CASE_LIST)
  return graphql::constructQuery(graphql::ref(item), {{"at", std::vector<Opaque>{}}});
#elif defined(NIMBREL_CASE_OPTIONAL)
  return graphql::constructQuery(graphql::ref(item), {{"at", std::optional<Opaque>{}}});
#else
  return graphql::constructQuery(graphql::ref(item), {{"at", Stamp{"1"}}});
#endif
}
