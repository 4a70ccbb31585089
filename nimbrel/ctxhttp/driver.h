// A driver: one multi handle that runs exchanges started from any thread and completes each
// later, without a thread per exchange. Either the driver turns itself on a thread of its
// own, or the caller's event loop turns it through the small EventLoop interface below.
//
//   ctxhttp::Driver driver;                         // its own thread, started here
//   ctxhttp::Start(driver, nullptr, request, [](Result<ctxhttp::Response> r) { ... });
//
// Completions run on the thread that turns the driver (its own, or the loop's), one at a
// time and under no lock of the library's; a completion may start further exchanges, but
// must not destroy the driver. Destroying the driver completes every exchange still pending
// with a Canceled error before it returns; none completes after that.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "nimbrel/base/context.h"
#include "nimbrel/base/export.h"

namespace nimbrel::ctxhttp {

namespace internal {
class DriverCore;
struct DriverAccess;
}  // namespace internal

// What a driver needs from an event loop. The driver calls these on the loop's thread,
// except Wake, which comes from any thread; none of them may call back into the driver
// before returning.
class NIMBREL_EXPORT EventLoop {
 public:
  enum Events : int { kNone = 0, kReadable = 1, kWritable = 2 };

  virtual ~EventLoop() = default;
  // From now on report `fd` to Driver::OnSocket when it is ready for `events` (a mask of
  // kReadable and kWritable); kNone stops watching it (the socket may be closed next).
  virtual void Watch(int fd, int events) = 0;
  // Calls Driver::OnTimer once, after `delay` (zero: as soon as the loop can), replacing the
  // timer set before; a negative delay only takes that timer away.
  virtual void SetTimer(std::chrono::milliseconds delay) = 0;
  // Calls Driver::OnWake soon on the loop's thread. Called from any thread, under the
  // driver's lock, so it must only post: a loop's usual "post a task" fits.
  virtual void Wake() = 0;
};

struct DriverOptions {
  // Connections open at once to one host over HTTP/1.1; exchanges beyond them wait for one
  // (HTTP/2 over TLS multiplexes streams on one connection, as many at once as the server
  // allows; libcurl assumes 100 on a new connection until the server's settings arrive). 0
  // for no bound.
  long maxConnectionsPerHost = 16;
};

class NIMBREL_EXPORT Driver {
 public:
  using Options = DriverOptions;

  // A driver that turns itself on a thread of its own.
  explicit Driver(Options options = {});
  // A driver turned by `loop`, which must outlive it. Every call of OnSocket, OnTimer and
  // OnWake, and the driver's destruction, happen on the loop's thread.
  explicit Driver(EventLoop& loop, Options options = {});
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();

  // Runs `task` soon on the thread that turns the driver, as a completion runs; a driver
  // being destroyed runs it before its destruction returns.
  void Post(std::function<void()> task);
  // Runs `task` as Post does, once `when` has come or `ctx` is done, whichever is first.
  void PostAt(Context::Clock::time_point when, const Context& ctx, std::function<void()> task);

  // The loop side: the loop reports what it was asked to watch for.
  void OnSocket(int fd, int events);
  void OnTimer();
  void OnWake();

  // Whether the calling thread is turning this driver now: inside one of its completions,
  // posted tasks or streams' callbacks, where waiting for the driver never ends.
  [[nodiscard]] bool TurnsHere() const;

 private:
  friend struct internal::DriverAccess;  // the transports hand their exchanges to the core
  std::shared_ptr<internal::DriverCore> core_;
};

// The process-wide driver on a thread of its own, started at its first use: what runs
// where the caller names no driver (subscriptions, for one).
NIMBREL_EXPORT Driver& DefaultDriver();

}  // namespace nimbrel::ctxhttp
