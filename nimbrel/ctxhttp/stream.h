// Responses read as they arrive, for bodies that do not end (event streams): every stream
// of one transport is driven by one thread of its own on one multi handle, so that many
// streams cost no thread each and, over HTTP/2, share a connection.
//
//   struct Printer : ctxhttp::StreamHandler {
//     bool OnResponse(const ctxhttp::Response& head) override { return head.statusCode == 200; }
//     bool OnData(std::string_view bytes) override { print(bytes); return true; }
//     void OnEnd(const Error& err) override { done(err); }
//   };
//   auto streams = ctxhttp::DefaultClient().Streams();  // null when the transport has none
//   auto id = streams->Open(std::move(request), std::move(body), std::make_shared<Printer>());
//   streams->Close(id);   // or cancel the request's context
//
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp {

// What one stream tells its opener, always on the streams' thread, never under a lock of
// the library's, one call at a time and in this order: OnResponse once the final status
// and header have arrived, OnData for each piece of the body, then OnEnd exactly once.
class NIMBREL_EXPORT StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // `head` carries the status and header, no body; false ends the stream.
  virtual bool OnResponse(const Response& head) = 0;
  // The next bytes of the body (decoded when compressed); false ends the stream.
  virtual bool OnData(std::string_view bytes) = 0;
  // The stream has ended: success when the body ended or a callback above returned false;
  // otherwise why (the connection's error, the context's, "stream idle for 2000 ms" of
  // kind DeadlineExceeded, Canceled after Close).
  virtual void OnEnd(const Error& err) = 0;
};

struct StreamOptions {
  // Wait this long before sending (a reconnection's backoff); the request's context is
  // watched meanwhile.
  std::chrono::milliseconds delay{0};
  // End the stream when no byte arrives for this long; 0 for no bound.
  std::chrono::milliseconds idle{0};
};

// The streams of one transport. Its thread lives while the transport or any open stream
// does, and may be called from any thread, from a handler's callbacks too.
class NIMBREL_EXPORT StreamDriver {
 public:
  virtual ~StreamDriver() = default;
  // Sends `request` with `body` (kept until the stream ends) and hands its response to
  // `handler` as it arrives. Redirects are not followed: a 3xx is the response. The
  // request's context ends the stream once done. Returns the stream's number for Close.
  virtual std::uint64_t Open(Request request, std::string body,
                             std::shared_ptr<StreamHandler> handler,
                             StreamOptions options = {}) = 0;
  // Ends the stream `id`, which then gets OnEnd with Canceled unless it has ended already.
  // Does not wait: a callback running on the streams' thread may still finish.
  virtual void Close(std::uint64_t id) = 0;
};

}  // namespace nimbrel::ctxhttp
