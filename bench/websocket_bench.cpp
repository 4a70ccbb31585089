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
#include "bench/ws_peer.h"
#include "nimbrel/base/context.h"
#include "nimbrel/graphql/payload.h"
#include "nimbrel/graphql/subscription.h"

namespace {

namespace gql = nimbrel::graphql;

constexpr int kEvents = 10000;

using nimbrel::bench::Quote;

using nimbrel::bench::Frame;
using nimbrel::bench::Frames;
using nimbrel::bench::SendAll;

nimbrel::bench::WsPeer& TheServer() {
  static nimbrel::bench::WsPeer server(kEvents, true);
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

// A blocking socket on the server, past the upgrade, its connection_init sent; -1 when it
// cannot connect, which `state` is told. `in` keeps what came after the upgrade's answer.
int Connected(benchmark::State& state, std::string& in) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(TheServer().port()));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    state.SkipWithError("cannot connect");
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
  const int fd = Connected(state, in);
  if (fd < 0) return;
  std::array<char, 65536> buf{};
  // What the ack and each subscription's frames come to: an id adds its length to each
  // frame.
  std::size_t expected = Frame(1, R"({"type":"connection_ack"})").size();
  const std::size_t base = Frames("", kEvents, true).size();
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
  const int fd = Connected(state, in);
  if (fd < 0) return;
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
