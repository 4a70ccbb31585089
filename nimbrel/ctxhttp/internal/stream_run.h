// One streamed response on a driver: an easy handle of its own, whose head and body go to
// a handler as they arrive. Internal to ctxhttp.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"
#include "nimbrel/ctxhttp/internal/receiver.h"
#include "nimbrel/ctxhttp/stream.h"

namespace nimbrel::ctxhttp::internal {

struct StreamRun {
  StreamRun(std::string b, std::shared_ptr<StreamHandler> h, StreamOptions o)
      : body(std::move(b)), handler(std::move(h)), options(o) {}

  // Sets the handle up for `request`, whose body views `body`; why it cannot be sent, if
  // it cannot.
  Error Start(const Request& request, const TransportOptions& transport);
  // libcurl ended the transfer with `code`: why the stream ended, or success.
  Error Finish(const Request& request, CURLcode code);
  // Whether no byte has come within the idle bound by `now`.
  [[nodiscard]] bool Idle(Context::Clock::time_point now) const {
    return options.idle.count() > 0 && now - lastByte >= options.idle;
  }
  [[nodiscard]] static Error IdleError(const Request& request, std::chrono::milliseconds idle);

  const std::string body;
  const std::shared_ptr<StreamHandler> handler;
  const StreamOptions options;
  Context::Clock::time_point lastByte;
  EasyHandle easy;
  Slist headers;  // declared after the handle: the handle goes first
  std::array<char, CURL_ERROR_SIZE> errorText{};
  Receiver receiver;
  Response head;
  bool headSent = false;
  bool stopped = false;  // a callback asked to end: the end is no failure
  // What a callback threw, kept outside libcurl; the stream ends, and the driver raises it.
  std::exception_ptr thrown;

 private:
  bool SendHead();
  // Runs a callback of the handler; false when it asked to stop or threw.
  template <class F>
  bool Tell(F call);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t OnData(char* data, std::size_t size, std::size_t count, void* user);
};

}  // namespace nimbrel::ctxhttp::internal
