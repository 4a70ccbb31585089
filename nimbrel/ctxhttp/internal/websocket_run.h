// One WebSocket connection on a driver: libcurl connects it (connect-only, on a multi
// handle of its own so that no other transfer's connection cache can close it), the upgrade
// goes over curl_easy_send and curl_easy_recv, wslay reads and writes the frames, and the
// messages are made of them here (fragments joined, control frames answered). The driver
// watches its socket beside the exchanges. The one place that knows how a WebSocket is
// made, so that another way of making one replaces this file alone. Internal to ctxhttp.
#pragma once

#include <wslay/wslay.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/driver_core.h"
#include "nimbrel/ctxhttp/websocket.h"

namespace nimbrel::ctxhttp::internal {

struct WslayDeleter {
  void operator()(wslay_frame_context* ctx) const { wslay_frame_context_free(ctx); }
};

class WebSocketRun final : public SocketTask,
                           public WebSocket,
                           public std::enable_shared_from_this<WebSocketRun> {
 public:
  // `owner` keeps `transport` alive.
  WebSocketRun(DriverCore& core, Request request, std::shared_ptr<const void> owner,
               const TransportOptions& transport, std::shared_ptr<WebSocketHandler> handler,
               WebSocketOptions options);
  WebSocketRun(const WebSocketRun&) = delete;
  WebSocketRun& operator=(const WebSocketRun&) = delete;
  ~WebSocketRun() override;

  void Start() override;
  void OnReady(int fd, int events) override;
  void Stop(const Error& why) override;

  void Send(std::string_view text) override;
  void Close(int code, std::string_view reason) override;

  // The key's expected Sec-WebSocket-Accept: Base64 of the SHA-1 of key and the GUID.
  static std::string AcceptFor(std::string_view key);

 private:
  using Clock = Context::Clock;
  enum class Phase { Connecting, Upgrading, Open, Ended };

  Error Connect();
  void Drive(curl_socket_t fd, int mask);
  void Connected();
  void Upgrade(int events);
  Error ReadHead();
  void Frames();
  // Takes `n` payload bytes of a frame as wslay read them; false once reading must stop.
  bool Took(const wslay_frame_iocb& io, std::size_t n);
  // Handles a frame whose payload has come whole.
  bool FrameEnded();
  // Ends on frames that break the protocol, telling the server why with a close frame.
  void Broke(const Error& why);
  void Queue(std::uint8_t opcode, std::string payload);
  // Sends what is queued as far as the socket takes it; false when the connection broke.
  [[nodiscard]] bool Write();
  // Writes, and watches the socket for what comes next.
  void Flush();
  void Ended(const Error& err);
  // Runs `task` on the driver's thread at `when`, unless this run has ended by then.
  void At(Clock::time_point when, void (WebSocketRun::*task)());
  void Tick();
  void Expire();
  void CloseTimedOut();
  [[nodiscard]] Error Named(const Error& err) const;

  static int OnCurlSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* socketp);
  static int OnCurlTimer(CURLM* multi, long timeoutMs, void* user);
  static ssize_t OnRecv(std::uint8_t* buf, std::size_t len, int flags, void* user);
  static ssize_t OnSend(const std::uint8_t* data, std::size_t len, int flags, void* user);
  static int OnMask(std::uint8_t* buf, std::size_t len, void* user);

  // A frame waiting to go out, `sent` of its payload's bytes gone; once started, wslay
  // may have sent part of its head.
  struct Outgoing {
    std::uint8_t opcode;
    std::string payload;
    std::size_t sent = 0;
    bool started = false;
  };

  DriverCore& core_;
  std::weak_ptr<DriverCore> coreAlive_;
  const Request request_;
  const std::shared_ptr<const void> owner_;
  const TransportOptions& transport_;
  const std::shared_ptr<WebSocketHandler> handler_;
  const WebSocketOptions options_;

  Phase phase_ = Phase::Connecting;
  CancelWatch watch_;
  std::uint64_t curlTimer_ = 0;  // the generation of libcurl's timer
  MultiHandle multi_;
  EasyHandle easy_;  // declared after the multi handle: the easy handle goes first
  std::array<char, CURL_ERROR_SIZE> errorText_{};
  curl_socket_t fd_ = CURL_SOCKET_BAD;
  int watching_ = 0;
  std::string key_;
  std::string out_;  // the upgrade request, while it goes out
  std::string in_;   // the upgrade answer, and the bytes after it until wslay reads them
  std::size_t inUsed_ = 0;
  std::unique_ptr<char[]> read_;  // bytes read from the socket, [readAt_, readEnd_) not yet
  std::size_t readAt_ = 0;        // taken by wslay
  std::size_t readEnd_ = 0;
  std::unique_ptr<wslay_frame_context, WslayDeleter> ws_;
  // The frame being read: its opcode and fin bit, and how much of its payload is to come.
  std::uint8_t frameOpcode_ = 0;
  bool frameFin_ = false;
  std::uint64_t frameLeft_ = 0;
  bool joining_ = false;  // a text message's fragments are coming
  std::string message_;   // the text message being joined
  std::string control_;   // a control frame's payload, at most 125 bytes
  std::deque<Outgoing> queue_;
  bool blocked_ = false;      // the socket would block
  bool peerClosed_ = false;   // the connection ended under us
  bool closeQueued_ = false;  // a close frame of ours is queued or gone
  bool closeSent_ = false;    // and gone
  bool closeReceived_ = false;
  bool closedFirst_ = false;  // we began the closing handshake
  int closeCode_ = 0;         // the server's close frame's; 0 for none
  std::string closeReason_;   // likewise
  std::size_t readThisTurn_ = 0;
  Clock::time_point lastByte_;
  std::optional<Clock::time_point> pingSent_;
};

}  // namespace nimbrel::ctxhttp::internal
