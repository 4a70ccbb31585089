#include "nimbrel/base/context.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>

#include "nimbrel/base/internal/saturate.h"

namespace nimbrel {

namespace {
constexpr Context::Clock::rep kNever = std::numeric_limits<Context::Clock::rep>::max();
}  // namespace

// Done-ness is computed when asked rather than pushed to children: a child looks at its own
// cancel time and deadline and then its parent's. Keeping the time of the cancel lets Err
// tell which of a cancel and a deadline came first without any lock.
// A function given to OnCancel, registered with every cancellable context of a chain and
// called by whichever is cancelled first.
struct Once {
  std::atomic<bool> called{false};
  std::function<void()> function;

  void operator()() {
    if (!called.exchange(true, std::memory_order_acq_rel)) function();
  }
};

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  std::atomic<Clock::rep> canceledAt{kNever};  // steady-clock ticks of the first cancel
  bool cancellable = true;                     // false for the background alone
  // What OnCancel registered here; emptied by the cancel that calls it.
  std::mutex watchMutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Once>>> watchers;
  std::uint64_t nextWatch = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Releases the ancestors this state alone keeps one by one, so that dropping a long
  // chain of derived contexts does not recurse as deep as the chain is long. A use count
  // of one is safe to act on: no weak references are made, so nobody else can gain one.
  ~State() {
    std::shared_ptr<State> next = std::move(parent);
    while (next && next.use_count() == 1) {
      // Pairs with the release of the owner that let go last, as a final release does.
      std::atomic_thread_fence(std::memory_order_acquire);
      std::shared_ptr<State> after = std::move(next->parent);
      next = std::move(after);
    }
  }

  void Cancel() {
    Clock::rep expected = kNever;
    if (!canceledAt.compare_exchange_strong(expected, Clock::now().time_since_epoch().count(),
                                            std::memory_order_acq_rel)) {
      return;
    }
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Once>>> called;
    {
      std::lock_guard lock(watchMutex);
      called.swap(watchers);
    }
    for (auto& [id, once] : called) (*once)();
  }

  // Registers `once` unless this context is cancelled already; returns its number, or
  // nothing when it was not registered.
  std::optional<std::uint64_t> Watch(const std::shared_ptr<Once>& once) {
    std::lock_guard lock(watchMutex);
    if (canceledAt.load(std::memory_order_acquire) != kNever) return std::nullopt;
    watchers.emplace_back(++nextWatch, once);
    return nextWatch;
  }

  void Unwatch(std::uint64_t id) {
    std::lock_guard lock(watchMutex);
    std::erase_if(watchers, [id](const auto& w) { return w.first == id; });
  }
};

CancelWatch& CancelWatch::operator=(CancelWatch&& other) noexcept {
  if (this != &other) {
    Withdraw();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

CancelWatch::~CancelWatch() { Withdraw(); }

void CancelWatch::Withdraw() {
  for (const Entry& e : entries_) static_cast<Context::State*>(e.state.get())->Unwatch(e.id);
  entries_.clear();
}

CancelWatch Context::OnCancel(const std::function<void()>& onCancel) const {
  CancelWatch watch;
  std::shared_ptr<Once> once;
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (!s->cancellable) continue;
    if (!once) {
      once = std::make_shared<Once>();
      once->function = onCancel;
    }
    // Shares ownership with the chain's head, which keeps every ancestor alive.
    std::shared_ptr<State> held(state_, s);
    if (std::optional<std::uint64_t> id = s->Watch(once)) {
      watch.entries_.push_back({std::move(held), *id});
    } else {
      watch.Withdraw();
      (*once)();
      break;
    }
  }
  return watch;
}

Context Context::Background() {
  // Never released, and handed out without a reference count: every call of every thread
  // takes it, and a count would be one cache line written by all of them.
  static auto* const background = [] {
    auto* s = new State();
    s->cancellable = false;
    return s;
  }();
  return Context(std::shared_ptr<State>(std::shared_ptr<void>(), background));
}

bool Context::Done() const {
  std::optional<Clock::time_point> now;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceledAt.load(std::memory_order_acquire) != kNever) return true;
    if (s->deadline) {
      if (!now) now = Clock::now();
      if (*s->deadline <= *now) return true;
    }
  }
  return false;
}

Error Context::Err() const {
  // The earliest event that has happened decides the error.
  std::optional<Clock::time_point> now;
  std::optional<Clock::time_point> firstCancel;
  std::optional<Clock::time_point> firstDeadline;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    Clock::rep at = s->canceledAt.load(std::memory_order_acquire);
    if (at != kNever) {
      Clock::time_point t{Clock::duration(at)};
      if (!firstCancel || t < *firstCancel) firstCancel = t;
    }
    if (s->deadline) {
      if (!now) now = Clock::now();
      if (*s->deadline <= *now && (!firstDeadline || *s->deadline < *firstDeadline)) {
        firstDeadline = s->deadline;
      }
    }
  }
  if (firstDeadline && (!firstCancel || *firstDeadline <= *firstCancel)) {
    return {ErrorKind::DeadlineExceeded, "context deadline exceeded"};
  }
  if (firstCancel) return {ErrorKind::Canceled, "context canceled"};
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  std::function<void()> cancel = [state] { state->Cancel(); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->deadline = deadline;
  std::function<void()> cancel = [state] { state->Cancel(); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout) {
  return WithDeadline(parent, saturatingAdd(Context::Clock::now(), timeout));
}

}  // namespace nimbrel
