// Events per second of a subscription over WebSocket, decoded into records, against its
// floor: a bare blocking loop that reads the same frames from the same loopback server and
// decodes each event's payload once into the same record (BareDecode). The same loop
// reading alone (BareLoop) shows what the decoding costs. Each iteration is one whole
// subscription: 10,000 `next` messages, then `complete`, on the one socket that every
// iteration shares.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "bench/figure_reporter.h"
#include "bench/quote.h"
#include "nimbrel/base/context.h"
#include "nimbrel/graphql/payload.h"
#include "nimbrel/graphql/subscription.h"

namespace {

namespace gql = nimbrel::graphql;

constexpr int kEvents = 10000;

using nimbrel::bench::Quote;

std::string Frame(int opcode, std::string_view payload) {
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

// Every frame of one subscription with id `id`, made as a server would send them.
std::string Frames(const std::string& id) {
  std::string s;
  for (int i = 0; i < kEvents; ++i) {
    s += Frame(1, R"({"id":")" + id +
                      R"(","type":"next","payload":{"data":{"price":{"symbol":"NMBL","cents":)" +
                      std::to_string(10000 + i) + R"(,"volume":)" + std::to_string(i * 7) +
                      R"(,"open":true}}}})");
  }
  return s + Frame(1, R"({"id":")" + id + R"(","type":"complete"})");
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A graphql-transport-ws peer on 127.0.0.1, one connection at a time: it acknowledges the
// init and answers each subscribe with its frames; pings get pongs.
class Server {
 public:
  Server() {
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

  static void Serve(int fd) {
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
        if (!SendAll(fd, Frames(payload.substr(from, payload.find('"', from) - from)))) return;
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

  int listen_ = -1;
  int port_ = 0;
};

Server& TheServer() {
  static Server server;
  return server;
}

void Subscription(benchmark::State& state) {
  const gql::Client client =
      gql::NewClient("ws://127.0.0.1:" + std::to_string(TheServer().port()) + "/graphql", nullptr,
                     gql::ErrorShape::Standard);
  long long cents = 0;
  int events = 0;
  for (auto _ : state) {
    gql::Subscription sub = gql::Subscribe<Quote>(client, nimbrel::Context::Background(),
                                                  [&](Quote& q, const nimbrel::Error&) {
                                                    cents += q.Price.Cents;
                                                    ++events;
                                                  },
                                                  {.variables = {{"symbol", gql::String("NMBL")}}});
    if (nimbrel::Error err = sub.Wait()) state.SkipWithError(err.message().c_str());
  }
  benchmark::DoNotOptimize(cents);
  if (events != static_cast<int>(state.iterations()) * kEvents) state.SkipWithError("events lost");
  state.SetItemsProcessed(events);
}

// A blocking socket on the server, past the upgrade and the acknowledgement; -1 when it
// cannot connect. `in` keeps what came after the upgrade's answer.
int Connected(std::string& in) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(TheServer().port()));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  std::array<char, 4096> buf{};
  SendAll(
      fd,
      "GET /graphql HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    in.append(buf.data(), static_cast<std::size_t>(n));
  }
  in.erase(0, in.find("\r\n\r\n") + 4);
  SendAll(fd, Frame(1, R"({"type":"connection_init"})"));
  return fd;
}

std::string SubscribeFrame(const std::string& id) {
  return Frame(1, R"({"id":")" + id + R"(","type":"subscribe","payload":{}})");
}

// The same frames read by a blocking socket and counted, nothing decoded.
void BareLoop(benchmark::State& state) {
  std::string in;
  const int fd = Connected(in);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::array<char, 65536> buf{};
  // What the ack and each subscription's frames come to: an id adds its length to each
  // frame.
  std::size_t expected = Frame(1, R"({"type":"connection_ack"})").size();
  const std::size_t base = Frames("").size();
  std::size_t got = in.size();
  int id = 0;
  for (auto _ : state) {
    const std::string name = std::to_string(++id);
    expected += base + name.size() * (kEvents + 1);
    SendAll(fd, SubscribeFrame(name));
    while (got < expected) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  if (got != expected) state.SkipWithError("frames cut short");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kEvents);
}

// The floor: the same frames read by a blocking socket, cut into messages, and each
// event's payload, which the loop finds where it knows the server puts it, decoded once
// into the record by the public call.
void BareDecode(benchmark::State& state) {
  std::string in;
  const int fd = Connected(in);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::array<char, 65536> buf{};
  std::size_t used = 0;  // of `in`, in whole frames
  // The next whole frame's payload from `in`, reading as needed; false when the socket
  // ends first.
  auto message = [&](std::string_view& payload) {
    for (;;) {
      const std::string_view rest = std::string_view(in).substr(used);
      if (rest.size() >= 2) {
        const std::size_t len = static_cast<unsigned char>(rest[1]) & 0x7f;
        const std::size_t head = len < 126 ? 2 : 4;
        if (rest.size() >= head) {
          const std::size_t size =
              len < 126 ? len
                        : (static_cast<std::size_t>(static_cast<unsigned char>(rest[2])) << 8 |
                           static_cast<unsigned char>(rest[3]));
          if (rest.size() >= head + size) {
            payload = rest.substr(head, size);
            used += head + size;
            return true;
          }
        }
      }
      in.erase(0, used);
      used = 0;
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      in.append(buf.data(), static_cast<std::size_t>(n));
    }
  };
  std::string_view text;
  if (!message(text)) state.SkipWithError("no acknowledgement");
  long long cents = 0;
  std::int64_t events = 0;
  int id = 0;
  Quote q;
  for (auto _ : state) {
    const std::string name = std::to_string(++id);
    const std::string next = R"({"id":")" + name + R"(","type":"next","payload":)";
    SendAll(fd, SubscribeFrame(name));
    while (message(text) && text.substr(0, next.size()) == next) {
      q = Quote{};
      if (gql::DecodePayload(text.substr(next.size(), text.size() - next.size() - 1), gql::ref(q),
                             gql::ErrorShape::Standard)) {
        state.SkipWithError("undecodable event");
        break;
      }
      cents += q.Price.Cents;
      ++events;
    }
  }
  close(fd);
  benchmark::DoNotOptimize(cents);
  if (events != static_cast<std::int64_t>(state.iterations()) * kEvents) {
    state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(events);
}

BENCHMARK(Subscription)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void summary(const FigureReporter::Figures& rates) {
  std::printf(
      "Subscription %.0f events/s decoded into records, BareDecode %.0f (read, decoded once), "
      "BareLoop %.0f (read)\n",
      figureOf(rates, "Subscription"), figureOf(rates, "BareDecode"), figureOf(rates, "BareLoop"));
  std::printf("Subscription / BareDecode = %.2f (goal >= 0.9); BareDecode / BareLoop = %.2f\n",
              ratioOf(rates, "Subscription", "BareDecode"),
              ratioOf(rates, "BareDecode", "BareLoop"));
}

}  // namespace

int main(int argc, char** argv) {
  FigureReporter reporter("items_per_second", summary);
  return runInTurns(argc, argv, 5, reporter);
}
