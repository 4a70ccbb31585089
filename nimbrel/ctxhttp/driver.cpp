/*
 * Hands each call to whatever core the slot's Current() returns at that moment, keeping no core
 * between calls. Posted tasks travel the same way as exchanges: each becomes a job with an
 * otherwise empty request, whose completion ignores its result and runs the task.
 */
#include "nimbrel/ctxhttp/driver.h"

#include "nimbrel/ctxhttp/internal/driver_core.h"

namespace nimbrel::ctxhttp {

Driver::Driver(Options options)
    : slot_(std::make_unique<internal::DriverSlot>(nullptr, std::move(options))) {}

Driver::Driver(EventLoop& loop, Options options)
    : slot_(std::make_unique<internal::DriverSlot>(&loop, std::move(options))) {}

// Closed before the slot goes: completions that run while the driver closes may post to it.
Driver::~Driver() { slot_->Close(); }

void Driver::Post(std::function<void()> task) {
  slot_->Current().Submit(std::make_shared<internal::Job>(
      Request{}, [task = std::move(task)](const Result<Response>& /*unused*/) { task(); }));
}

void Driver::PostAt(Context::Clock::time_point when, const Context& ctx,
                    std::function<void()> task) {
  // The context travels in the request, so the job carries both limits of the wait: ctx here and
  // the time in notBefore.
  auto job = std::make_shared<internal::Job>(
      Request{.ctx = ctx},
      [task = std::move(task)](const Result<Response>& /*unused*/) { task(); });
  job->notBefore = when;
  slot_->Current().Submit(std::move(job));
}

Driver& DefaultDriver() {
  // Concurrent first callers get one driver, as C++ initialises a local static once.
  static Driver driver;
  return driver;
}

bool Driver::TurnsHere() const { return slot_->Current().TurnsHere(); }

void Driver::OnSocket(int fd, int events) { slot_->Current().OnSocket(fd, events); }
void Driver::OnTimer() { slot_->Current().OnTimer(); }
void Driver::OnWake() { slot_->Current().OnWake(); }

}  // namespace nimbrel::ctxhttp
