// The GraphQL over server-sent events server of tests/support/sse_server.js under node, on
// 127.0.0.1: a real subscription server that a test may kill mid-stream and start again on
// the same port.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::testing {

class SseServer {
 public:
  // Starts the server; its ticks count from `first`. Throws std::runtime_error when node
  // cannot be started or reports no port.
  explicit SseServer(int first = 1);
  ~SseServer();  // Stop()
  SseServer(const SseServer&) = delete;
  SseServer& operator=(const SseServer&) = delete;

  std::string Url(std::string_view path = "/graphql") const;
  // Kills the server at once (SIGKILL): its streams drop without `complete`.
  void Kill();
  // Starts it again on the same port, its ticks counting from `first`.
  void Restart(int first);
  // Closes the server's standard input, which ends it, and waits for it.
  void Stop();

 private:
  void Start(int port, int first);

  int pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

}  // namespace nimbrel::testing
