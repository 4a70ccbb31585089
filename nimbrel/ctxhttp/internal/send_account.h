// Whether an HTTP/2 server provably never processed a request, from libcurl's own account
// of the transfer. Internal to ctxhttp.
//
// A GOAWAY names the last stream its sender processes or may process; a stream above it
// was never seen there and can be sent again on another connection, whatever its method.
// libcurl tells the connection and stream a request went out on, and the GOAWAYs its
// connections receive, only in its verbose texts, and tells a GOAWAY to whichever transfer
// happened to read it: the texts are read here, and a multi handle's GOAWAYs kept in one
// book for all its transfers.
//
// Those texts also carry what peers wrote (a certificate's subject, a redirect's host), so
// each text is taken only when the whole of it has the exact form libcurl gives it, and a
// GOAWAY or a stream only on a connection that negotiated HTTP/2. The forms are those of
// the libcurl versions listed in send_account.cpp; with any other libcurl nothing is read,
// and no request is known to be unprocessed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp::internal {

// What the connections of one multi handle told, by libcurl's connection number, which a
// multi handle never gives twice.
class GoawayBook {
 public:
  // The connection negotiated HTTP/2.
  void Http2(long connection);
  [[nodiscard]] bool IsHttp2(long connection) const;
  // The connection received a GOAWAY; a later one replaces an earlier one's last stream.
  void Record(long connection, std::uint32_t lastStream);
  [[nodiscard]] std::optional<std::uint32_t> LastStream(long connection) const;

 private:
  struct Connection {
    long number;
    std::optional<std::uint32_t> lastStream;
  };
  // The HTTP/2 connections, oldest first; a connection dropped from here is only no longer
  // known to be HTTP/2, so that nothing on it counts as unprocessed.
  static constexpr std::size_t kKept = 64;
  std::vector<Connection> seen_;

  [[nodiscard]] const Connection* Find(long connection) const;
};

// Where one easy handle's current request went out, read from its texts.
class SendAccount {
 public:
  // Whether the running libcurl is one whose texts are known here; found out once.
  [[nodiscard]] static bool TextsKnown();

  // The book of the multi handle the handle runs on, before it runs there.
  void Join(GoawayBook& book) { book_ = &book; }
  // Before each hop of an exchange, which has not gone out yet.
  void StartHop() { sentOn_ = {}; }

  // Whether the connection the transfer is on now speaks HTTP/2; nothing when not known.
  [[nodiscard]] std::optional<bool> OnHttp2() const {
    if (book_ == nullptr || connection_ < 0) return std::nullopt;
    return book_->IsHttp2(connection_);
  }

  // Whether the request last went out on a stream that its connection's GOAWAY left
  // unprocessed.
  [[nodiscard]] bool Unprocessed() const;

  // libcurl's CURLOPT_DEBUGFUNCTION; `user` is the SendAccount.
  static int OnDebug(CURL* handle, curl_infotype type, char* data, std::size_t size, void* user);

 private:
  // Reads one of libcurl's informational texts, whole, as the debug callback receives it.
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
