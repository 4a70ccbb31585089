// A GraphQL payload decoded inside a larger message, in the same pass over its bytes as the
// message's own reading. Internal to graphql.
#pragma once

#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/typeinfo.h"
#include "nimbrel/json/reader.h"

namespace nimbrel::graphql::internal {

// Decodes the payload that `reader`, over `input`, yields next into the record that
// `record` refers to, and returns what DecodePayload would return for its bytes where that
// is no failure of kind ResponseDecoding. On such a failure (a second data member
// included) the record and the reader are left as the fault found them: the caller reads
// the message again the long way, with DecodePayload, for the failure's own text.
Error DecodePayloadNext(json::TokenReader& reader, std::string_view input, const TypedValue& record,
                        ErrorShape shape);

}  // namespace nimbrel::graphql::internal
