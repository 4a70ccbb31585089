// The exchange and the batch through a client's links, for graphql.cpp and batch.cpp.
#pragma once

#include <functional>
#include <span>

#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"

namespace nimbrel::graphql {

class Chain {
 public:
  static Error Run(const Client& client, const Context& ctx, OperationKind kind,
                   const TypedValue& v, const Variables& variables, std::string_view operationName);
  static void RunAll(const Client& client, std::span<Operation> operations);
  // The same call on `driver`: every attempt is sent there and every wait between attempts
  // is the driver's; `done` gets the call's result on the driver's thread.
  static void Start(const Client& client, ctxhttp::Driver& driver, OperationKind kind,
                    const Context& ctx, const TypedValue& v, const Variables& variables,
                    std::function<void(Error)> done);

 private:
  class Runner;
  class Driven;
};

}  // namespace nimbrel::graphql
