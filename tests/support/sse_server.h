// The GraphQL over server-sent events server of tests/support/sse_server.js under node, on
// 127.0.0.1: a real subscription server that a test may kill mid-stream and start again on
// the same port.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_server.h"

namespace nimbrel::testing {

class SseServer {
 public:
  // Starts the server, over HTTP/2 and TLS with `tls`' certificate when given (which must
  // outlive it); its ticks count from `first`. Throws std::runtime_error when node cannot
  // be started or reports no port.
  explicit SseServer(int first = 1, const CertFiles* tls = nullptr)
      : tls_(tls), node_(std::in_place, "sse_server.js", Args(0, first)) {
    port_ = node_->port();
  }

  std::string Url(std::string_view path = "/graphql") const {
    return std::string(tls_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Kills the server at once: its streams drop without `complete`.
  void Kill() {
    if (node_) node_->Kill();
    node_.reset();
  }
  // Starts it again on the same port, its ticks counting from `first`.
  void Restart(int first) {
    Kill();
    node_.emplace("sse_server.js", Args(port_, first));
  }

 private:
  std::vector<std::string> Args(int port, int first) const {
    std::vector<std::string> args{std::to_string(port), std::to_string(first)};
    if (tls_ != nullptr) args.insert(args.end(), {tls_->certFile(), tls_->keyFile()});
    return args;
  }

  const CertFiles* tls_;
  std::optional<NodeServer> node_;
  int port_ = 0;
};

}  // namespace nimbrel::testing
