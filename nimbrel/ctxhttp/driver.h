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
//
// A completion that throws (a callback, a posted task, a stream's handler, a coroutine
// resumed there) ends only itself; the driver stays whole and goes on. Where the exception
// goes depends on who turns the driver:
// - the caller's loop: it leaves the call that turned the driver (OnSocket, OnTimer or
//   OnWake; through the Asio adapter, io_context::run) once that turn's work is done, one
//   exception per call; a turn that met several wakes the loop for the next ones. The loop
//   is the caller, and the one that can handle it.
// - the driver's own thread, or a driver being destroyed: no caller is there to take it,
//   so it goes to DriverOptions::onCompletionException, std::terminate when unset (the
//   library writes nothing). Carrying on past an exception nobody saw would hide it.
// A completion run at once on the starting thread (a driver that cannot take the work)
// throws out of the call that started it.
//
// In a child forked from the process, the driver's first use makes it anew there (a multi
// handle, a wake-up and, for a driver that turns itself, a thread of its own); the parent's
// connections are never touched. What the parent had started and not finished completes
// with a Canceled error "the driver's work was started before fork(); the child cannot
// finish it" at the child's first turn of the driver (posted tasks run, and what they start
// gets that error), but for work the fork caught as the driver was taking it in or putting
// it away, which is left as it was, never to complete. A loop that turns a driver is made
// ready for the child by its own means (a fresh epoll set, Asio's notify_fork) before it
// turns the driver there.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "nimbrel/base/context.h"
#include "nimbrel/base/export.h"

namespace nimbrel::ctxhttp {

namespace internal {
class DriverSlot;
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
  // for no bound. Streamed responses (stream.h: subscriptions) have no bound and are
  // outside this one, since each holds its connection for as long as it lasts: every
  // stream running raises the bound, for every host, by one, so that streams neither wait
  // for the exchanges' connections nor leave the exchanges without any.
  long maxConnectionsPerHost = 16;
  // Takes what a completion threw where no caller can (see above); runs on the driver's
  // thread and must not throw. Unset: std::terminate.
  std::function<void(std::exception_ptr)> onCompletionException = {};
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
  std::unique_ptr<internal::DriverSlot> slot_;
};

// The process-wide driver on a thread of its own, started at its first use: what runs
// where the caller names no driver (subscriptions, for one).
NIMBREL_EXPORT Driver& DefaultDriver();

}  // namespace nimbrel::ctxhttp
