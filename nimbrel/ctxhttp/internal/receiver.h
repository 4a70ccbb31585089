// What one response collects from libcurl's header and body callbacks. Internal to ctxhttp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/decoding.h"

namespace nimbrel::ctxhttp::internal {

// Reads one response: interim (1xx) responses are skipped; the first line after them is
// the status line, and every later line is a field or a trailer however it begins. The
// body arrives as sent and is decoded here.
class Receiver final : private ContentDecoder::Sink {
 public:
  // Starts on a response to fill: a body past `maxBody` bytes, or conflicting framing, ends
  // the transfer. One receiver serves every transfer of its handle, one after another.
  void Start(Response& response, std::size_t maxBody, bool wantBody) {
    response_ = &response;
    maxBody_ = maxBody;
    wantBody_ = wantBody;
    phase_ = Phase::Status;
    code_ = 0;
    reason_.clear();
    contentLength_.clear();
    announced_ = 0;
    expected_ = 0;
    fault_ = {};
    decoder_.Start({});
  }

  // libcurl's CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION; `user` is the Receiver.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);

  // The final response's status line and every field have arrived.
  bool headersComplete() const { return phase_ == Phase::Trailers; }
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  // Why a callback ended the transfer (a Transport error with libcurl's code), or none.
  const Error& fault() const { return fault_; }
  // The body has arrived whole: fails when its coded data did not end with it.
  [[nodiscard]] Error End() const { return decoder_.End(); }

 private:
  enum class Phase { Status, Fields, Trailers };

  bool Line(std::string_view line);
  bool Field(std::string_view line);
  bool ContentLength(std::string_view value);
  // The head has ended: room for a body of announced length, and its decoder.
  void BeginBody();
  // Appends decoded body bytes, within the limit.
  Error Put(std::string_view data) override;
  // Makes room for at least `needed` bytes of body, doubling as the body grows.
  void Reserve(std::size_t needed);

  Response* response_ = nullptr;
  std::size_t maxBody_ = 0;
  bool wantBody_ = true;
  Phase phase_ = Phase::Status;
  int code_ = 0;
  std::string reason_;
  std::string contentLength_;  // the first Content-Length value, to compare later ones with
  std::size_t announced_ = 0;  // the body's announced length, counted up to the limit
  std::size_t expected_ = 0;   // the same for a body that is not coded, else 0
  Error fault_;
  ContentDecoder decoder_;
};

}  // namespace nimbrel::ctxhttp::internal
