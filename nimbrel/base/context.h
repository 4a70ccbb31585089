// Cancellation contexts: every exchange runs under one. A context is done once it is
// cancelled or its deadline has passed; a derived context is also done when its parent is.
//
//   auto [ctx, cancel] = nimbrel::WithTimeout(nimbrel::Context::Background(), 2s);
//   nimbrel::Error err = client.Query(ctx, q);   // "context deadline exceeded" after 2 s
//
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel {

class Context;

// A registration made by Context::OnCancel; dropping it withdraws the function. Move only.
class NIMBREL_EXPORT CancelWatch {
 public:
  CancelWatch() = default;
  CancelWatch(CancelWatch&&) noexcept = default;
  CancelWatch& operator=(CancelWatch&& other) noexcept;
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch();

 private:
  friend class Context;
  struct Entry {
    std::shared_ptr<void> state;  // a Context::State
    std::uint64_t id;
  };
  void Withdraw();
  std::vector<Entry> entries_;  // one for each cancellable context of the chain
};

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

  // Calls `onCancel` once when this context or an ancestor is cancelled, on the thread that
  // cancels it (here, before returning, when one already is); a deadline calls nothing.
  // The function runs under no lock and must not drop the returned watch; dropping the
  // watch elsewhere withdraws it, though a call already begun may still be running.
  [[nodiscard]] CancelWatch OnCancel(const std::function<void()>& onCancel) const;

 private:
  friend class CancelWatch;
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
// The deadline `timeout` from now; one beyond the clock's range is its last time point
// (Clock::duration::max() never comes), a negative one past already.
NIMBREL_EXPORT std::pair<Context, std::function<void()>> WithTimeout(
    const Context& parent, Context::Clock::duration timeout);

}  // namespace nimbrel
