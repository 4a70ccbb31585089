// One GraphQL payload decoded into a record: the `data` member fills the record, the
// `errors` member becomes the returned error. For payloads that arrive by a caller's own
// transport (a message queue, a recorded session, a test), read as a subscription's events
// are.
//
//   Ticks ticks;
//   nimbrel::Error err = graphql::DecodePayload(R"({"data":{"ticks":{"n":1}}})",
//                                               graphql::ref(ticks),
//                                               graphql::ErrorShape::Standard);
//
#pragma once

#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

// Decodes `json`, one GraphQL response (read as decodeResponse reads it, envelope and data
// in one pass, its error entries in `shape`), into the record that `record` refers to (made
// by graphql::ref). Fails with kind ResponseDecoding when the text is no such response or
// its data does not fit the record (what was stored before the misfit stays stored);
// otherwise returns the error the server's list stands for (asError: kind GraphQL,
// carrying the list), or success. A payload without data, or with data null, leaves the
// record as it was.
NIMBREL_EXPORT Error DecodePayload(std::string_view json, const TypedValue& record,
                                   ErrorShape shape = ErrorShape::Service);

}  // namespace nimbrel::graphql
