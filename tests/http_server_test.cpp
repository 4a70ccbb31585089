// The tests' own HTTP server, spoken to byte for byte: what the client-side tests rely on
// (framing of request bodies, keep-alive, 100 Continue) must hold whatever curl sends.
#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace nimbrel::testing {
namespace {

// A connection to 127.0.0.1:`port` that has sent `bytes`; -1 when it cannot connect.
int Open(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  (void)!send(fd, bytes.data(), bytes.size(), 0);
  return fd;
}

// What arrives on `fd` until the server closes it, or until `stopAt` has arrived.
std::string ReadAll(int fd, std::size_t stopAt = std::string::npos) {
  std::string got;
  char buf[4096];
  while (got.size() < stopAt) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends `bytes` on a new connection and reads until the server closes it.
std::string Exchange(int port, const std::string& bytes) {
  int fd = Open(port, bytes);
  if (fd < 0) return "connect failed";
  std::string got = ReadAll(fd);
  close(fd);
  return got;
}

// Echoes method, path and body; /chunked answers in two chunks.
void Echo(const RecordedRequest& req, ServerResponse& res) {
  if (req.path == "/chunked") {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, DataSink& sink) {
      if (offset == 0) return sink.write("ab", 2);
      sink.write("c", 1);
      sink.done();
      return true;
    });
    return;
  }
  res.set_content(req.method + " " + req.path + " " + req.body, "text/plain");
}

constexpr const char* kClose = "Connection: close\r\n";

TEST(HttpServer, FramesRequestsAndAnswersAsHttp11) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  auto fixed = [&](const std::string& body, const char* connection = "close") {
    return kHead + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: " + connection + "\r\n\r\n" + body;
  };
  const Case kCases[] = {
      {"content length",
       std::string("POST /a?q=1 HTTP/1.1\r\n") + kClose + "Content-Length: 3\r\n\r\nxyz",
       fixed("POST /a xyz")},
      {"chunked body with trailer",
       std::string("POST /b HTTP/1.1\r\n") + kClose +
           "Transfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n2;ext=1\r\n12\r\n0\r\nT: 1\r\n\r\n",
       fixed("POST /b xyz12")},
      {"expect 100-continue",
       std::string("PUT /c HTTP/1.1\r\n") + kClose +
           "Expect: 100-continue\r\nContent-Length: 1\r\n\r\nz",
       "HTTP/1.1 100 Continue\r\n\r\n" + fixed("PUT /c z")},
      {"two requests on one connection",
       "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n" + std::string(kClose) + "\r\n",
       fixed("GET /1 ", "keep-alive") + fixed("GET /2 ")},
      {"HTTP/1.0 closes", "GET /old HTTP/1.0\r\n\r\nGET /never HTTP/1.0\r\n\r\n",
       fixed("GET /old ")},
      {"HEAD has no body", std::string("HEAD /h HTTP/1.1\r\n") + kClose + "\r\n",
       kHead + "Content-Length: 8\r\nConnection: close\r\n\r\n"},
      {"chunked answer", std::string("GET /chunked HTTP/1.1\r\n") + kClose + "\r\n",
       kHead +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n"},
      {"malformed request line", "NONSENSE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  HttpServer server(Echo);
  for (const Case& c : kCases) {
    EXPECT_EQ(Exchange(server.port(), c.request), c.reply) << c.name;
  }
  EXPECT_EQ(server.connections(), std::size(kCases));
}

TEST(HttpServer, StopEndsIdleKeepAliveConnections) {
  HttpServer server(Echo);
  const std::string kReply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
      "Connection: keep-alive\r\n\r\nGET / ";
  int fd = Open(server.port(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ReadAll(fd, kReply.size()), kReply);
  server.Stop();  // returns although the client keeps its connection open
  EXPECT_EQ(ReadAll(fd), "") << "the server closed its side";
  close(fd);
}

}  // namespace
}  // namespace nimbrel::testing
