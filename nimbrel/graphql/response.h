// The envelope of a GraphQL response: the raw data member and the server's error list.
#pragma once

#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/errors.h"

namespace nimbrel::graphql {

class TypedValue;

struct response {
  std::string_view Data;  // the data member's bytes as received; empty when absent
  errors Errors;
};

// Reads the first JSON value of `body` (what follows it is ignored) into `out`. Members
// match `data` and `errors` without regard to letter case; other members are skipped. The
// value null reads as an object without members. Fails on bad syntax, on a value that is
// not an object, and on a member whose value has the wrong type. Error entries are read in
// `shape` (the service's by default).
NIMBREL_EXPORT Error decodeResponse(std::string_view body, response& out,
                                    ErrorShape shape = ErrorShape::Service);

// The same, and the data member decoded into the record that `data` refers to (made by
// graphql::ref) as the envelope is read, in the same pass over the bytes. Where the
// envelope is read, `decoded` holds what jsonutil::UnmarshalGraphQL(out.Data, data) would
// return, its failure for an absent member included. Where the envelope fails, that fails
// alone, and the record is left as it was.
NIMBREL_EXPORT Error decodeResponse(std::string_view body, response& out, const TypedValue& data,
                                    Error& decoded, ErrorShape shape = ErrorShape::Service);

}  // namespace nimbrel::graphql
