#include "nimbrel/env/transport_env.h"

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace nimbrel::env {

ctxhttp::TransportOptions TransportOptionsFromEnvironment() {
  // The first of `names` that is set and not empty, or "".
  auto first = [](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
        return std::string(value);
    }
    return std::string();
  };
  ctxhttp::TransportOptions options;
  options.caFile = first({"SSL_CERT_FILE"});
  options.caDir = first({"SSL_CERT_DIR"});
  // Only the lower-case http_proxy: a CGI program's environment carries the request's
  // "Proxy" header as HTTP_PROXY.
  options.httpProxy = first({"http_proxy", "all_proxy", "ALL_PROXY"});
  options.httpsProxy = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  options.noProxy = first({"no_proxy", "NO_PROXY"});
  return options;
}

std::shared_ptr<ctxhttp::Transport> DefaultTransport() {
  static const auto* const transport = new std::shared_ptr<ctxhttp::Transport>(
      ctxhttp::NewTransport(TransportOptionsFromEnvironment()));
  return *transport;
}

const ctxhttp::HttpClient& DefaultClient() {
  static const auto* const client = new ctxhttp::HttpClient(DefaultTransport());
  return *client;
}

}  // namespace nimbrel::env
