// The introspection answer described as records: the client writes the query from them and
// the decoder fills them, as for any query.
#include "nimbrel/schema/fetch.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/query.h"

namespace nimbrel::graphql {

namespace {

// A type reference N wrappers deep at most: a record that held its own type would be
// written without a selection set.
template <int N>
struct TypeRefN {
  std::string Kind;
  std::optional<std::string> Name;
  // The type inside a list or non-null wrapper, null on a named type. Each level is a distinct
  // type one step shallower, so the nesting ends at TypeRefN<0>.
  std::optional<TypeRefN<N - 1>> OfType;
  NIMBREL_RECORD(TypeRefN, NIMBREL_FIELD(Kind), NIMBREL_FIELD(Name), NIMBREL_FIELD(OfType))
};

// The innermost level has no ofType, so it must hold a named type; a wrapper here makes appendRef
// report the reference as incomplete. Starting from 7, seven wrappers and a name fit.
template <>
struct TypeRefN<0> {
  std::string Kind;
  std::optional<std::string> Name;
  NIMBREL_RECORD(TypeRefN, NIMBREL_FIELD(Kind), NIMBREL_FIELD(Name))
};

using IntrospectedRef = TypeRefN<7>;

struct IntrospectedInputValue {
  std::string Name;
  std::optional<std::string> Description;
  IntrospectedRef Type;
  std::optional<std::string> DefaultValue;
  NIMBREL_RECORD(IntrospectedInputValue, NIMBREL_FIELD(Name), NIMBREL_FIELD(Description),
                 NIMBREL_FIELD(Type), NIMBREL_FIELD(DefaultValue))
};

struct IntrospectedField {
  std::string Name;
  std::optional<std::string> Description;
  std::vector<IntrospectedInputValue> Args;
  IntrospectedRef Type;
  bool IsDeprecated = false;
  std::optional<std::string> DeprecationReason;
  NIMBREL_RECORD(IntrospectedField, NIMBREL_FIELD(Name), NIMBREL_FIELD(Description),
                 NIMBREL_FIELD(Args), NIMBREL_FIELD(Type), NIMBREL_FIELD(IsDeprecated),
                 NIMBREL_FIELD(DeprecationReason))
};

struct IntrospectedEnumValue {
  std::string Name;
  std::optional<std::string> Description;
  bool IsDeprecated = false;
  std::optional<std::string> DeprecationReason;
  NIMBREL_RECORD(IntrospectedEnumValue, NIMBREL_FIELD(Name), NIMBREL_FIELD(Description),
                 NIMBREL_FIELD(IsDeprecated), NIMBREL_FIELD(DeprecationReason))
};

// A list the answer gives as null (the fields of a scalar) decodes as an empty one.
struct IntrospectedType {
  std::string Kind;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::vector<IntrospectedField> Fields;
  std::vector<IntrospectedInputValue> InputFields;
  std::vector<IntrospectedRef> Interfaces;
  std::vector<IntrospectedEnumValue> EnumValues;
  std::vector<IntrospectedRef> PossibleTypes;
  // Servers leave deprecated fields and enum values out unless includeDeprecated is true, and a
  // record using one would then be judged to use an unknown name.
  NIMBREL_RECORD(IntrospectedType, NIMBREL_FIELD(Kind), NIMBREL_FIELD(Name),
                 NIMBREL_FIELD(Description),
                 NIMBREL_FIELD(Fields, "fields(includeDeprecated: true)"),
                 NIMBREL_FIELD(InputFields), NIMBREL_FIELD(Interfaces),
                 NIMBREL_FIELD(EnumValues, "enumValues(includeDeprecated: true)"),
                 NIMBREL_FIELD(PossibleTypes))
};

struct IntrospectedDirective {
  std::string Name;
  std::optional<std::string> Description;
  std::vector<std::string> Locations;
  std::vector<IntrospectedInputValue> Args;
  NIMBREL_RECORD(IntrospectedDirective, NIMBREL_FIELD(Name), NIMBREL_FIELD(Description),
                 NIMBREL_FIELD(Locations), NIMBREL_FIELD(Args))
};

// Only the root's name is asked for; its fields arrive with the other types in Types.
struct RootName {
  std::optional<std::string> Name;
  NIMBREL_RECORD(RootName, NIMBREL_FIELD(Name))
};

struct IntrospectedSchema {
  // A GraphQL schema must have a query root, while the mutation and subscription roots may be
  // null, and build then leaves their names in the parts unset.
  RootName QueryType;
  std::optional<RootName> MutationType;
  std::optional<RootName> SubscriptionType;
  std::vector<IntrospectedType> Types;
  std::vector<IntrospectedDirective> Directives;
  NIMBREL_RECORD(IntrospectedSchema, NIMBREL_FIELD(QueryType), NIMBREL_FIELD(MutationType),
                 NIMBREL_FIELD(SubscriptionType), NIMBREL_FIELD(Types), NIMBREL_FIELD(Directives))
};

struct IntrospectionAnswer {
  // Optional so that an answer without a schema can be told from an empty one; FetchSchema and
  // ParseIntrospection turn its absence into an error.
  std::optional<IntrospectedSchema> Schema;
  NIMBREL_RECORD(IntrospectionAnswer, NIMBREL_FIELD(Schema, "__schema"))
};

// A saved answer is the data alone or the whole response.
struct SavedIntrospection {
  std::optional<IntrospectedSchema> Schema;
  std::optional<IntrospectionAnswer> Data;
  NIMBREL_RECORD(SavedIntrospection, NIMBREL_FIELD(Schema, "__schema"), NIMBREL_FIELD(Data))
};

// Walks the reference from the outside in, adding '[' for a list and '!' for non-null until it
// meets a named type. For [Issue!]! the kinds are NON_NULL, LIST, NON_NULL, OBJECT, so wrappers
// becomes "![!" and name "Issue".
template <int N>
void appendRef(const TypeRefN<N>& ref, TypeRef& out, bool& complete) {
  if (ref.Kind == "NON_NULL" || ref.Kind == "LIST") {
    out.wrappers += ref.Kind == "LIST" ? '[' : '!';
    // TypeRefN<0> has no OfType member, so the recursion must be compiled out there, not just
    // skipped at run time.
    if constexpr (N > 0) {
      if (ref.OfType) return appendRef(*ref.OfType, out, complete);
    }
    // Reached when a wrapper holds nothing, either because ofType was null or because the nesting
    // went past the depth asked for.
    complete = false;
    return;
  }
  out.name = ref.Name.value_or("");
}

// The type `ref` of `owner`.`name`.
Result<TypeRef> typeRef(const IntrospectedRef& ref, std::string_view owner, std::string_view name) {
  TypeRef out;
  bool complete = true;
  appendRef(ref, out, complete);
  // The name can be empty even after a complete walk, since appendRef turns a null name into an
  // empty string.
  if (!complete || out.name.empty()) {
    return {{},
            Error(ErrorKind::ResponseDecoding, "the introspection answer's type of " +
                                                   std::string(owner) + "." + std::string(name) +
                                                   " ends in a wrapper or has no name")};
  }
  return {std::move(out), {}};
}

// The text of an optional string, moved out; "" when absent.
std::string take(std::optional<std::string>& s) { return s ? std::move(*s) : std::string(); }

// Moves the texts out of `in` and appends to `out`, stopping at the first type that cannot be
// read. Values before it stay in `out`, which build then drops with the rest. `owner` only serves
// the error message.
Error inputValues(std::vector<IntrospectedInputValue>& in, std::vector<InputValueDef>& out,
                  const std::string& owner) {
  out.reserve(in.size());
  for (IntrospectedInputValue& v : in) {
    InputValueDef d;
    d.name = std::move(v.Name);
    d.description = take(v.Description);
    auto [type, err] = typeRef(v.Type, owner, d.name);
    if (err) return err;
    d.type = std::move(type);
    d.defaultValue = std::move(v.DefaultValue);
    out.push_back(std::move(d));
  }
  return {};
}

// Finds the kind by comparing with the names SchemaTypeKindName gives, so the spellings are not
// repeated here. The Scalar returned beside an error is only a filler, so callers must test the
// error first.
Result<SchemaTypeKind> kindOf(std::string_view kind, std::string_view name) {
  static constexpr SchemaTypeKind kKinds[] = {
      SchemaTypeKind::Scalar, SchemaTypeKind::Object, SchemaTypeKind::Interface,
      SchemaTypeKind::Union,  SchemaTypeKind::Enum,   SchemaTypeKind::InputObject};
  for (const SchemaTypeKind k : kKinds) {
    if (SchemaTypeKindName(k) == kind) return {k, {}};
  }
  return {SchemaTypeKind::Scalar, Error(ErrorKind::ResponseDecoding,
                                        "the introspection answer's type " + std::string(name) +
                                            " has the unknown kind " + std::string(kind))};
}

// Turns the decoded answer into Schema::Parts and hands them to Schema::assemble. Texts are moved
// out, so `in` cannot be built from twice. The first definition that does not fit ends the work
// with an empty Schema and the error.
Result<Schema> build(IntrospectedSchema& in) {
  Schema::Parts parts;
  parts.query = take(in.QueryType.Name);
  if (in.MutationType) parts.mutation = take(in.MutationType->Name);
  if (in.SubscriptionType) parts.subscription = take(in.SubscriptionType->Name);
  for (IntrospectedType& t : in.Types) {
    SchemaType out;
    out.name = take(t.Name);
    // The introspection types describe the answer itself; queries reach them through
    // __schema and __type, which are not checked.
    if (out.name.starts_with("__")) continue;
    auto [kind, kindErr] = kindOf(t.Kind, out.name);
    if (kindErr) return {Schema(), kindErr};
    out.kind = kind;
    out.description = take(t.Description);
    out.fields.reserve(t.Fields.size());
    for (IntrospectedField& f : t.Fields) {
      FieldDef d;
      d.name = std::move(f.Name);
      d.description = take(f.Description);
      auto [type, err] = typeRef(f.Type, out.name, d.name);
      if (err) return {Schema(), err};
      d.type = std::move(type);
      // The owner grows with the nesting, so a bad argument type is reported as, for example,
      // Query.repository.owner.
      if (Error e = inputValues(f.Args, d.args, out.name + "." + d.name)) return {Schema(), e};
      d.deprecated = f.IsDeprecated;
      d.deprecationReason = take(f.DeprecationReason);
      out.fields.push_back(std::move(d));
    }
    if (Error e = inputValues(t.InputFields, out.inputFields, out.name)) return {Schema(), e};
    for (IntrospectedRef& i : t.Interfaces) out.interfaces.push_back(take(i.Name));
    // Interfaces list possible types too, but only a union keeps them as members; an object's link
    // to its interfaces comes from its own interfaces list above.
    for (IntrospectedRef& m : t.PossibleTypes) {
      if (out.kind == SchemaTypeKind::Union) out.members.push_back(take(m.Name));
    }
    for (IntrospectedEnumValue& v : t.EnumValues) {
      EnumValueDef d;
      d.name = std::move(v.Name);
      d.description = take(v.Description);
      d.deprecated = v.IsDeprecated;
      d.deprecationReason = take(v.DeprecationReason);
      out.values.push_back(std::move(d));
    }
    parts.types.push_back(std::move(out));
  }
  for (IntrospectedDirective& d : in.Directives) {
    DirectiveDef out;
    out.name = std::move(d.Name);
    out.description = take(d.Description);
    out.locations = std::move(d.Locations);
    if (Error e = inputValues(d.Args, out.args, "@" + out.name)) return {Schema(), e};
    parts.directives.push_back(std::move(out));
  }
  return Schema::assemble(std::move(parts));
}

}  // namespace

std::string IntrospectionQuery() {
  // Only the record's shape is wanted, so an empty answer will do. FetchSchema queries with the
  // same record type, so a change to the records alters both.
  IntrospectionAnswer answer;
  return constructQuery(ref(answer));
}

Result<Schema> ParseIntrospection(std::string_view json) {
  SavedIntrospection saved;
  if (Error err = jsonutil::UnmarshalGraphQL(json, ref(saved))) {
    return {Schema(), err.withKind(ErrorKind::ResponseDecoding)};
  }
  // The whole response is looked at first. One whose data is null, with no __schema beside it,
  // falls through to the last error.
  if (saved.Data && saved.Data->Schema) return build(*saved.Data->Schema);
  if (saved.Schema) return build(*saved.Schema);
  return {Schema(), Error(ErrorKind::ResponseDecoding, "the JSON holds no __schema")};
}

Result<Schema> FetchSchema(const Context& ctx, const Client& client) {
  IntrospectionAnswer answer;
  // The client's error is returned as it is, its kind included, unlike the decoding error in
  // ParseIntrospection.
  if (Error err = client.Query(ctx, answer)) return {Schema(), err};
  if (!answer.Schema) {
    return {Schema(), Error(ErrorKind::ResponseDecoding, "the answer holds no __schema")};
  }
  return build(*answer.Schema);
}

}  // namespace nimbrel::graphql
