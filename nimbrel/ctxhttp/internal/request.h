// What a request may hold, and how a failed exchange names its request. Internal to ctxhttp.
#pragma once

#include <string>

#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp::internal {

// Why `request` cannot be sent, or "" when it can.
std::string Refusal(const Request& request);

// `err` as the exchange of `request` reports it: `Post "URL": text`, kind and code kept.
Error ForRequest(const Request& request, const Error& err);

}  // namespace nimbrel::ctxhttp::internal
