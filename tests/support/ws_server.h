// The GraphQL over WebSocket servers of tests/support/ws_server.js under node, on
// 127.0.0.1: real graphql-transport-ws servers from npm that a test may kill mid-stream and
// start again on the same port, or pause so that they answer nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.h"

namespace nimbrel::testing {

// Which server from npm answers.
enum class WsServerKind { GraphqlWs, Apollo, Mercurius, Yoga };

struct WsServerOptions {
  WsServerKind kind = WsServerKind::GraphqlWs;
  int first = 1;                   // where its ticks count from
  std::string token{};             // when not empty, the one connection_init must carry
  const CertFiles* tls = nullptr;  // over TLS with this certificate (which must outlive it)
};

class WsServer {
 public:
  using Kind = WsServerKind;
  using Options = WsServerOptions;

  // Throws std::runtime_error when node cannot be started or reports no port.
  explicit WsServer(Options options = {})
      : options_(std::move(options)), node_(std::in_place, "ws_server.js", Args(0)) {
    port_ = node_->port();
  }

  static const char* Name(Kind kind) {
    switch (kind) {
      case Kind::GraphqlWs:
        return "graphql-ws";
      case Kind::Apollo:
        return "apollo";
      case Kind::Mercurius:
        return "mercurius";
      case Kind::Yoga:
        return "yoga";
    }
    return "";
  }

  std::string Url(std::string_view path = "/graphql") const {
    return std::string(options_.tls != nullptr ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The address of GET /stats.
  std::string StatsUrl() const {
    return std::string(options_.tls != nullptr ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + "/stats";
  }
  // Kills the server at once: its sockets drop without a close frame.
  void Kill() {
    if (node_) node_->Kill();
    node_.reset();
  }
  // Starts it again on the same port, its ticks counting from `first`, wanting `token`.
  void Restart(int first, const std::string& token = {}) {
    Kill();
    options_.first = first;
    options_.token = token;
    node_.emplace("ws_server.js", Args(port_));
  }
  // Stops the server's process and lets it go on: meanwhile it answers nothing, not even a
  // ping, and its sockets stay open.
  void Pause() { node_->Pause(); }
  void Resume() { node_->Resume(); }

 private:
  std::vector<std::string> Args(int port) const {
    std::vector<std::string> args{std::string("--kind=") + Name(options_.kind),
                                  std::to_string(port), std::to_string(options_.first),
                                  options_.token.empty() ? "-" : options_.token};
    if (options_.tls != nullptr) {
      args.insert(args.end(), {options_.tls->certFile(), options_.tls->keyFile()});
    }
    return args;
  }

  Options options_;
  std::optional<NodeServer> node_;
  int port_ = 0;
};

}  // namespace nimbrel::testing
