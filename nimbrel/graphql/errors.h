// The server's error list: every entry of a GraphQL response's "errors" member. An exchange
// that fails on it returns an Error of kind GraphQL whose text is the first entry's message
// and which carries the whole list.
//
//   nimbrel::Error err = client.Query(ctx, q);
//   if (const graphql::errors* list = graphql::ErrorListOf(err)) {
//     for (const graphql::ErrorEntry& e : *list) use(e.Message.Code, e.Message.Message);
//   }
//
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel::graphql {

// How a client reads the entries of an error list.
enum class ErrorShape {
  // The identity service's: "message" is an object of "code" and "message"; a plain text
  // there fails the envelope. Every other member of an entry is skipped.
  Service,
  // The standard GraphQL shape: "message" is a text, "path" a list of keys and indexes,
  // "extensions" any value, kept as its JSON text.
  Standard,
};

struct ErrorLocation {
  std::int64_t Line = 0;
  std::int64_t Column = 0;
};

// One step of an entry's path: a response key, or an index into a list.
using PathElement = std::variant<std::string, std::int64_t>;

// One entry of the server's error list.
struct ErrorEntry {
  struct {
    std::int64_t Code = 0;  // 0 in the standard shape, which has no code
    std::string Message;
  } Message;
  std::vector<ErrorLocation> Locations;
  std::vector<PathElement> Path;  // standard shape only
  std::string Extensions;         // standard shape only: the member's JSON text, or empty
};

// The server's error list.
using errors = std::vector<ErrorEntry>;

// The detail that an Error of kind GraphQL carries: the whole list.
class NIMBREL_EXPORT ErrorList final : public ErrorDetail {
 public:
  explicit ErrorList(errors entries) : entries_(std::move(entries)) {}
  const errors& entries() const noexcept { return entries_; }

 private:
  errors entries_;
};

// The error that a non-empty list stands for: kind GraphQL, the inner message text of its
// first entry, the whole list as its detail. Success for an empty list.
NIMBREL_EXPORT Error asError(errors list);

// The server's whole error list when `err` carries one, otherwise null.
NIMBREL_EXPORT const errors* ErrorListOf(const Error& err);

}  // namespace nimbrel::graphql
