// Responses read as they arrive, for bodies that do not end (event streams). A stream runs
// on a driver (nimbrel/ctxhttp/driver.h) beside its exchanges, on the same multi handle, so
// that many streams cost no thread each and, over HTTP/2, share a connection.
//
//   struct Printer : ctxhttp::StreamHandler {
//     bool OnResponse(const ctxhttp::Response& head) override { return head.statusCode == 200; }
//     bool OnData(std::string_view bytes) override { print(bytes); return true; }
//     void OnEnd(const Error& err) override { done(err); }
//   };
//   ctxhttp::Driver driver;
//   env::DefaultClient().Stream(driver, std::move(request), std::move(body),
//                                std::make_shared<Printer>(), {});
//   cancel();   // the request's context ends the stream
//
#pragma once

#include <chrono>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp {

// What one stream tells its opener, on the thread that turns its driver, never under a lock
// of the library's, one call at a time and in this order: OnResponse once the final status
// and header have arrived, OnData for each piece of the body, then OnEnd exactly once. A
// driver already destroyed ends the stream at once, on the opener's thread.
class NIMBREL_EXPORT StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // `head` carries the status and header, no body; false ends the stream.
  virtual bool OnResponse(const Response& head) = 0;
  // The next bytes of the body (decoded when compressed); false ends the stream.
  virtual bool OnData(std::string_view bytes) = 0;
  // The stream has ended: success when the body ended or a callback above returned false;
  // otherwise why (the connection's error, the context's, "stream idle for 2000 ms" of
  // kind DeadlineExceeded, Canceled "driver shut down" when the driver went first, Canceled
  // "stream ended: its handler threw" after one of the two above threw, which the driver
  // then raises as it does a completion's exception).
  virtual void OnEnd(const Error& err) = 0;
};

struct StreamOptions {
  // Wait this long before sending (a reconnection's backoff); the request's context is
  // watched meanwhile.
  std::chrono::milliseconds delay{0};
  // End the stream when no byte arrives for this long; 0 for no bound.
  std::chrono::milliseconds idle{0};
};

}  // namespace nimbrel::ctxhttp
