// The server's error list: every entry of a GraphQL response's "errors" member. An exchange
// that fails on it returns an Error of kind GraphQL whose text is the first entry's message
// and which carries the whole list. An exchange refused with a status other than 200 fails
// with kind HttpStatus, and carries the response and the list its body held.
//
//   nimbrel::Error err = client.Query(ctx, q);
//   if (const graphql::errors* list = graphql::ErrorListOf(err)) {
//     for (const graphql::ErrorEntry& e : *list) use(e.Message.Code, e.Message.Message);
//   }
//   if (const ctxhttp::Response* r = graphql::ResponseOf(err)) {
//     if (const std::string* wait = r->header.Get("Retry-After")) retryAfter(*wait);
//   }
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::graphql {

// How a client reads the entries of an error list.
enum class ErrorShape {
  // The identity service's: "message" is an object of "code" and "message"; a plain text
  // there fails the envelope, with an error that names ErrorShape::Standard. Every other
  // member of an entry is skipped.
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

// The error of a response whose status is not 200: kind HttpStatus, "unexpected status:
// 400 Bad Request" with the response's status text, the status as code(). When `list`, the
// error list its body held, has a first message, ": " and that message follow, through
// json::shownText (control characters shown, cut after kShownBytes). It carries the
// response (its body cut to kKeptBodyBytes) and `list`.
NIMBREL_EXPORT Error asStatusError(const ctxhttp::Response& response, errors list);

// An error of `kind` with `message` as its text that carries `response` and `list` as
// asStatusError's does (ResponseOf and ErrorListOf read them): for an answer that is
// refused for something other than its status, such as a subscription answered without an
// event stream. Its code is the status for kind HttpStatus, otherwise 0.
NIMBREL_EXPORT Error WithResponse(ErrorKind kind, std::string message,
                                  const ctxhttp::Response& response, errors list);

// How much of a refused response's body an error keeps.
inline constexpr std::size_t kKeptBodyBytes = std::size_t{64} << 10;

// The server's whole error list when `err` carries one, otherwise null: for kind GraphQL
// always, for kind HttpStatus (and WithResponse's errors) when the body was a GraphQL
// response with errors.
NIMBREL_EXPORT const errors* ErrorListOf(const Error& err);

// The response that an error of kind HttpStatus (or of WithResponse) was made from,
// otherwise null: its
// status, its headers (Retry-After, WWW-Authenticate) and the first kKeptBodyBytes of its
// body. Both calls also read the error that a client's links return with a wait
// (chain.h's RetryAfterOf).
NIMBREL_EXPORT const ctxhttp::Response* ResponseOf(const Error& err);

}  // namespace nimbrel::graphql
