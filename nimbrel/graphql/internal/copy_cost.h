// Whether copying a value would copy more than its own places: a decoding that may have to
// be undone copies the record first only where that copy is cheap.
#pragma once

#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql::internal {

// Whether the value at `p` of `type` holds anything beyond its scalars, as far as its
// description reaches: a list with elements, a present optional, a OneOf. Its scalars are
// not looked at, so that telling costs no more than a walk of its description.
bool holdsMore(const TypeInfo& type, const void* p);

}  // namespace nimbrel::graphql::internal
