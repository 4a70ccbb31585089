// The records and the recorder that the subscription tests share: ticks counted by the
// test servers (sse_server.js, ws_server.js), and what one subscription delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/graphql/subscription.h"

namespace nimbrel::testing {

struct Tick {
  graphql::Int N;
  NIMBREL_RECORD(Tick, NIMBREL_FIELD(N))
};

struct Ticks {
  struct Tick Tick;
  NIMBREL_RECORD(Ticks, NIMBREL_FIELD(Tick, "ticks(count: $count, delayMs: $delay, failAt: $fail)"))
};

struct Forever {
  struct Tick Tick;
  NIMBREL_RECORD(Forever, NIMBREL_FIELD(Tick, "forever(delayMs: $delay)"))
};

// What one subscription delivered, for the test's thread to wait on.
struct Seen {
  struct Event {
    int n;
    Error err;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<graphql::SubscriptionStatus> statuses;

  template <class T>
  std::function<void(T&, const Error&)> OnEvent() {
    return [this](T& record, const Error& err) {
      std::lock_guard lock(mutex);
      events.push_back({static_cast<int>(record.Tick.N), err});
      changed.notify_all();
    };
  }
  std::function<void(const graphql::SubscriptionStatus&)> OnStatus() {
    return [this](const graphql::SubscriptionStatus& s) {
      std::lock_guard lock(mutex);
      statuses.push_back(s);
      changed.notify_all();
    };
  }
  // Waits until `done` holds of what arrived; false after 10 s.
  template <class F>
  bool WaitFor(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return done(*this); });
  }
  std::vector<int> numbers() {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (const Event& e : events) out.push_back(e.n);
    return out;
  }
};

inline graphql::Variables TickVariables(int count, int delayMs = 0, int failAt = 0) {
  return {{"count", graphql::Int(count)},
          {"delay", graphql::Int(delayMs)},
          {"fail", graphql::Int(failAt)}};
}

}  // namespace nimbrel::testing
