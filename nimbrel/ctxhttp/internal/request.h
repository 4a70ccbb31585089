// What a request may hold, and how a failed exchange names its request. Internal to ctxhttp.
#pragma once

#include <string>

#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/internal/curl.h"

namespace nimbrel::ctxhttp::internal {

// Why `request` cannot be sent, or "" when it can.
std::string Refusal(const Request& request);

// `err` as the exchange of `request` reports it: `Post "URL": text`, kind and code kept.
Error ForRequest(const Request& request, const Error& err);

// The header list for `header`: the caller's fields, then what keeps libcurl from adding
// its own. Null when memory runs out.
Slist BuildHeaderList(const Header& header, bool hasBody);

}  // namespace nimbrel::ctxhttp::internal
