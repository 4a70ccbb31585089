// The GraphQL document of an operation, written from its result record's description.
//
//   struct Viewer {
//     graphql::String Login;
//     NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login, "user(login: $login)"))
//   };
//   Viewer v;
//   graphql::constructQuery(graphql::ref(v), {{"login", graphql::String("ann")}});
//   // -> "query($login:String!){user(login: $login)}"
//
// Documents are one line: the only blanks are those inside tag texts. A field is named by
// its `graphql` tag text, written unchanged, or else by lowerCamelName of its declared
// name. The builder reports no errors and checks nothing: the server judges the document.
// Every function is pure and may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/base/export.h"
#include "nimbrel/graphql/names.h"  // lowerCamelName, the case rule of field names
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

// The query document for the result reference `v` (see `ref`). Without variables (an
// empty map) it is the selection set alone; otherwise "query(" definitions ")" selection.
// A record that names its operations (graphqlOperationName, typeinfo.h) gives
// "query Name" before the definitions, and "query Name" then the selection set without.
NIMBREL_EXPORT std::string constructQuery(const TypedValue& v, const Variables& variables = {});

// The mutation document: "mutation" then the selection set, or "mutation(" definitions
// ")" selection when there are variables; "mutation Name" for a record that names its
// operations.
NIMBREL_EXPORT std::string constructMutation(const TypedValue& v, const Variables& variables = {});

// The subscription document: "subscription" then the selection set, or "subscription("
// definitions ")" selection when there are variables; "subscription Name" for a record
// that names its operations.
NIMBREL_EXPORT std::string constructSubscription(const TypedValue& v,
                                                 const Variables& variables = {});

// The same documents appended to `out`, for a caller that writes them into a larger
// text, such as a request body, without a string of their own. A non-empty
// `operationName` names the operation in place of the name its record declares.
NIMBREL_EXPORT void appendQuery(std::string& out, const TypedValue& v,
                                const Variables& variables = {},
                                std::string_view operationName = {});
NIMBREL_EXPORT void appendMutation(std::string& out, const TypedValue& v,
                                   const Variables& variables = {},
                                   std::string_view operationName = {});
NIMBREL_EXPORT void appendSubscription(std::string& out, const TypedValue& v,
                                       const Variables& variables = {},
                                       std::string_view operationName = {});

// The name of the operation whose result `v` refers to: `operationName` when it is not
// empty, else the name the record declares, else "" (an operation without a name).
NIMBREL_EXPORT std::string_view operationNameOf(const TypedValue& v,
                                                std::string_view operationName = {});

// The helpers below serve the document functions.

// The variable definitions in ascending byte order of the names, without parentheses and
// without separators: "$id:String!$secret:String!". An absent value writes no type text.
NIMBREL_EXPORT std::string queryArguments(const Variables& variables);

// Appends the GraphQL type text of a variable of type `t`; "!" marks it non-null when
// `required`, except under an Optional. Plain std::string is written as "ID", the language's
// integers, floating types and bool as "Int", "Float" and "Boolean".
NIMBREL_EXPORT void writeArgumentType(std::string& w, const TypeInfo& t, bool required);

// The selection set of `v`'s type, such as "{login{id,name}}"; empty when `v` is absent or
// its type has no selection set.
NIMBREL_EXPORT std::string query(const TypedValue& v);

// Appends the selection set of `t`. With `inlineFields` a record's fields are written
// without the surrounding braces, for an untagged embedded record. A field whose type
// leads back to a record being written (a record holding a list of its own type) is
// written without a selection set, which the server refuses: the full one has no end.
// A OneOf (one_of.h) is written as "{__typename", its fallback's fields, then
// "... on Name{...}" for each other alternative, "}".
NIMBREL_EXPORT void writeQuery(std::string& w, const TypeInfo& t, bool inlineFields);

}  // namespace nimbrel::graphql
