// Built by the tests in tests/CMakeLists.txt: a record derived from a described record, with
// the base not first among its bases. Without a description of its own it must not
// compile; with one (NIMBREL_DESCRIBE_DERIVED) it must.
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"

namespace graphql = nimbrel::graphql;

struct Base {
  graphql::String A;
  NIMBREL_RECORD(Base, NIMBREL_FIELD(A))
};

struct Other {
  int pad = 0;
};

struct Derived : Other, Base {
  graphql::String B;
#ifdef NIMBREL_DESCRIBE_DERIVED
  NIMBREL_RECORD(Derived, NIMBREL_EMBED(Base), NIMBREL_FIELD(B))
#endif
};

std::string documentOfDerived() {
  Derived d;
  return graphql::constructQuery(graphql::ref(d));
}
