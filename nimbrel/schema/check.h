// Records checked against a schema before they run: the document a record writes, as the
// builder writes it (query.h), judged by the rules a server applies to one operation, and
// the record's members judged against the fields that fill them.
//
// clang-format off
//   struct RepoQuery { ... NIMBREL_RECORD(RepoQuery, NIMBREL_FIELD(Repository, "repository(owner: $owner, name: $name)")) };
//   auto findings = graphql::CheckQuery<RepoQuery>(schema, {{"owner", graphql::String()},
//                                                           {"name", graphql::String()}});
//   for (const graphql::Finding& f : findings) std::cerr << graphql::FormatFinding(f) << '\n';
//   // error: RepoQuery::Repository::Stras (repository.stras): Repository has no field
//   //   "stras"; did you mean "stars"? (schema line 3120)
// clang-format on
//
// Variables are given as for the operation itself; only their types count, so zero values
// do. What the document is checked for (a server refuses it otherwise; Finding::refused):
// fields on the right type, known and required arguments, argument and variable types,
// variables in allowed positions and all of them used, one field under each response key,
// selection sets on object fields and none on scalars (an array of records, or a record
// that holds its own type, is written without one), inline fragments and OneOf
// alternatives on possible types, known directives in their locations, literal values in
// tags of the right type, and an operation kind the schema has. What the members are
// checked for (the answer or the value sent does not fit): scalar kind, list or single; a
// nullable field into a member that cannot be null (a warning); enum values on both sides;
// input records against input objects, required fields included; deprecated fields and
// values (warnings); a OneOf (one_of.h) with an alternative for every object type the field
// may hold, unless it has a Fallback, and none named after an interface or union, which
// __typename never names. The introspection fields __schema and __type are not checked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/export.h"
#include "nimbrel/graphql/typeinfo.h"
#include "nimbrel/schema/schema.h"

namespace nimbrel::graphql {

enum class Severity { Error, Warning };

struct Finding {
  Severity severity = Severity::Error;
  // Whether a server refuses the document itself; otherwise the document runs, but the
  // member does not fit what comes back, or the value sent does not fit the schema.
  bool refused = false;
  // The C++ place: the record, then the members down to the one concerned
  // ("RepoQuery::Issues::Nodes::Titel"); a variable as "$name".
  std::string member;
  // The GraphQL place: the response keys down to the field ("repository.issues.nodes").
  std::string path;
  std::size_t schemaLine = 0;  // the schema text's line concerned; 0 when unknown
  std::string text;            // what is wrong, and what would put it right
  // Where the record that holds the member is described (NIMBREL_RECORD); empty when the
  // record was described at run time.
  std::string_view file;
  std::size_t line = 0;
};

enum class RootOperation { Query, Mutation, Subscription };

// The findings on an operation of `kind` whose result record is `result` (a record, or a
// reference to one as `ref` makes), with `variables`. Errors first, in document order.
NIMBREL_EXPORT std::vector<Finding> Check(const Schema& schema, RootOperation kind,
                                          const TypeInfo& result, const Variables& variables = {});

// The findings on an input record sent as a value of the input object `inputType` (by
// default the record's own name).
NIMBREL_EXPORT std::vector<Finding> CheckInput(const Schema& schema, const TypeInfo& input,
                                               std::string_view inputType = {});

template <Described R>
std::vector<Finding> CheckQuery(const Schema& schema, const Variables& variables = {}) {
  return Check(schema, RootOperation::Query, typeOf<R>(), variables);
}
template <Described R>
std::vector<Finding> CheckMutation(const Schema& schema, const Variables& variables = {}) {
  return Check(schema, RootOperation::Mutation, typeOf<R>(), variables);
}
template <Described R>
std::vector<Finding> CheckSubscription(const Schema& schema, const Variables& variables = {}) {
  return Check(schema, RootOperation::Subscription, typeOf<R>(), variables);
}
template <Described R>
std::vector<Finding> CheckInput(const Schema& schema, std::string_view inputType = {}) {
  return CheckInput(schema, typeOf<R>(), inputType);
}

// Whether any finding is an error.
NIMBREL_EXPORT bool HasErrors(const std::vector<Finding>& findings);

// One line: "error: RepoQuery::Titel (repository.titel): ... (schema line 12)".
NIMBREL_EXPORT std::string FormatFinding(const Finding& finding);

}  // namespace nimbrel::graphql
