// HTTP under a cancellation context.
//
//   auto [resp, err] = ctxhttp::Post(ctx, &env::DefaultClient(), url, "application/json", body);
//
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp {

// POSTs `body` (its length known, "Content-Type" set to `bodyType`) to `url` through
// `client`, or when null through BareClient(), which reads no environment (pass
// &env::DefaultClient() for proxies and trust anchors from it). An address that is not an
// absolute URL fails with `parse "URL": reason` and nothing is sent; otherwise as Do.
NIMBREL_EXPORT Result<Response> Post(const Context& ctx, const HttpClient* client,
                                     std::string_view url, std::string_view bodyType,
                                     std::string_view body);

// Sends a copy of `request` that carries `ctx` through `client` (BareClient() when null). When
// sending fails and `ctx` is done by then, the context's error replaces the sending error;
// a response that arrived is returned unchanged.
NIMBREL_EXPORT Result<Response> Do(const Context& ctx, const HttpClient* client,
                                   const Request& request);

// The request that Post sends: a POST of `body` to `url` under `ctx` with "Content-Type"
// set to `bodyType`; fails as Post does when the address is not an absolute URL.
NIMBREL_EXPORT Result<Request> NewPost(const Context& ctx, std::string_view url,
                                       std::string_view bodyType, std::string_view body);

// Sends every request at once through `client` (BareClient() when null), each under its own
// context, and returns their results in order when the last has ended; the context rule of
// Do applies to each.
NIMBREL_EXPORT std::vector<Result<Response>> DoAll(const HttpClient* client,
                                                   std::span<const Request> requests);

// Starts `request` on `driver` through `client` (BareClient() when null) and returns at once;
// `done` receives what Do would have returned, on the thread that turns the driver.
NIMBREL_EXPORT void Start(Driver& driver, const HttpClient* client, Request request,
                          Completion done);

}  // namespace nimbrel::ctxhttp
