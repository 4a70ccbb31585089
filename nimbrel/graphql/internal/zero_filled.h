// The places of a value that a decoding stores into, as its description gives them:
// whether they are all zero, and zeroing them again. A record found so before a decoding
// is put back so, without a copy of its own.
#pragma once

#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql::internal {

// Whether the value at `p` of `type` is zero in every place a decoding can store into.
// False where the description cannot tell: a present optional, a list with elements, a
// OneOf, a record that decodes itself, a scalar without ScalarOps::isZero.
bool isZeroFilled(const TypeInfo& type, const void* p);

// Zeroes those places of a value for which isZeroFilled held before a decoding stored into
// it; the places outside them, which no decoding touches, are left as they are.
void zeroFilled(const TypeInfo& type, void* p);

}  // namespace nimbrel::graphql::internal
