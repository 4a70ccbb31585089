// The event loop of a driver that turns itself: poll(2) over the sockets libcurl names, a
// pipe for wake-ups and one timer. Internal to ctxhttp.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "nimbrel/ctxhttp/driver.h"

namespace nimbrel::ctxhttp::internal {

class DriverCore;

class PollLoop final : public EventLoop {
 public:
  PollLoop();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;
  ~PollLoop() override;

  // Whether the wake-up pipe could be made.
  [[nodiscard]] bool ok() const { return wake_[0] >= 0; }
  // Waits for the next events and hands them to `core`.
  void RunOnce(DriverCore& core);

  void Watch(int fd, int events) override;
  void SetTimer(std::chrono::milliseconds delay) override;
  void Wake() override;

 private:
  int wake_[2] = {-1, -1};
  std::vector<pollfd> fds_;                  // the wake-up pipe first, then the sockets
  std::unordered_map<int, std::size_t> at_;  // a socket's place in fds_
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::vector<pollfd> ready_;  // RunOnce's, kept for its room
};

}  // namespace nimbrel::ctxhttp::internal
