// Built by the tests in tests/CMakeLists.txt: a record member or a variable of a type
// without a description. Each NIMBREL_CASE_* must not compile, and the compiler's first
// message must name the member or the value's type and say what is missing; without a
// case the source must build.
#include <map>
#include <string>

#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"

namespace graphql = nimbrel::graphql;

#if defined(NIMBREL_CASE_NESTED)
struct Outer {
  struct Nested {
    graphql::String Name;
  } Inner;
  NIMBREL_RECORD(Outer, NIMBREL_FIELD(Inner))
};
#elif defined(NIMBREL_CASE_MAP)
struct Outer {
  std::map<std::string, int> Labels;
  NIMBREL_RECORD(Outer, NIMBREL_FIELD(Labels))
};
#elif defined(NIMBREL_CASE_ENUM)
enum class Colour { Red, Green };
struct Outer {
  Colour Shade;
  NIMBREL_RECORD(Outer, NIMBREL_FIELD(Shade))
};
#else
struct Outer {
  graphql::String Name;
  NIMBREL_RECORD(Outer, NIMBREL_FIELD(Name))
};
#endif

std::string documentOfOuter() {
  Outer o;
#if defined(NIMBREL_CASE_TEXT_VARIABLE)
  const char* login = "ann";
  return graphql::constructQuery(graphql::ref(o), {{"login", login}});
#else
  return graphql::constructQuery(graphql::ref(o), {{"login", graphql::String("ann")}});
#endif
}
