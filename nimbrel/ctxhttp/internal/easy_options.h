// What every easy handle of a transport is set up with, whether it runs exchanges or
// streams. Internal to ctxhttp.
#pragma once

#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp::internal {

// Sets `h` up for `options`: http and https only, TLS verified by the rules of
// NewTransport, no redirects followed by libcurl, no signals, every encoding decoded.
CURLcode SetTransportOptions(CURL* h, const TransportOptions& options);

// The proxy for `url` by its scheme (none is also set, so that libcurl reads none from the
// environment), and whether to wait for a connection that multiplexes: over TLS, yes.
CURLcode SetProxyFor(CURL* h, const TransportOptions& options, bool https);

// A transfer that libcurl ended with `code`: its error buffer's text when it has one.
Error TransferError(CURLcode code, const char* errorText);

}  // namespace nimbrel::ctxhttp::internal
