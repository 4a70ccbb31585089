/*
 * Builds a schema's lookup structures and answers questions about its types. A reader hands its
 * collected parts to Schema::assemble, which adds missing built-ins, indexes types and directives
 * by name, checks the references between them and records the objects behind each interface. The
 * order matters: the checks look names up through the index, and the interface walk relies on
 * interface names already checked. The indexes hold positions in the vectors of Parts, so those
 * vectors must not be reordered or shrunk afterwards. Type references go to and from text through
 * TypeRef::text and ParseTypeRef.
 */
#include "nimbrel/schema/schema.h"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nimbrel/schema/internal/lexer.h"

namespace nimbrel::graphql {

namespace {

// A linear search that returns the first match. The pointer goes into `items`, so it is good only
// until the vector reallocates.
template <class T>
const T* byName(const std::vector<T>& items, std::string_view name) {
  for (const T& item : items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

// The is_transparent member, together with std::equal_to<>, lets find() take a string_view without
// building a std::string first.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

InputValueDef arg(std::string name, std::string_view type) {
  InputValueDef a;
  a.name = std::move(name);
  // Dereferenced without a check, so `type` must be valid type text; the callers here pass
  // literals such as "Boolean!".
  a.type = *ParseTypeRef(type);
  return a;
}

DirectiveDef builtinDirective(std::string name, std::vector<InputValueDef> args,
                              std::vector<std::string> locations) {
  DirectiveDef d;
  d.name = std::move(name);
  d.args = std::move(args);
  d.locations = std::move(locations);
  return d;
}

// What every schema has, whether its text says so or not.
void addBuiltins(Schema::Parts& parts) {
  for (std::string_view name : {"Int", "Float", "String", "Boolean", "ID"}) {
    // A type the reader already supplied under this name wins, and only missing names are
    // appended, as the default kind Scalar. Appending regardless would make assemble refuse a text
    // that declares such a scalar itself.
    if (byName(parts.types, name) == nullptr) {
      SchemaType t;
      t.name = name;
      parts.types.push_back(std::move(t));
    }
  }
  const auto add = [&](DirectiveDef d) {
    if (byName(parts.directives, d.name) == nullptr) parts.directives.push_back(std::move(d));
  };
  add(builtinDirective("skip", {arg("if", "Boolean!")},
                       {"FIELD", "FRAGMENT_SPREAD", "INLINE_FRAGMENT"}));
  add(builtinDirective("include", {arg("if", "Boolean!")},
                       {"FIELD", "FRAGMENT_SPREAD", "INLINE_FRAGMENT"}));
  InputValueDef reason = arg("reason", "String");
  // Default values are kept as GraphQL text, so the quotes are part of the value.
  reason.defaultValue = "\"No longer supported\"";
  add(builtinDirective(
      "deprecated", {reason},
      {"FIELD_DEFINITION", "ARGUMENT_DEFINITION", "INPUT_FIELD_DEFINITION", "ENUM_VALUE"}));
  add(builtinDirective("specifiedBy", {arg("url", "String!")}, {"SCALAR"}));
}

}  // namespace

std::string_view SchemaTypeKindName(SchemaTypeKind kind) {
  switch (kind) {
    case SchemaTypeKind::Scalar:
      return "SCALAR";
    case SchemaTypeKind::Object:
      return "OBJECT";
    case SchemaTypeKind::Interface:
      return "INTERFACE";
    case SchemaTypeKind::Union:
      return "UNION";
    case SchemaTypeKind::Enum:
      return "ENUM";
    case SchemaTypeKind::InputObject:
      return "INPUT_OBJECT";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

// Writes one '[' per list wrapper, then the name, then walks the wrappers backwards. For "String"
// with wrappers "[!" this gives "[String", then '!' for the last wrapper and ']' for the first:
// "[String!]".
std::string TypeRef::text() const {
  std::string out;
  for (const char w : wrappers) {
    if (w == '[') out += '[';
  }
  out += name;
  // The markers close from the inside out.
  for (std::size_t i = wrappers.size(); i-- > 0;) out += wrappers[i] == '[' ? ']' : '!';
  return out;
}

// Counts the opening brackets, takes the name, then collects the closing markers in text order,
// which is innermost first. For "[ID!]" `closing` becomes "![", and reversing it gives the
// outside-in wrappers "[!".
std::optional<TypeRef> ParseTypeRef(std::string_view text) {
  internal::Lexer lexer(text);
  internal::Token tok;
  TypeRef ref;
  std::size_t open = 0;
  std::string closing;  // wrappers closed so far, innermost first
  if (!lexer.next(tok)) return std::nullopt;
  while (tok.kind == internal::Tok::Punct && tok.punct == '[') {
    ++open;
    if (!lexer.next(tok)) return std::nullopt;
  }
  if (tok.kind != internal::Tok::Name) return std::nullopt;
  ref.name = tok.text;
  if (!lexer.next(tok)) return std::nullopt;
  for (;;) {
    if (tok.kind == internal::Tok::Punct && tok.punct == '!') {
      // Two non-null markers in a row, as in "ID!!", are no type; a list between them, as in
      // "[ID!]!", makes the second one valid.
      if (!closing.empty() && closing.back() == '!') return std::nullopt;
      closing += '!';
    } else if (tok.kind == internal::Tok::Punct && tok.punct == ']' && open > 0) {
      --open;
      closing += '[';
    } else {
      break;
    }
    if (!lexer.next(tok)) return std::nullopt;
  }
  // Refuses a list left open and any text after the type, including a ']' that had no '[' to
  // close.
  if (open != 0 || tok.kind != internal::Tok::End) return std::nullopt;
  ref.wrappers.assign(closing.rbegin(), closing.rend());
  return ref;
}

const InputValueDef* FieldDef::arg(std::string_view n) const { return byName(args, n); }
const InputValueDef* DirectiveDef::arg(std::string_view n) const { return byName(args, n); }
bool DirectiveDef::allowedAt(std::string_view location) const {
  return std::find(locations.begin(), locations.end(), location) != locations.end();
}
const FieldDef* SchemaType::field(std::string_view n) const { return byName(fields, n); }
const InputValueDef* SchemaType::inputField(std::string_view n) const {
  return byName(inputFields, n);
}
const EnumValueDef* SchemaType::value(std::string_view n) const { return byName(values, n); }
// Each kind is either composite() or input(), not both. Leaf kinds count as input but may also be
// the type of an output field, which assemble relies on.
bool SchemaType::composite() const {
  return kind == SchemaTypeKind::Object || kind == SchemaTypeKind::Interface ||
         kind == SchemaTypeKind::Union;
}
bool SchemaType::leaf() const {
  return kind == SchemaTypeKind::Scalar || kind == SchemaTypeKind::Enum;
}
bool SchemaType::input() const { return leaf() || kind == SchemaTypeKind::InputObject; }

// Held behind a unique_ptr, so moving a Schema leaves the addresses of its types and directives
// unchanged.
struct Schema::Impl {
  Parts parts;
  NameIndex types;
  NameIndex directives;
  // For each interface, the objects that implement it, directly or through another
  // interface.
  std::unordered_map<std::string, std::unordered_set<std::string>, NameHash, std::equal_to<>>
      implementations;
};

// Indexes the built-ins directly, without the checks of assemble, as their names are distinct and
// their argument types are built-in scalars.
Schema::Schema() : impl_(std::make_unique<Impl>()) {
  addBuiltins(impl_->parts);
  for (std::size_t i = 0; i < impl_->parts.types.size(); ++i) {
    impl_->types.emplace(impl_->parts.types[i].name, i);
  }
  for (std::size_t i = 0; i < impl_->parts.directives.size(); ++i) {
    impl_->directives.emplace(impl_->parts.directives[i].name, i);
  }
}
// These are defaulted here, where Impl is complete, because unique_ptr needs the full type to
// destroy it. A moved-from Schema has no Impl, so it may only be destroyed or assigned to.
Schema::~Schema() = default;
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;

// The pointer goes into this schema's own storage, so it must not outlive the schema that finally
// holds it.
const SchemaType* Schema::type(std::string_view name) const {
  const auto it = impl_->types.find(name);
  return it == impl_->types.end() ? nullptr : &impl_->parts.types[it->second];
}

const DirectiveDef* Schema::directive(std::string_view name) const {
  const auto it = impl_->directives.find(name);
  return it == impl_->directives.end() ? nullptr : &impl_->parts.directives[it->second];
}

std::span<const SchemaType> Schema::types() const { return impl_->parts.types; }
std::span<const DirectiveDef> Schema::directives() const { return impl_->parts.directives; }
const std::string& Schema::queryType() const { return impl_->parts.query; }
const std::string& Schema::mutationType() const { return impl_->parts.mutation; }
const std::string& Schema::subscriptionType() const { return impl_->parts.subscription; }

bool Schema::possible(std::string_view abstract, std::string_view object) const {
  // Equal names match before any lookup, so this holds for an object type expected as itself, and
  // also for a name the schema does not know.
  if (abstract == object) return true;
  const SchemaType* a = type(abstract);
  if (a == nullptr) return false;
  if (a->kind == SchemaTypeKind::Union) {
    return std::find(a->members.begin(), a->members.end(), object) != a->members.end();
  }
  if (a->kind != SchemaTypeKind::Interface) return false;
  const auto it = impl_->implementations.find(abstract);
  // Only the outer map has a transparent hash; the inner set needs a real std::string to search
  // with.
  return it != impl_->implementations.end() && it->second.contains(std::string(object));
}

// With an object on one side the question is just whether the other side admits it. Two different
// object types never overlap, since possible() refuses an object as the abstract side. With two
// abstract types, every object type is tried until one fits both.
bool Schema::overlap(std::string_view a, std::string_view b) const {
  if (a == b) return true;
  const SchemaType* ta = type(a);
  const SchemaType* tb = type(b);
  if (ta == nullptr || tb == nullptr) return false;
  if (ta->kind == SchemaTypeKind::Object) return possible(b, a);
  if (tb->kind == SchemaTypeKind::Object) return possible(a, b);
  const auto types = this->types();
  return std::any_of(types.begin(), types.end(), [&](const SchemaType& t) {
    return t.kind == SchemaTypeKind::Object && possible(a, t.name) && possible(b, t.name);
  });
}

// Takes the parts over and returns either the finished schema or an empty one with the first error
// found.
Result<Schema> Schema::assemble(Parts parts) {
  addBuiltins(parts);
  Schema s;
  Impl& impl = *s.impl_;
  // The constructor indexed its own built-ins; those positions mean nothing for the new parts and
  // would be reported as duplicates.
  impl.types.clear();
  impl.directives.clear();
  impl.parts = std::move(parts);
  const auto at = [](std::size_t line, const std::string& what) {
    return line == 0 ? Error(ErrorKind::InvalidArgument, what)
                     : internal::Lexer::errorAt(line, 1, what);
  };
  for (std::size_t i = 0; i < impl.parts.types.size(); ++i) {
    const SchemaType& t = impl.parts.types[i];
    if (!impl.types.emplace(t.name, i).second) {
      return {Schema(), at(t.line, "the type " + t.name + " is defined twice")};
    }
  }
  for (std::size_t i = 0; i < impl.parts.directives.size(); ++i) {
    const DirectiveDef& d = impl.parts.directives[i];
    if (!impl.directives.emplace(d.name, i).second) {
      return {Schema(), at(d.line, "the directive @" + d.name + " is defined twice")};
    }
  }
  // Every type a definition names exists, and has a kind that fits where it stands.
  const auto known = [&](const TypeRef& ref, std::size_t line, const std::string& where,
                         bool wantInput) -> Error {
    const SchemaType* t = s.type(ref.name);
    if (t == nullptr) return at(line, where + " has the unknown type " + ref.name);
    // Leaf types pass on both sides. What remains is an input object as a field's type, or an
    // object, interface or union as an argument's or input field's type.
    if (wantInput != t->input() && !t->leaf()) {
      return at(line, where + " cannot have the " + std::string(wantInput ? "output" : "input") +
                          " type " + ref.name);
    }
    return {};
  };
  for (const SchemaType& t : impl.parts.types) {
    for (const FieldDef& f : t.fields) {
      if (Error e = known(f.type, f.line, t.name + "." + f.name, false)) return {Schema(), e};
      for (const InputValueDef& a : f.args) {
        if (Error e = known(a.type, a.line, t.name + "." + f.name + "(" + a.name + ":)", true)) {
          return {Schema(), e};
        }
      }
    }
    for (const InputValueDef& a : t.inputFields) {
      if (Error e = known(a.type, a.line, t.name + "." + a.name, true)) return {Schema(), e};
    }
    for (const std::string& m : t.members) {
      const SchemaType* mt = s.type(m);
      if (mt == nullptr || mt->kind != SchemaTypeKind::Object) {
        return {Schema(), at(t.line, "the union " + t.name + " has the member " + m +
                                         ", which is no object type")};
      }
    }
    // Runs for interfaces as well as objects, so the walk below can dereference s.type() for each
    // name it meets.
    for (const std::string& i : t.interfaces) {
      const SchemaType* it = s.type(i);
      if (it == nullptr || it->kind != SchemaTypeKind::Interface) {
        return {Schema(), at(t.line, t.name + " implements " + i + ", which is no interface")};
      }
    }
  }
  for (const DirectiveDef& d : impl.parts.directives) {
    for (const InputValueDef& a : d.args) {
      if (Error e = known(a.type, a.line, "@" + d.name + "(" + a.name + ":)", true)) {
        return {Schema(), e};
      }
    }
  }
  // The objects behind each interface, through interfaces that implement interfaces.
  for (const SchemaType& t : impl.parts.types) {
    if (t.kind != SchemaTypeKind::Object) continue;
    std::vector<const std::string*> pending;
    for (const std::string& i : t.interfaces) pending.push_back(&i);
    // Holds views of names owned by impl.parts, which no longer changes at this point.
    std::unordered_set<std::string_view> seen;
    while (!pending.empty()) {
      const std::string& i = *pending.back();
      pending.pop_back();
      // An interface reachable by two paths is handled once, and interfaces that implement each
      // other in a circle do not loop forever.
      if (!seen.insert(i).second) continue;
      impl.implementations[i].insert(t.name);
      // If object A implements B and B implements C, visiting B queues C, so A is recorded under
      // both.
      for (const std::string& j : s.type(i)->interfaces) pending.push_back(&j);
    }
  }
  for (const std::string* root :
       {&impl.parts.query, &impl.parts.mutation, &impl.parts.subscription}) {
    // An empty name means the schema lacks that operation and is accepted; a given name must be an
    // object type.
    const SchemaType* t = root->empty() ? nullptr : s.type(*root);
    if (!root->empty() && (t == nullptr || t->kind != SchemaTypeKind::Object)) {
      return {Schema(),
              Error(ErrorKind::InvalidArgument, "the root type " + *root + " is no object type")};
    }
  }
  return {std::move(s), {}};
}

}  // namespace nimbrel::graphql
