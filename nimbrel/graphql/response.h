// The envelope of a GraphQL response: the raw data member and the server's error list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel::graphql {

struct ErrorLocation {
  std::int64_t Line = 0;
  std::int64_t Column = 0;
};

// One entry of the server's error list. Its message member is an object of a code and a
// text, not a plain text.
struct ErrorEntry {
  struct {
    std::int64_t Code = 0;
    std::string Message;
  } Message;
  std::vector<ErrorLocation> Locations;
};

// The server's error list.
using errors = std::vector<ErrorEntry>;

// The error that a non-empty list stands for: the inner message text of its first entry.
NIMBREL_EXPORT Error asError(const errors& list);

struct response {
  std::string_view Data;  // the data member's bytes as received; empty when absent
  errors Errors;
};

// Reads the first JSON value of `body` (what follows it is ignored) into `out`. Members
// match `data` and `errors` without regard to letter case; other members are skipped. The
// value null reads as an object without members. Fails on bad syntax, on a value that is
// not an object, and on a member whose value has the wrong type.
NIMBREL_EXPORT Error decodeResponse(std::string_view body, response& out);

}  // namespace nimbrel::graphql
