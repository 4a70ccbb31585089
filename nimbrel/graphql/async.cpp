#include "nimbrel/graphql/async.h"

#include <string>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/graphql/internal/chain_run.h"
#include "nimbrel/graphql/internal/shared_exchange.h"

namespace nimbrel::graphql {

namespace {

// What one operation keeps between its start and its completion.
struct Pending {
  const Client* client;
  Context ctx;
  TypedValue v;
  std::string body;  // the request views it until the exchange ends
  std::function<void(Error)> done;
  internal::Seat seat{};
};

}  // namespace

void Async::Begin(Operation::Kind kind, const Context& ctx, const TypedValue& v,
                  const Variables& variables, std::function<void(Error)> done) const {
  if (client_.chained()) {
    Chain::Start(client_, driver_, kind, ctx, v, variables, std::move(done));
    return;
  }
  // Braces: an aggregate made in place needs C++20's parenthesised form, which libc++ 14 lacks.
  auto pending = std::shared_ptr<Pending>(
      new Pending{&client_, ctx, v, std::string{}, std::move(done)});
  const auto type = Client::typeOf(kind);
  Error err = client_.prepare(type, v, variables, {}, pending->body);
  // Held until the answer comes, beside thousands of others: without the room made for
  // writing it.
  pending->body.shrink_to_fit();
  Result<ctxhttp::Request> request;
  if (!err) {
    request = client_.newRequest(ctx, type, pending->body);
    err = request.error;
  }
  if (err) {  // completes where every completion does, never on the starting thread
    driver_.Post([pending, err] { pending->done(err); });
    return;
  }
  client_.start(driver_, ctx, type, std::move(request.value), pending->seat,
                [pending](const Result<ctxhttp::Response>& sent) {
                  pending->seat.Leave();
                  // A call whose context has ended leaves the record alone: its owner may
                  // be gone.
                  Error result = !sent.error && pending->ctx.Done()
                                     ? pending->ctx.Err()
                                     : pending->client->finish(sent, pending->v);
                  pending->done(std::move(result));
                });
}

}  // namespace nimbrel::graphql
