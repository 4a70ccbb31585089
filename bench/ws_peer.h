// A graphql-transport-ws peer for the WebSocket benchmarks, serving in the process itself,
// and the frames it sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace nimbrel::bench {

inline std::string Frame(int opcode, std::string_view payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f += payload;
  return f;
}

// Every frame of one subscription with id `id`, made as a server would send them: `events`
// `next` messages, then `complete` where `complete` says so.
inline std::string Frames(const std::string& id, int events, bool complete) {
  std::string s;
  for (int i = 0; i < events; ++i) {
    s += Frame(1, R"({"id":")" + id +
                      R"(","type":"next","payload":{"data":{"price":{"symbol":"NMBL","cents":)" +
                      std::to_string(10000 + i) + R"(,"volume":)" + std::to_string(i * 7) +
                      R"(,"open":true}}}})");
  }
  return complete ? s + Frame(1, R"({"id":")" + id + R"(","type":"complete"})") : s;
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A graphql-transport-ws peer on 127.0.0.1, one connection at a time: it acknowledges the
// init and answers each subscribe with its frames (Frames); pings get pongs.
class WsPeer {
 public:
  WsPeer(int events, bool complete) : events_(events), complete_(complete) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Run(); }).detach();  // for the whole process
  }
  int port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Serve(fd);
      close(fd);
    }
  }

  void Serve(int fd) const {
    std::string in;
    std::array<char, 65536> buf{};
    auto more = [&] {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      in.append(buf.data(), static_cast<std::size_t>(n));
      return true;
    };
    while (in.find("\r\n\r\n") == std::string::npos) {
      if (!more()) return;
    }
    const std::size_t at = in.find("Sec-WebSocket-Key: ") + 19;
    std::string key =
        in.substr(at, in.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
    std::array<unsigned char, 64> accept{};
    EVP_EncodeBlock(accept.data(), digest.data(), static_cast<int>(digest.size()));
    in.erase(0, in.find("\r\n\r\n") + 4);
    if (!SendAll(fd,
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                 "Upgrade\r\nSec-WebSocket-Protocol: graphql-transport-ws\r\n"
                 "Sec-WebSocket-Accept: " +
                     std::string(reinterpret_cast<char*>(accept.data())) + "\r\n\r\n")) {
      return;
    }
    for (;;) {
      while (in.size() < 2 || in.size() < Length(in)) {
        if (!more()) return;
      }
      const std::size_t whole = Length(in);
      const int opcode = in[0] & 0x0f;
      std::size_t head = 2 + ((in[1] & 0x7f) == 126 ? 2 : 0);
      const bool masked = (in[1] & 0x80) != 0;
      std::string payload = in.substr(head + (masked ? 4 : 0), whole - head - (masked ? 4 : 0));
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= in[head + i % 4];
      }
      in.erase(0, whole);
      if (opcode == 8) {
        SendAll(fd, Frame(8, payload.substr(0, 2)));
        return;
      }
      if (opcode == 9 && !SendAll(fd, Frame(10, payload))) return;
      if (opcode != 1) continue;
      if (payload.find("connection_init") != std::string::npos) {
        if (!SendAll(fd, Frame(1, R"({"type":"connection_ack"})"))) return;
      } else if (payload.find("\"subscribe\"") != std::string::npos) {
        const std::size_t from = payload.find("\"id\":\"") + 6;
        if (!SendAll(fd, Frames(payload.substr(from, payload.find('"', from) - from), events_,
                                complete_)))
          return;
      }
    }
  }

  // The length of the whole frame at the start of `in` (its 16-bit length at most).
  static std::size_t Length(const std::string& in) {
    const std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f;
    const std::size_t mask = (in[1] & 0x80) != 0 ? 4 : 0;
    if (len < 126) return 2 + mask + len;
    if (in.size() < 4) return 4;
    return 4 + mask +
           (static_cast<std::size_t>(static_cast<unsigned char>(in[2])) << 8 |
            static_cast<unsigned char>(in[3]));
  }

  const int events_;
  const bool complete_;
  int listen_ = -1;
  int port_ = 0;
};

}  // namespace nimbrel::bench
