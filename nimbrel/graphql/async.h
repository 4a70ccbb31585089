// GraphQL operations that return at once and complete later on a driver
// (nimbrel/ctxhttp/driver.h): the same exchange as Query and Mutate, through the client's
// Links (each wait between attempts a timer of the driver's), its result given to a
// callback, a std::future or a coroutine, whichever the last argument asks for.
//
//   ctxhttp::Driver driver;                             // turns itself on its own thread
//   graphql::Async async(client, driver);
//   async.Query(ctx, q, vars, [&](Error err) { ... });          // a callback
//   std::future<Error> f = async.Query(ctx, q, graphql::useFuture);
//   Error err = co_await async.Query(ctx, q, graphql::useAwait);  // in a coroutine
//
// Under co_await, variables go in named, not braced: g++ 12 refuses a braced list inside a
// co_await expression ("array used as initializer").
//
//   graphql::Variables vars{{"login", graphql::String("ann")}};
//   Error err = co_await async.Query(ctx, q, std::move(vars), graphql::useAwait);
//
// Starting never waits for the network: the document and the body are made, and the request
// lines logged, on the starting thread; the answer is read, logged and decoded into the
// record on the thread that turns the driver, where the callback runs and the coroutine
// resumes (a future is made ready there). The client and the record must outlive the
// completion; the context governs the operation as it does Query's (a cancel or a deadline
// completes it with the context's error at once), and destroying the driver completes it
// with a Canceled error.
//
// A callback that throws, or a coroutine whose promise lets the exception out of its resume,
// throws on the driver's thread: the operation is over by then, and the driver goes on. A
// loop that turns the driver gets the exception out of its call into the driver (through
// the Asio adapter, out of io_context::run); on the driver's own thread it goes to
// DriverOptions::onCompletionException, std::terminate when that is unset
// (nimbrel/ctxhttp/driver.h).
#pragma once

#include <concepts>
#include <coroutine>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

// Ask for a std::future<Error>.
struct UseFuture {};
inline constexpr UseFuture useFuture{};
// Ask for an awaitable whose co_await gives the Error.
struct UseAwait {};
inline constexpr UseAwait useAwait{};

// What an operation's last argument may be: a callback taking the Error, or one of the two
// tokens above.
// clang-format off
template <class T>
concept CompletionToken = std::same_as<std::remove_cvref_t<T>, UseFuture> ||
                          std::same_as<std::remove_cvref_t<T>, UseAwait> ||
                          std::invocable<std::remove_cvref_t<T>&, Error>;
// clang-format on

// A client's operations on a driver. Cheap to make: it refers to both, owning neither.
// Operations may start from any number of threads at once.
class NIMBREL_EXPORT Async {
 public:
  Async(const Client& client, ctxhttp::Driver& driver) : client_(client), driver_(driver) {}

  // `q` is a record variable, as for Client::Query.
  template <detail::RecordArgument R, CompletionToken Token>
  auto Query(const Context& ctx, R&& q, Variables variables, Token&& token) const {
    return start(Operation::Kind::Query, ctx, detail::resultRef(std::forward<R>(q)),
                 std::move(variables), std::forward<Token>(token));
  }
  template <detail::RecordArgument R, CompletionToken Token>
  auto Query(const Context& ctx, R&& q, Token&& token) const {
    return Query(ctx, std::forward<R>(q), Variables{}, std::forward<Token>(token));
  }
  template <detail::RecordArgument R, CompletionToken Token>
  auto Mutate(const Context& ctx, R&& m, Variables variables, Token&& token) const {
    return start(Operation::Kind::Mutation, ctx, detail::resultRef(std::forward<R>(m)),
                 std::move(variables), std::forward<Token>(token));
  }
  template <detail::RecordArgument R, CompletionToken Token>
  auto Mutate(const Context& ctx, R&& m, Token&& token) const {
    return Mutate(ctx, std::forward<R>(m), Variables{}, std::forward<Token>(token));
  }

  // The one way every form starts: `done` gets what Query or Mutate would have returned.
  void Begin(Operation::Kind kind, const Context& ctx, const TypedValue& v,
             const Variables& variables, std::function<void(Error)> done) const;

  // What co_await waits on: the operation starts when the coroutine suspends. Destroying
  // the coroutine while it waits (on the thread that turns the driver, or while nothing
  // turns it) cancels the operation, whose completion then touches neither the coroutine
  // nor its record.
  class [[nodiscard]] Awaiter {
   public:
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    ~Awaiter() {
      if (!state_) return;
      {
        const std::lock_guard lock(state_->mutex);
        if (state_->over) return;
        state_->over = true;
      }
      cancel_();
    }

    [[nodiscard]] bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
      auto [ctx, cancel] = WithCancel(ctx_);
      cancel_ = std::move(cancel);
      state_ = std::make_shared<State>();
      state_->waiting = waiting;
      // Nothing of this object is touched once the operation has started: it may resume
      // the coroutine, on the driver's thread, before Begin has returned.
      Async(client_, driver_).Begin(kind_, ctx, v_, variables_, [state = state_](Error err) {
        {
          const std::lock_guard lock(state->mutex);
          if (state->over) return;  // the coroutine is gone
          state->over = true;
          state->error = std::move(err);
        }
        state->waiting.resume();
      });
    }
    Error await_resume() { return std::move(state_->error); }

   private:
    friend class Async;
    // Shared with the completion, which may outlive the coroutine.
    struct State {
      std::mutex mutex;
      bool over = false;  // resumed, or the coroutine destroyed
      std::coroutine_handle<> waiting;
      Error error;
    };

    Awaiter(const Async& async, Operation::Kind kind, const Context& ctx, TypedValue v,
            Variables variables)
        : client_(async.client_),
          driver_(async.driver_),
          kind_(kind),
          ctx_(ctx),
          v_(std::move(v)),
          variables_(std::move(variables)) {}

    const Client& client_;
    ctxhttp::Driver& driver_;
    Operation::Kind kind_;
    Context ctx_;
    TypedValue v_;
    Variables variables_;
    std::shared_ptr<State> state_;
    std::function<void()> cancel_;
  };

 private:
  template <CompletionToken Token>
  auto start(Operation::Kind kind, const Context& ctx, TypedValue v, Variables variables,
             Token&& token) const {
    using Plain = std::remove_cvref_t<Token>;
    if constexpr (std::same_as<Plain, UseAwait>) {
      return Awaiter(*this, kind, ctx, std::move(v), std::move(variables));
    } else if constexpr (std::same_as<Plain, UseFuture>) {
      auto promise = std::make_shared<std::promise<Error>>();
      std::future<Error> future = promise->get_future();
      Begin(kind, ctx, v, variables, [promise](Error err) { promise->set_value(std::move(err)); });
      return future;
    } else {
      Begin(kind, ctx, v, variables, std::function<void(Error)>(std::forward<Token>(token)));
    }
  }

  const Client& client_;
  ctxhttp::Driver& driver_;
};

}  // namespace nimbrel::graphql
