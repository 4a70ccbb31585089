// Built by a test in tests/CMakeLists.txt: the forms of co_await that docs/async.md and
// nimbrel/graphql/async.h show must build with every compiler the project supports
// (g++ 12 refuses a braced list of variables inside a co_await expression).
#include <coroutine>
#include <exception>
#include <utility>

#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/scalar.h"

namespace graphql = nimbrel::graphql;

struct UserQuery {
  struct User {
    graphql::String Name;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Name))
  } User;
  NIMBREL_RECORD(UserQuery, NIMBREL_FIELD(User, "user(login: $login)"))
};

struct Task {
  struct promise_type {
    Task get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

Task lookUp(graphql::Async async, UserQuery& q, nimbrel::Error& out) {
  const nimbrel::Context ctx = nimbrel::Context::Background();
  graphql::Variables vars{{"login", graphql::String("ann")}};
  out = co_await async.Query(ctx, q, std::move(vars), graphql::useAwait);
  if (out) co_return;
  out = co_await async.Query(ctx, q, graphql::useAwait);
  if (out) co_return;
  graphql::Variables again{{"login", graphql::String("bob")}};
  out = co_await async.Mutate(ctx, q, std::move(again), graphql::useAwait);
}
