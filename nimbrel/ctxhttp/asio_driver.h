// A driver turned by an Asio io_context (standalone Asio, header only; this header alone
// needs it). Completions run on the thread that runs the io_context.
//
//   asio::io_context io;
//   ctxhttp::AsioDriver driver(io);
//   graphql::Async(client, driver.driver()).Query(ctx, q, [](Error err) { ... });
//   io.run();
//
// The io_context runs on one thread at a time, and the AsioDriver is made and destroyed
// on it (or while it does not run); destroying it completes what is pending, as ~Driver
// does. It keeps no work of its own: io.run() returns once nothing is pending. What a
// completion throws leaves io.run() as any handler's exception does, after the driver's
// turn is done; calling io.run() again goes on. In a forked child, io.notify_fork comes
// before the driver's first use.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "nimbrel/ctxhttp/driver.h"

namespace nimbrel::ctxhttp {

class AsioDriver final : private EventLoop {
 public:
  explicit AsioDriver(asio::io_context& io, DriverOptions options = {})
      : io_(io),
        timer_(io),
        driver_(std::make_unique<Driver>(static_cast<EventLoop&>(*this), options)) {}
  AsioDriver(const AsioDriver&) = delete;
  AsioDriver& operator=(const AsioDriver&) = delete;
  ~AsioDriver() override {
    driver_.reset();  // still calls Watch and SetTimer
    alive_.reset();
    for (auto& [fd, socket] : sockets_) socket->descriptor.release();  // libcurl's to close
  }

  [[nodiscard]] Driver& driver() const { return *driver_; }

 private:
  struct Socket {
    explicit Socket(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    int events = kNone;
    std::uint64_t generation = 0;  // waits of an earlier Watch are ignored
  };

  void Watch(int fd, int events) override {
    auto it = sockets_.find(fd);
    if (events == kNone) {
      if (it == sockets_.end()) return;
      asio::error_code ignored;
      it->second->descriptor.cancel(ignored);
      it->second->descriptor.release();
      sockets_.erase(it);
      return;
    }
    if (it == sockets_.end()) it = sockets_.emplace(fd, std::make_unique<Socket>(io_, fd)).first;
    Socket& s = *it->second;
    asio::error_code ignored;
    s.descriptor.cancel(ignored);
    s.events = events;
    ++s.generation;
    if ((events & kReadable) != 0) Await(fd, s, kReadable);
    if ((events & kWritable) != 0) Await(fd, s, kWritable);
  }

  void Await(int fd, Socket& s, int event) {
    const auto type = event == kReadable ? asio::posix::stream_descriptor::wait_read
                                         : asio::posix::stream_descriptor::wait_write;
    s.descriptor.async_wait(type, [this, alive = std::weak_ptr<bool>(alive_), fd, event,
                                   generation = s.generation](const asio::error_code& ec) {
      if (ec || alive.expired()) return;  // cancelled: `this` may be gone
      auto it = sockets_.find(fd);
      if (it == sockets_.end() || it->second->generation != generation) return;
      try {
        driver_->OnSocket(fd, event);
      } catch (...) {  // a completion's: the socket stays watched
        Rewatch(fd, event, generation);
        throw;
      }
      Rewatch(fd, event, generation);
    });
  }

  // Watches again unless the driver changed what it wants meanwhile.
  void Rewatch(int fd, int event, std::uint64_t generation) {
    auto it = sockets_.find(fd);
    if (it != sockets_.end() && it->second->generation == generation &&
        (it->second->events & event) != 0) {
      Await(fd, *it->second, event);
    }
  }

  void SetTimer(std::chrono::milliseconds delay) override {
    timer_.cancel();
    ++timerGeneration_;
    if (delay.count() < 0) return;
    timer_.expires_after(delay);
    timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_),
                       generation = timerGeneration_](const asio::error_code& ec) {
      if (ec || alive.expired() || generation != timerGeneration_) return;
      driver_->OnTimer();
    });
  }

  void Wake() override {
    asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.expired()) driver_->OnWake();
    });
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  std::uint64_t timerGeneration_ = 0;
  std::unordered_map<int, std::unique_ptr<Socket>> sockets_;
  // Expires with this object, for the handlers still queued in the io_context.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Driver> driver_;  // last: goes first, while the rest still serves it
};

}  // namespace nimbrel::ctxhttp
