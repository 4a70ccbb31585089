// The libcurl driver of a transport's streams. Internal to ctxhttp.
#pragma once

#include <memory>

#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/stream.h"

namespace nimbrel::ctxhttp::internal {

// A driver whose easy handles are set up as the transport's are, from `options`; its
// thread starts at the first Open. No TLS session is shared with the transport's exchanges.
std::shared_ptr<StreamDriver> NewStreamDriver(const TransportOptions& options);

}  // namespace nimbrel::ctxhttp::internal
