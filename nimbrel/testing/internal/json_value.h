// JSON values as trees, for comparing what a call carries with what a test expects:
// members sorted by name, scalars as canonical text, so that two texts of the same value
// compare equal and their differences can be named by path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.h"

namespace nimbrel::testing::internal {

struct JsonValue {
  enum class Kind { Scalar, Array, Object };
  Kind kind = Kind::Scalar;
  std::string scalar;  // a string with its quotes and escapes as the writer makes them,
                       // a number's literal, true, false or null
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // sorted by name, names unique
};

// The one value of `text`; an error for anything else (a second value too).
Result<JsonValue> ParseJson(std::string_view text);

// The value as compact JSON, members sorted.
std::string Compact(const JsonValue& value);

// What differs between `got` and `want`, one text for each difference found, each naming
// its place from `path` ("variables.login is \"bob\", expected \"ann\"").
void Differences(const JsonValue& got, const JsonValue& want, const std::string& path,
                 std::vector<std::string>& out);

// The member `name` of `object`, or null.
const JsonValue* Member(const JsonValue& object, std::string_view name);
// A string scalar's text, unquoted; empty for anything else (null too).
std::string StringOf(const JsonValue* value);

// What a GraphQL request body holds; all empty for a body that is no JSON object.
struct GraphQLRequest {
  std::string operation;  // "operationName", or else the document's first root field
  std::string document;
  JsonValue variables;  // an object, empty without variables
};
GraphQLRequest ReadGraphQLRequest(std::string_view body);

// `document` with the blanks and commas between its tokens dropped, which GraphQL ignores
// (one blank kept between two names).
std::string SqueezeDocument(std::string_view document);

}  // namespace nimbrel::testing::internal
