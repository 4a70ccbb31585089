// A server's GraphQL schema: its types, fields, arguments and directives, read from the
// schema language or from the answer of the standard introspection query, or fetched from
// a live server. Records are checked against it (check.h).
//
// clang-format off
//   auto [schema, err] = graphql::ParseSchema(sdlText);        // "type Query { ... }"
//   if (err) ...;  // err.message(): "12:5: expected a name, found \"}\""
//   const graphql::SchemaType* repo = schema.type("Repository");
//   auto [live, err2] = graphql::FetchSchema(ctx, client);     // fetch.h
// clang-format on
//
// A Schema is immutable once built and may be read by any number of threads at once. The
// built-in scalars (Int, Float, String, Boolean, ID) and directives (@skip, @include,
// @deprecated, @specifiedBy) are always present.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel::graphql {

enum class SchemaTypeKind { Scalar, Object, Interface, Union, Enum, InputObject };

// The name of a kind as the introspection answer writes it: "OBJECT", "INPUT_OBJECT".
NIMBREL_EXPORT std::string_view SchemaTypeKindName(SchemaTypeKind kind);

// A type as a field, argument or variable refers to it: a named type inside lists and
// non-null markers. `wrappers` reads from the outside in, '!' for non-null and '[' for a
// list: "[String!]!" is name "String" with wrappers "![!".
struct NIMBREL_EXPORT TypeRef {
  std::string name;
  std::string wrappers;

  bool nonNull() const { return !wrappers.empty() && wrappers.front() == '!'; }
  bool list() const { return !wrappers.empty() && wrappers.front() == '['; }
  // The type inside the outermost wrapper; the named type itself when there is none.
  TypeRef inner() const { return {name, wrappers.empty() ? "" : wrappers.substr(1)}; }
  // The type without an outermost non-null marker.
  TypeRef nullable() const { return nonNull() ? inner() : *this; }
  // The type as GraphQL writes it: "[String!]!".
  std::string text() const;
  friend bool operator==(const TypeRef&, const TypeRef&) = default;
};

// A type's text, such as "[ID!]!", as a TypeRef; nullopt when it is not one.
NIMBREL_EXPORT std::optional<TypeRef> ParseTypeRef(std::string_view text);

// An argument of a field or directive, or a field of an input object.
struct InputValueDef {
  std::string name;
  std::string description;
  TypeRef type;
  // The default value as GraphQL text ("10", "\"x\"", "{a: 1}"); nullopt when none.
  std::optional<std::string> defaultValue;
  bool deprecated = false;
  std::string deprecationReason;
  std::size_t line = 0;  // in the schema text; 0 when the schema came from introspection

  // Whether a value must be given: non-null without a default.
  bool required() const { return type.nonNull() && !defaultValue; }
};

struct FieldDef {
  std::string name;
  std::string description;
  std::vector<InputValueDef> args;
  TypeRef type;
  bool deprecated = false;
  std::string deprecationReason;
  std::size_t line = 0;

  const InputValueDef* arg(std::string_view name) const;
};

struct EnumValueDef {
  std::string name;
  std::string description;
  bool deprecated = false;
  std::string deprecationReason;
  std::size_t line = 0;
};

struct SchemaType {
  SchemaTypeKind kind = SchemaTypeKind::Scalar;
  std::string name;
  std::string description;
  std::vector<FieldDef> fields;            // Object, Interface
  std::vector<std::string> interfaces;     // Object, Interface: those it implements
  std::vector<std::string> members;        // Union: its possible types
  std::vector<EnumValueDef> values;        // Enum
  std::vector<InputValueDef> inputFields;  // InputObject
  std::string specifiedBy;                 // Scalar: its @specifiedBy URL, if any
  bool oneOf = false;                      // InputObject: exactly one field is given
  std::size_t line = 0;

  const FieldDef* field(std::string_view name) const;
  const InputValueDef* inputField(std::string_view name) const;
  const EnumValueDef* value(std::string_view name) const;
  // Object, Interface, Union: a selection set is written inside it.
  bool composite() const;
  // Scalar, Enum: a field of it has no selection set.
  bool leaf() const;
  // Scalar, Enum, InputObject: a variable or argument may have it.
  bool input() const;
};

struct DirectiveDef {
  std::string name;
  std::string description;
  std::vector<InputValueDef> args;
  std::vector<std::string> locations;  // "FIELD", "INLINE_FRAGMENT", "QUERY", ...
  bool repeatable = false;
  std::size_t line = 0;

  const InputValueDef* arg(std::string_view name) const;
  bool allowedAt(std::string_view location) const;
};

class NIMBREL_EXPORT Schema {
 public:
  // An empty schema: the built-in scalars and directives, no root types.
  Schema();
  ~Schema();
  Schema(Schema&&) noexcept;
  Schema& operator=(Schema&&) noexcept;
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // The named type or directive (without "@"); nullptr when the schema has none.
  const SchemaType* type(std::string_view name) const;
  const DirectiveDef* directive(std::string_view name) const;
  std::span<const SchemaType> types() const;
  std::span<const DirectiveDef> directives() const;

  // The root types' names; empty when the schema has no such operation.
  const std::string& queryType() const;
  const std::string& mutationType() const;
  const std::string& subscriptionType() const;

  // Whether an object of the type `object` may stand where `abstract` (an object,
  // interface or union type's name) is expected.
  bool possible(std::string_view abstract, std::string_view object) const;
  // Whether the types' sets of possible objects meet (an inline fragment's rule).
  bool overlap(std::string_view a, std::string_view b) const;

  // The parts a reader of a schema assembles; then done() indexes them. For the parsers.
  struct Parts {
    std::vector<SchemaType> types;
    std::vector<DirectiveDef> directives;
    std::string query, mutation, subscription;
  };
  static Result<Schema> assemble(Parts parts);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The schema written in the schema language: the whole type-system grammar, extensions
// included. An error names line and column: "3:14: expected \":\", found name \"x\"", and
// so does a definition that does not fit (a type defined twice, an extension of a type
// that does not exist, a field of an unknown type).
NIMBREL_EXPORT Result<Schema> ParseSchema(std::string_view sdl);

}  // namespace nimbrel::graphql
