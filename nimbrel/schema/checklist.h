// Records listed once and checked against a schema together: at build time by the CMake
// function nimbrel_check_records (cmake/nimbrelSchemaCheck.cmake), from a unit test, or at
// start-up against a live server's schema (FetchSchema).
//
// clang-format off
//   void nimbrelCheckRecords(nimbrel::graphql::CheckList& list) {   // the build-time list
//     list.query<RepoQuery>({{"owner", graphql::String()}});
//     list.mutation<AddIssue>({{"input", AddIssueInput{}}});
//     list.input<AddIssueInput>();
//   }
//   for (const auto& f : list.run(schema)) std::cerr << graphql::DiagnosticLine(f) << '\n';
//   // records.h:12: error: RepoQuery::Titel (repository.titel): Repository has no field ...
// clang-format on
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/export.h"
#include "nimbrel/graphql/typeinfo.h"
#include "nimbrel/schema/check.h"
#include "nimbrel/schema/schema.h"

namespace nimbrel::graphql {

class NIMBREL_EXPORT CheckList {
 public:
  // Each adds one check; `file` and `line` default to the line that lists it, where a
  // finding is reported when its record was described at run time.
  template <Described R>
  void query(Variables variables = {}, const char* file = __builtin_FILE(),
             unsigned line = __builtin_LINE()) {
    add({Entry::Query, typeOf<R>, std::move(variables), {}, file, line});
  }
  template <Described R>
  void mutation(Variables variables = {}, const char* file = __builtin_FILE(),
                unsigned line = __builtin_LINE()) {
    add({Entry::Mutation, typeOf<R>, std::move(variables), {}, file, line});
  }
  template <Described R>
  void subscription(Variables variables = {}, const char* file = __builtin_FILE(),
                    unsigned line = __builtin_LINE()) {
    add({Entry::Subscription, typeOf<R>, std::move(variables), {}, file, line});
  }
  // An input record, against the input object of its own name or `inputType`.
  template <Described R>
  void input(std::string_view inputType = {}, const char* file = __builtin_FILE(),
             unsigned line = __builtin_LINE()) {
    add({Entry::Input, typeOf<R>, {}, std::string(inputType), file, line});
  }

  // Every check's findings, in the order listed; each names the file and line of the
  // record concerned, or of the listing line.
  std::vector<Finding> run(const Schema& schema) const;

 private:
  struct Entry {
    enum Kind { Query, Mutation, Subscription, Input } kind;
    TypeGetter type;
    Variables variables;
    std::string inputType;
    const char* file;
    unsigned line;
  };
  void add(Entry entry);

  std::vector<Entry> entries_;
};

// A finding as a compiler writes a diagnostic, which IDEs jump to:
// "FILE:LINE: error: MEMBER (PATH): TEXT (schema line N)".
NIMBREL_EXPORT std::string DiagnosticLine(const Finding& finding);

}  // namespace nimbrel::graphql
