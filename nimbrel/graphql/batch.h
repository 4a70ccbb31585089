// Several GraphQL operations at once on the caller's thread: every request is sent before
// any answer is awaited, all of them driven together by the client's transport (one multi
// handle for the default one: HTTP/2 streams on one connection over TLS when the server
// offers it, as many at once as the server allows (past its SETTINGS_MAX_CONCURRENT_STREAMS
// another connection opens; on a connection the batch itself opens, members past 100 may
// take others, as libcurl assumes 100 until the server's settings arrive), otherwise up to
// TransportOptions::maxConnectionsPerHost connections). The HTTP client's request editor
// sees each request and the batch stays whole; a transport that decorates the default one
// keeps it whole only by overriding RoundTripAll.
//
// clang-format off
//   ViewerQuery a, b;
//   std::vector<graphql::Operation> ops{
//       graphql::Operation::Query(ctx, a),
//       graphql::Operation::Query(ctx, b, {{"login", graphql::String("x")}}),
//   };
//   graphql::RunAll(client, ops);
//   if (ops[1].error) { ... }  // each operation fails or succeeds on its own
// clang-format on
//
#pragma once

#include <span>
#include <string>
#include <utility>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/chain.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

// One member of a batch: what Query or Mutate takes, and afterwards what it returned.
struct Operation {
  using Kind = OperationKind;

  // `record` is a record variable: a temporary or a const record does not compile.
  template <detail::RecordArgument R>
  static Operation Query(const Context& ctx, R&& record, Variables variables = {},
                         std::string operationName = {}) {
    return {Kind::Query,
            ctx,
            detail::resultRef(std::forward<R>(record)),
            std::move(variables),
            std::move(operationName),
            {}};
  }
  template <detail::RecordArgument R>
  static Operation Mutation(const Context& ctx, R&& record, Variables variables = {},
                            std::string operationName = {}) {
    return {Kind::Mutation,
            ctx,
            detail::resultRef(std::forward<R>(record)),
            std::move(variables),
            std::move(operationName),
            {}};
  }

  Kind kind = Kind::Query;
  Context ctx = Context::Background();  // governs this member alone
  TypedValue result;                    // the record the answer fills (see `ref`)
  Variables variables;
  std::string operationName;  // as Query's: "" for the record's own name, or none
  Error error;                // set by RunAll: what Query or Mutate would have returned
};

// Runs every operation of `operations` through `client` at once and returns when the last
// has ended; each one's `error` is set as Query or Mutate would return it, and one that
// fails or whose context finishes leaves the others undisturbed. `client.Log` receives
// each exchange's lines whole and in order: every request's first, in the order of
// `operations`, then each answer's. Safe to call from several threads at once, as Query.
NIMBREL_EXPORT void RunAll(const Client& client, std::span<Operation> operations);

}  // namespace nimbrel::graphql
