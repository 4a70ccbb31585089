// Cancellation contexts: every exchange runs under one. A context is done once it is
// cancelled or its deadline has passed; a derived context is also done when its parent is.
//
//   auto [ctx, cancel] = nimbrel::WithTimeout(nimbrel::Context::Background(), 2s);
//   nimbrel::Error err = client.Query(ctx, q);   // "context deadline exceeded" after 2 s
//
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel {

class NIMBREL_EXPORT Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The context that never finishes and has no deadline.
  static Context Background();

  // True once cancelled or past the deadline, this context's or an ancestor's.
  bool Done() const;
  // Success while not done; otherwise "context canceled" or "context deadline exceeded".
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;  // never null

  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
};

// A child of `parent` and the function that cancels it (safe to call from any thread,
// any number of times).
NIMBREL_EXPORT std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
NIMBREL_EXPORT std::pair<Context, std::function<void()>> WithDeadline(
    const Context& parent, Context::Clock::time_point deadline);
NIMBREL_EXPORT std::pair<Context, std::function<void()>> WithTimeout(
    const Context& parent, Context::Clock::duration timeout);

}  // namespace nimbrel
