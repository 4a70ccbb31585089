/*
 * Turns public driver calls into calls on the shared core, and wraps plain tasks as jobs so that
 * they are submitted just as exchanges are.
 */
#include "nimbrel/ctxhttp/driver.h"

#include "nimbrel/ctxhttp/internal/driver_core.h"

namespace nimbrel::ctxhttp {

// No loop is passed, so nobody else will turn this core and Begin must be called; the constructor
// below leaves the turning to its loop.
Driver::Driver(Options options) : core_(std::make_shared<internal::DriverCore>(nullptr, options)) {
  core_->Begin();
}

Driver::Driver(EventLoop& loop, Options options)
    : core_(std::make_shared<internal::DriverCore>(&loop, options)) {}

Driver::~Driver() { core_->Close(); }

void Driver::Post(std::function<void()> task) {
  core_->Submit(std::make_shared<internal::Job>(
      Request{}, [task = std::move(task)](const Result<Response>& /*unused*/) { task(); }));
}

void Driver::PostAt(Context::Clock::time_point when, const Context& ctx,
                    std::function<void()> task) {
  auto job = std::make_shared<internal::Job>(
      Request{.ctx = ctx},
      [task = std::move(task)](const Result<Response>& /*unused*/) { task(); });
  // Set before Submit, which takes the job away from here.
  job->notBefore = when;
  core_->Submit(std::move(job));
}

Driver& DefaultDriver() {
  static Driver driver;
  return driver;
}

bool Driver::TurnsHere() const { return core_->TurnsHere(); }

void Driver::OnSocket(int fd, int events) { core_->OnSocket(fd, events); }
void Driver::OnTimer() { core_->OnTimer(); }
void Driver::OnWake() { core_->OnWake(); }

}  // namespace nimbrel::ctxhttp
