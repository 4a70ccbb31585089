// The GraphQL over WebSocket server of tests/support/ws_server.js under node, on 127.0.0.1:
// a real graphql-transport-ws server that a test may kill mid-stream and start again on the
// same port.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"

namespace nimbrel::testing {

class WsServer {
 public:
  // Starts the server, over TLS with `tls`' certificate when given (which must outlive it);
  // its ticks count from `first`; a non-empty `token` is the one connection_init must carry.
  // Throws std::runtime_error when node cannot be started or reports no port.
  explicit WsServer(int first = 1, std::string token = {}, const CertFiles* tls = nullptr)
      : tls_(tls), node_(std::in_place, "ws_server.js", Args(0, first, token)) {
    port_ = node_->port();
  }

  std::string Url(std::string_view path = "/graphql") const {
    return std::string(tls_ != nullptr ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  // The address of GET /stats.
  std::string StatsUrl() const {
    return std::string(tls_ != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + "/stats";
  }
  // Kills the server at once: its sockets drop without a close frame.
  void Kill() {
    if (node_) node_->Kill();
    node_.reset();
  }
  // Starts it again on the same port.
  void Restart(int first, const std::string& token = {}) {
    Kill();
    node_.emplace("ws_server.js", Args(port_, first, token));
  }

 private:
  std::vector<std::string> Args(int port, int first, const std::string& token) const {
    std::vector<std::string> args{std::to_string(port), std::to_string(first),
                                  token.empty() ? "-" : token};
    if (tls_ != nullptr) args.insert(args.end(), {tls_->certFile(), tls_->keyFile()});
    return args;
  }

  const CertFiles* tls_;
  std::optional<NodeServer> node_;
  int port_ = 0;
};

}  // namespace nimbrel::testing
