// Whether an HTTP/2 server provably never processed a request, from libcurl's own account
// of the transfer. Internal to ctxhttp.
//
// A GOAWAY names the last stream its sender processes or may process; a stream above it
// was never seen there and can be sent again on another connection, whatever its method.
// libcurl tells the connection and stream a request went out on, and the GOAWAYs its
// connections receive, only in its verbose texts, and tells a GOAWAY to whichever transfer
// happened to read it: the texts are read here, and a multi handle's GOAWAYs kept in one
// book for all its transfers. Where a libcurl speaks otherwise, nothing is found and no
// request is sent again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp::internal {

// The GOAWAYs the connections of one multi handle received, by libcurl's connection
// number, which a multi handle never gives twice.
class GoawayBook {
 public:
  void Record(long connection, std::uint32_t lastStream);
  [[nodiscard]] std::optional<std::uint32_t> LastStream(long connection) const;

 private:
  static constexpr std::size_t kKept = 64;  // connections close soon after their GOAWAY
  std::vector<std::pair<long, std::uint32_t>> seen_;
};

// Where one easy handle's current request went out, read from its texts.
class SendAccount {
 public:
  // The book of the multi handle the handle runs on, before it runs there.
  void Join(GoawayBook& book) { book_ = &book; }
  // Before each hop of an exchange, which has not gone out yet.
  void StartHop() { sentOn_ = {}; }

  // Whether the request last went out on a stream that its connection's GOAWAY left
  // unprocessed.
  [[nodiscard]] bool Unprocessed() const;

  // libcurl's CURLOPT_DEBUGFUNCTION; `user` is the SendAccount.
  static int OnDebug(CURL* handle, curl_infotype type, char* data, std::size_t size, void* user);

 private:
  // Reads one of libcurl's texts.
  void Read(std::string_view text);

  struct Sent {
    long connection = -1;
    std::uint32_t stream = 0;
  };

  GoawayBook* book_ = nullptr;
  long connection_ = -1;  // the connection the transfer is on now
  Sent sentOn_;           // where the request last went out
};

}  // namespace nimbrel::ctxhttp::internal
