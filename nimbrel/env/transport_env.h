// Transport settings from the process environment, the process-wide transport and client
// built from them, which the GraphQL and service clients use when given none, and the
// settings for programs that build transports of their own the same way.
//
//   auto options = nimbrel::env::TransportOptionsFromEnvironment();
//   options.connectTimeout = std::chrono::seconds(5);
//   ctxhttp::HttpClient client(ctxhttp::NewTransport(options));
//
// ctxhttp takes its options as values and reads no environment; this module sits above it
// and is the library's one reader of the environment.
#pragma once

#include <memory>

#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::env {

// The default options with what the environment sets: trust anchors from SSL_CERT_FILE and
// SSL_CERT_DIR, proxies as libcurl reads them (http_proxy for http; https_proxy or
// HTTPS_PROXY for https; all_proxy or ALL_PROXY for both when those are unset), and the
// hosts that bypass them from no_proxy or NO_PROXY. Reads the environment on every call.
NIMBREL_EXPORT ctxhttp::TransportOptions TransportOptionsFromEnvironment();

// The default transport: the process-wide one from the environment, NewTransport with the
// options that TransportOptionsFromEnvironment() gives at its first use. Never destroyed, so
// threads may still be exchanging through it while the process exits. (ctxhttp::BareTransport()
// is the one that reads no environment.)
NIMBREL_EXPORT std::shared_ptr<ctxhttp::Transport> DefaultTransport();

// The HTTP client over DefaultTransport(), with no overall time limit.
NIMBREL_EXPORT const ctxhttp::HttpClient& DefaultClient();

}  // namespace nimbrel::env
