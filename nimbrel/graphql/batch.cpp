/*
 * Runs a batch in three passes over the operations: prepare each request, exchange the prepared
 * ones together, then finish each answer into its own record; a client with links goes through the
 * chain's rounds instead.
 */
#include "nimbrel/graphql/batch.h"

#include <string>
#include <vector>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/graphql/internal/chain_run.h"
#include "nimbrel/graphql/internal/shared_exchange.h"

namespace nimbrel::graphql {

void RunAll(const Client& client, std::span<Operation> operations) {
  if (client.chained()) return Chain::RunAll(client, operations);
  // The bodies stay put while the requests that view them are sent.
  std::vector<std::string> bodies(operations.size());
  // These three lists grow together, so one index names the same member in each, but not in
  // `operations`: if the second of three fails to prepare, answers[1] belongs to operations[2].
  std::vector<ctxhttp::Request> requests;
  std::vector<Operation*> sent;
  std::vector<Client::operationType> types;
  requests.reserve(operations.size());
  for (std::size_t i = 0; i < operations.size(); ++i) {
    Operation& op = operations[i];
    const auto type = Client::typeOf(op.kind);
    op.error = client.prepare(type, op.result, op.variables, op.operationName, bodies[i]);
    if (op.error) continue;
    auto [request, err] = client.newRequest(op.ctx, type, bodies[i]);
    if (err) {
      op.error = err;
      continue;
    }
    requests.push_back(std::move(request));
    sent.push_back(&op);
    types.push_back(type);
  }
  // Sized once, after the last failure is known, because `seated` holds pointers into it that
  // growth would invalidate.
  std::vector<internal::Seat> seats(sent.size());
  std::vector<internal::Seat*> seated;
  seated.reserve(seats.size());
  for (internal::Seat& seat : seats) seated.push_back(&seat);
  std::vector<Result<ctxhttp::Response>> answers = client.exchangeAll(requests, types, seated);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    seats[i].Leave();
    sent[i]->error = client.finish(answers[i], sent[i]->result);
  }
}

}  // namespace nimbrel::graphql
