// What a failed exchange tells a retry: whether any of the request can have reached the
// server, whether trying again may help, and how long the server asked a client to wait.
#pragma once

#include <chrono>
#include <optional>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp {

// True for a failure before any byte of the request can have reached the server: the name
// not resolved, the connection refused or never made, the TLS handshake failed. A
// connection reset or a timeout after the request went out is not one of them.
NIMBREL_EXPORT bool NeverSent(const Error& err);

// True for a transport failure that another attempt may cure (a connection reset, a
// timeout, the ones of NeverSent); false for one that it will not (a refused certificate,
// an address that does not parse, a body past the bound), and for every other kind.
NIMBREL_EXPORT bool Transient(const Error& err);

// The wait that "Retry-After" in `header` asks for, in seconds or until an HTTP date
// (measured from `now`; a date already past gives zero); none when the field is absent
// or unreadable (a negative count too). A far wait is read whole, a date in year 9999 too;
// a count beyond what std::chrono::seconds holds gives std::chrono::seconds::max().
NIMBREL_EXPORT std::optional<std::chrono::seconds> RetryAfter(
    const Header& header,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace nimbrel::ctxhttp
