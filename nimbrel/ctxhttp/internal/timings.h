// The timings of the hop that an easy handle has just run. Internal to ctxhttp.
#pragma once

#include <curl/curl.h>

#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp::internal {

Timings ReadTimings(CURL* handle);

}  // namespace nimbrel::ctxhttp::internal
