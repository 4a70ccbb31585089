// Built by the tests in tests/CMakeLists.txt: an operation is given a temporary or a const
// record, which its answer could not fill. Each NIMBREL_CASE_* must not compile, and the
// compiler's first message must name the record's type; without a case (a record
// variable) the source must build.
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"

namespace graphql = nimbrel::graphql;

struct SetRoleM {
  graphql::String Role;
  NIMBREL_RECORD(SetRoleM, NIMBREL_FIELD(Role, "setRole(id: $id)"))
};

nimbrel::Error run(const graphql::Client& client) {
  const nimbrel::Context ctx = nimbrel::Context::Background();
#if defined(NIMBREL_CASE_TEMPORARY)
  return client.Mutate(ctx, SetRoleM{});
#elif defined(NIMBREL_CASE_CONST)
  const SetRoleM m;
  return client.Query(ctx, m, {}, "Role");
#elif defined(NIMBREL_CASE_BATCH)
  graphql::Operation op = graphql::Operation::Mutation(ctx, SetRoleM{});
  return op.error;
#else
  SetRoleM m;
  graphql::Operation op = graphql::Operation::Mutation(ctx, m);
  if (nimbrel::Error err = client.Query(ctx, m, {}, "Role")) return err;
  return client.Mutate(ctx, m);
#endif
}
