// Which process an object of the transport was made in. Internal to ctxhttp.
#pragma once

#include <cstdint>

namespace nimbrel::ctxhttp::internal {

// A number that fork() raises in the child, so that what a parent made (its connections,
// TLS sessions and the locks around them) is told apart from the child's own. A child's
// number is greater than that of anything it inherited. The first call begins the watch.
std::uint64_t ForkGeneration();

}  // namespace nimbrel::ctxhttp::internal
