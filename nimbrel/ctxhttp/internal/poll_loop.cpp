/*
 * Turns what poll(2) reports into calls on a DriverCore: socket events first, then the timer, then
 * wake-ups. Watch and SetTimer record what the next RunOnce waits for, and Wake ends a wait by
 * writing to a pipe. Once the pipe is made it stays at index 0 of fds_, while at_ maps every
 * watched socket to its index and must change along with fds_.
 */
#include "nimbrel/ctxhttp/internal/poll_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "nimbrel/ctxhttp/internal/driver_core.h"

namespace nimbrel::ctxhttp::internal {

PollLoop::PollLoop() {
  if (pipe(wake_) != 0) {
    wake_[0] = wake_[1] = -1;
    return;
  }
  for (int fd : wake_) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Non-blocking at both ends: Wake must not stall on a full pipe, and the draining loop in
    // RunOnce must stop once the pipe is empty.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  fds_.push_back({wake_[0], POLLIN, 0});
}

PollLoop::~PollLoop() {
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void PollLoop::Watch(int fd, int events) {
  short mask = 0;
  if ((events & kReadable) != 0) mask |= POLLIN;
  if ((events & kWritable) != 0) mask |= POLLOUT;
  auto it = at_.find(fd);
  if (it == at_.end()) {
    if (mask == 0) return;
    at_.emplace(fd, fds_.size());
    fds_.push_back({fd, mask, 0});
  } else if (mask != 0) {
    fds_[it->second].events = mask;
  } else {  // the last entry takes the place of the one that goes
    const std::size_t i = it->second;
    at_.erase(it);
    // With sockets at 1, 2 and 3, dropping the one at 1 moves the third there and corrects its
    // index in at_. The last entry needs no move.
    if (i + 1 != fds_.size()) {
      fds_[i] = fds_.back();
      at_[fds_[i].fd] = i;
    }
    fds_.pop_back();
  }
}

void PollLoop::SetTimer(std::chrono::milliseconds delay) {
  if (delay.count() < 0) {
    due_.reset();
  } else {
    due_ = std::chrono::steady_clock::now() + delay;
  }
}

void PollLoop::Wake() {
  const char one = 1;
  (void)!write(wake_[1], &one, 1);  // a full pipe wakes the loop as well
}

void PollLoop::RunOnce(DriverCore& core) {
  int timeout = -1;
  if (due_) {
    // Rounded up, so 0.3 ms left waits 1 ms instead of spinning at 0. An overdue timer gives 0,
    // and no timer leaves -1, which waits without limit.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*due_ - std::chrono::steady_clock::now());
    timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  }
  const int n = poll(fds_.data(), static_cast<nfds_t>(fds_.size()), timeout);
  // The sockets that are ready, taken before any is handed over: the driver changes fds_.
  ready_.clear();
  bool woken = false;
  if (n > 0) {
    for (const pollfd& p : fds_) {
      if (p.revents == 0) continue;
      if (p.fd == wake_[0]) {
        woken = true;
      } else {
        ready_.push_back(p);
      }
    }
  }
  for (const pollfd& p : ready_) {
    if ((p.revents & POLLNVAL) != 0) {  // closed without a word: nothing more to watch
      Watch(p.fd, kNone);
      continue;
    }
    int events = kNone;
    // An error or hang-up counts as both readable and writable, so it is passed on whichever
    // direction was being watched.
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) events |= kReadable;
    if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) events |= kWritable;
    core.OnSocket(p.fd, events);
  }
  if (due_ && *due_ <= std::chrono::steady_clock::now()) {
    // Cleared before the call, so that a timer set from within OnTimer is kept.
    due_.reset();
    core.OnTimer();
  }
  if (woken) {
    // Emptied before OnWake, so a Wake that comes during the call leaves a byte for the next poll.
    // Several wake-ups may end in one OnWake.
    std::array<char, 256> drained{};
    while (read(wake_[0], drained.data(), drained.size()) > 0) {
    }
    core.OnWake();
  }
}

}  // namespace nimbrel::ctxhttp::internal
