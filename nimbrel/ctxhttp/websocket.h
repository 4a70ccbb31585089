// WebSocket connections (RFC 6455) on a driver, for protocols that speak over one: text
// messages in and out, no meaning given to them. The connection is made as every other
// exchange's is (the transport's TLS, trust and proxy), the upgrade speaks HTTP/1.1, and the
// socket is watched by the driver's event loop, beside its exchanges.
//
//   struct Echo : ctxhttp::WebSocketHandler {
//     void OnOpen(ctxhttp::WebSocket& ws, const ctxhttp::Response& head) override { ws.Send("hi");
//     } void OnMessage(ctxhttp::WebSocket& ws, std::string_view text) override { print(text); }
//     void OnEnd(const Error& err) override { done(err); }
//   };
//   env::DefaultClient().OpenWebSocket(driver, std::move(request), std::make_shared<Echo>(),
//                                      {.protocol = "chat"});
//
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp {

// An open connection, as its handler's callbacks see it; used on the driver's thread only,
// from within those callbacks or tasks posted to the driver.
class NIMBREL_EXPORT WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues one text message; sent as the socket can take it.
  virtual void Send(std::string_view text) = 0;
  // Starts the closing handshake with `code` (1000 for a normal end, 4000-4999 for a
  // protocol's own); OnEnd follows once the server answers or the connection drops.
  virtual void Close(int code, std::string_view reason) = 0;
};

// What one connection tells its opener, on the thread that turns its driver, never under a
// lock of the library's, in this order: OnOpen once the server accepted the upgrade,
// OnMessage for each whole text message, then OnEnd exactly once.
class NIMBREL_EXPORT WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // `head` carries the 101's status and header.
  virtual void OnOpen(WebSocket& socket, const Response& head) = 0;
  // One whole text message (its fragments joined), checked to be UTF-8.
  virtual void OnMessage(WebSocket& socket, std::string_view text) = 0;
  // The connection has ended. Success after a closing handshake that Close began.
  // Otherwise Transport with code() the close code the server sent ("websocket: closed by
  // the server: 4403 Forbidden"; 1005 for a close without a code, 1006 for a connection
  // dropped without one), or the code we closed with for frames that break the protocol
  // (1002: a masked frame, an unknown opcode; 1003: a binary message; 1007: text that is
  // not UTF-8; 1008: a ping flood; 1009: a message over the bound), or libcurl's code for
  // a connection that failed; HttpStatus for an upgrade answered with another status;
  // DeadlineExceeded "websocket: no pong within 5000 ms" for a dead peer; the context's
  // error once it is done; Canceled "driver shut down" when the driver went first.
  virtual void OnEnd(const Error& err) = 0;
};

struct WebSocketOptions {
  // The subprotocol offered in Sec-WebSocket-Protocol; when not empty the server must
  // choose it.
  std::string protocol{};
  // Bound on one message, its fragments joined; a larger one closes with 1009.
  std::size_t maxMessageBytes = std::size_t{16} << 20;
  // A control ping goes out after this long without a byte from the server, and a server
  // that sends nothing within `pongTimeout` after it is dead; 0 for no pings.
  std::chrono::milliseconds pingInterval{0};
  std::chrono::milliseconds pongTimeout{std::chrono::seconds(5)};
};

}  // namespace nimbrel::ctxhttp
