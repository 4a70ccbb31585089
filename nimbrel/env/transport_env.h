// Transport settings from the process environment, for the process-wide default transport
// and for programs that build transports of their own the same way.
//
//   auto options = nimbrel::env::TransportOptionsFromEnvironment();
//   options.connectTimeout = std::chrono::seconds(5);
//   ctxhttp::HttpClient client(ctxhttp::NewTransport(options));
//
// ctxhttp takes its options as values and reads no environment; this module sits above it
// and is the library's one reader of the environment.
#pragma once

#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::env {

// The default options with what the environment sets: trust anchors from SSL_CERT_FILE and
// SSL_CERT_DIR, proxies as libcurl reads them (http_proxy for http; https_proxy or
// HTTPS_PROXY for https; all_proxy or ALL_PROXY for both when those are unset), and the
// hosts that bypass them from no_proxy or NO_PROXY. Reads the environment on every call.
NIMBREL_EXPORT ctxhttp::TransportOptions TransportOptionsFromEnvironment();

}  // namespace nimbrel::env
