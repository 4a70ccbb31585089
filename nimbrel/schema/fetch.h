// A schema from the answer of the standard introspection query, and from a live server.
//
// clang-format off
//   auto client = graphql::NewClient("https://api.example.test/graphql");
//   auto [schema, err] = graphql::FetchSchema(ctx, client);
//   auto [saved, err2] = graphql::ParseIntrospection(jsonText);  // {"__schema":{...}} or
//                                                                // {"data":{"__schema":...}}
// clang-format on
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/schema/schema.h"

namespace nimbrel::graphql {

// The standard introspection query, as FetchSchema sends it: every type with its fields,
// arguments, interfaces, possible types, enum values and input fields (deprecated ones
// included), type references seven wrappers deep, and the directives.
NIMBREL_EXPORT std::string IntrospectionQuery();

// The schema in a JSON answer of that query: the object holding "__schema", or a whole
// response with it under "data". Fails with the decoder's error on JSON that does not
// have the answer's shape, and names the type on a definition that does not fit.
NIMBREL_EXPORT Result<Schema> ParseIntrospection(std::string_view json);

// Asks the server behind `client` for its schema with the introspection query, through the
// client's links, as any query goes. Fails as Client::Query fails, or as
// ParseIntrospection does on an answer that does not fit.
NIMBREL_EXPORT Result<Schema> FetchSchema(const Context& ctx, const Client& client);

}  // namespace nimbrel::graphql
