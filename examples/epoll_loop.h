// An example: a plain epoll loop (Linux) that turns a nimbrel driver. The loop owns the
// sockets' readiness, a timerfd for the driver's timer and an eventfd for its wake-ups;
// the driver says what to watch.
//
//   EpollLoop loop;
//   ctxhttp::Driver driver(loop);
//   loop.Attach(driver);
//   graphql::Async(client, driver).Query(ctx, q, [&](Error err) { done = true; });
//   while (!done) loop.RunOnce(100);
//
#pragma once

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <unordered_set>

#include "nimbrel/ctxhttp/driver.h"

class EpollLoop final : public nimbrel::ctxhttp::EventLoop {
 public:
  EpollLoop() { Open(); }
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;
  ~EpollLoop() override { Close(); }

  // The driver this loop turns; the driver must not outlive the loop.
  void Attach(nimbrel::ctxhttp::Driver& driver) { driver_ = &driver; }

  // In a child after fork(), before the loop turns: an epoll set, timer and wake-up of the
  // child's own, which the parent's loop never sees.
  void ForkedChild() {
    Close();
    watched_.clear();
    Open();
  }

  // Waits up to `timeoutMs` for events and hands them to the driver.
  void RunOnce(int timeoutMs) {
    std::array<epoll_event, 64> events{};
    const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      std::uint64_t count = 0;
      if (fd == timer_) {
        (void)read(timer_, &count, sizeof count);
        driver_->OnTimer();
      } else if (fd == wake_) {
        (void)read(wake_, &count, sizeof count);
        driver_->OnWake();
      } else {
        const std::uint32_t e = events[i].events;
        int ready = kNone;
        // An error or a hang-up is reported as both, so that libcurl reads what happened.
        if ((e & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) ready |= kReadable;
        if ((e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) ready |= kWritable;
        driver_->OnSocket(fd, ready);
      }
    }
  }

  void Watch(int fd, int events) override {
    if (events == kNone) {
      if (watched_.erase(fd) > 0) (void)Control(EPOLL_CTL_DEL, fd, 0);
      return;
    }
    std::uint32_t mask = 0;
    if ((events & kReadable) != 0) mask |= EPOLLIN;
    if ((events & kWritable) != 0) mask |= EPOLLOUT;
    // A socket closed without a word leaves epoll by itself; one reopened under the same
    // number is new to it.
    const bool known = !watched_.insert(fd).second;
    if (Control(known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, mask) != 0) {
      (void)Control(known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, mask);
    }
  }

  void SetTimer(std::chrono::milliseconds delay) override {
    itimerspec spec{};
    if (delay.count() >= 0) {
      // Zero would disarm the timer: the shortest delay stands for "now".
      const auto ns = std::chrono::nanoseconds(delay).count();
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      spec.it_value.tv_nsec = ns == 0 ? 1 : static_cast<long>(ns % 1000000000);
    }
    timerfd_settime(timer_, 0, &spec, nullptr);
  }

  void Wake() override {
    const std::uint64_t one = 1;
    (void)write(wake_, &one, sizeof one);
  }

 private:
  void Open() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || timer_ < 0 || wake_ < 0) throw std::runtime_error("epoll set-up failed");
    for (int fd : {timer_, wake_}) (void)Control(EPOLL_CTL_ADD, fd, EPOLLIN);
  }
  void Close() {
    for (int fd : {epoll_, timer_, wake_}) close(fd);
  }

  int Control(int op, int fd, std::uint32_t mask) const {
    epoll_event event{};
    event.events = mask;
    event.data.fd = fd;
    return epoll_ctl(epoll_, op, fd, &event);
  }

  int epoll_ = -1;
  int timer_ = -1;
  int wake_ = -1;
  std::unordered_set<int> watched_;
  nimbrel::ctxhttp::Driver* driver_ = nullptr;
};
