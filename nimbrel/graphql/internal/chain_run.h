// The exchange and the batch through a client's links, for graphql.cpp and batch.cpp.
#pragma once

#include <span>

#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"

namespace nimbrel::graphql {

class Chain {
 public:
  static Error Run(const Client& client, const Context& ctx, OperationKind kind,
                   const TypedValue& v, const Variables& variables, std::string_view operationName);
  static void RunAll(const Client& client, std::span<Operation> operations);

 private:
  class Runner;
};

}  // namespace nimbrel::graphql
