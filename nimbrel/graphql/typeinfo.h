// Run-time descriptions of the types that take part in GraphQL operations.
//
// A result record describes itself once, beside its members; the query builder writes
// the selection set from that description and the response decoder fills the record
// through it.
//
// clang-format off
//   struct Viewer {
//     graphql::String Login;
//     std::vector<Repo> Repos;
//     NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login), NIMBREL_FIELD(Repos, "repos(first: 2)"))
//   };
// clang-format on
//
// Every described type has one immutable TypeInfo, built on first use and shared by all
// threads. Mapping of C++ types onto kinds:
//   record with NIMBREL_RECORD         -> Record (fields in the order listed)
//   std::optional<T>                   -> Optional
//   std::vector<T>                     -> List
//   std::array<T, N>                   -> Array
//   String, Int, Float, Boolean, ID (scalar.h), std::string ("string"), bool, integer and
//   floating types, and any type with UnmarshalJSON but no NIMBREL_RECORD -> Scalar
//   OneOf<Records...> (one_of.h)      -> OneOf
// In variable definitions std::string declares ID, integer types Int (a value outside its
// 32-bit range is not sent), floating types Float and bool Boolean.
//
// A type decodes itself when it has a member UnmarshalJSON that takes one JSON scalar's
// text. It may also have MarshalJSON, which appends its JSON text; a custom scalar names
// its GraphQL type with graphqlName, which a variable of it needs (without one, a variable
// of the type, or of a list or optional of it, does not compile):
//
// clang-format off
//   nimbrel::Error UnmarshalJSON(std::string_view text);
//   nimbrel::Error MarshalJSON(std::string& out) const;
//   static constexpr std::string_view graphqlName = "DateTime";
// clang-format on
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel::graphql {

enum class Kind { Record, Optional, List, Array, Scalar, OneOf };

namespace internal {
class KeyIndex;  // internal/keys.h
}  // namespace internal
namespace detail {
struct EnumTable;  // enum.h
}  // namespace detail

struct TypeInfo;
using TypeGetter = const TypeInfo& (*)();

// The value of the first entry with `key` in a tag text such as
// `graphql:"_id" json:"id,omitempty"`, backslash escapes resolved; nullopt when absent.
// Present-and-empty (`graphql:""`) differs from absent.
NIMBREL_EXPORT std::optional<std::string> lookupTag(std::string_view tag, std::string_view key);

// The tag text of one `graphql` entry: graphqlTag("_id") is `graphql:"_id"`.
NIMBREL_EXPORT std::string graphqlTag(std::string_view value);

// One field of a record.
struct alignas(64) NIMBREL_EXPORT FieldInfo {
  // `address` maps the address of a record to that of this field in it.
  FieldInfo(std::string_view name, std::string tag, TypeGetter type, bool embedded,
            void* (*address)(void*));

  // The getter's answer, kept after the first call: decoding asks for it at every key.
  const TypeInfo& type() const {
    const TypeInfo* t = resolved_.value.load(std::memory_order_acquire);
    if (t == nullptr) {
      t = &typeGetter();
      resolved_.value.store(t, std::memory_order_release);
    }
    return *t;
  }
  const void* constAddress(const void* record) const {
    // The address function only computes a place; it writes nothing.
    return address(const_cast<void*>(record));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }

 private:
  // Filled by the first type() of any thread; every thread that fills it stores the same.
  struct Resolved {
    mutable std::atomic<const TypeInfo*> value{nullptr};
    Resolved() = default;
    Resolved(const Resolved& o) : value(o.value.load(std::memory_order_acquire)) {}
    Resolved& operator=(const Resolved& o) {
      value.store(o.value.load(std::memory_order_acquire), std::memory_order_release);
      return *this;
    }
  };
  // First, with the members below it up to typeGetter: what writing a selection set and
  // decoding an answer read of every field, in one cache line of its own.
  Resolved resolved_;

 public:
  void* (*address)(void* record);
  // Settled with graphqlTag: the field's text in a selection set, the tag's text as it
  // stands or else lowerCamelName(name) (query.h).
  std::string selection;
  bool embedded;
  // Whether name is all ASCII, so that case folding keeps its length.
  bool asciiName = false;
  // Settled with graphqlTag, for matching response keys: whether the tag, trimmed, opens an
  // inline fragment ("..."); else graphqlKey is the key a tagged field answers to, its
  // tag's alias or name (the trimmed text up to the first blank, "(", ":" or "@"), empty for
  // an untagged one.
  bool graphqlFragment = false;
  TypeGetter typeGetter;

  std::string_view name;  // declared name; for an embedded record, its type's name
  std::string tag;        // tag text, possibly empty
  // lookupTag(tag, "graphql"), settled once when the description is built.
  std::optional<std::string> graphqlTag;
  std::string graphqlKey;
};

// One described type. Immutable; the function pointers are the kind's operations on an
// untyped address of a value of this type.
struct TypeInfo {
  Kind kind = Kind::Scalar;
  std::string_view name;  // "" for a type without a name of its own
  // The GraphQL type a variable of this type declares when it is not `name`: "Int" for
  // the language's integers, "Float" for its floating types, "Boolean" for bool.
  std::string_view variableType;
  TypeGetter elementGetter = nullptr;  // Optional, List, Array
  std::span<const FieldInfo> fields;   // Record
  // Record: which field answers to a response key, settled with the description.
  std::shared_ptr<const internal::KeyIndex> keys;
  bool decodesItself = false;
  std::size_t length = 0;  // Array
  // Record: the name of the operations it is the result of, when it declares one (a
  // member `static constexpr std::string_view graphqlOperationName`); "" for none.
  std::string_view operationName;
  // Record: whether its members are written as JSON under the names its fields have in a
  // selection set (NIMBREL_INPUT_RECORD) rather than under their declared names.
  bool selectionNames = false;
  // Record: where NIMBREL_RECORD describes it, for diagnostics; empty for one described at
  // run time.
  std::string_view file;
  std::uint_least32_t line = 0;
  // Scalar of a described enum (enum.h): its values and their names; nullptr otherwise.
  const detail::EnumTable* enumeration = nullptr;

  struct OptionalOps {
    bool (*isAbsent)(const void*) = nullptr;
    void* (*element)(void*) = nullptr;  // nullptr when absent
    const void* (*constElement)(const void*) = nullptr;
    void (*makePresent)(void*) = nullptr;  // a new element with its zero value
    void (*makeAbsent)(void*) = nullptr;
  } optional;

  struct SequenceOps {  // List and Array
    std::size_t (*size)(const void*) = nullptr;
    void (*resetToEmpty)(void*) = nullptr;  // List only
    void* (*appendZero)(void*) = nullptr;   // List only: the new element
    // List only: element i given the value a new one has, or appended when i is the size;
    // the room of its texts and lists is kept where its copy assignment keeps it. Nullptr,
    // changing nothing, where appending would grow a list whose elements fill
    // detail::kLargeList bytes: the caller reserves room for what is still to come, then asks
    // again.
    void* (*renew)(void*, std::size_t) = nullptr;
    void (*reserve)(void*, std::size_t) = nullptr;   // List only: room for that many
    void (*truncate)(void*, std::size_t) = nullptr;  // List only: to at most that size
    void* (*at)(void*, std::size_t) = nullptr;
    const void* (*constAt)(const void*, std::size_t) = nullptr;
  } sequence;

  // One of several records, for a field of a union or interface type. Each alternative but
  // a fallback is a record asked for by an inline fragment on its name, "... on Issue{...}";
  // a fallback, always the last, takes an object whose __typename names none of the
  // others, and its fields are asked of the field's own type, without a fragment.
  struct OneOfOps {
    std::span<const TypeGetter> alternatives;     // their descriptions, Kind::Record each
    bool fallback = false;                        // whether the last one is a fallback
    std::size_t (*index)(const void*) = nullptr;  // the alternative held
    // Makes alternative i the one held (a new one with its zero value, unless it is held
    // already); its place.
    void* (*hold)(void*, std::size_t) = nullptr;
    const void* (*constHeld)(const void*) = nullptr;  // the place of the alternative held
  } oneOf;

  struct ScalarOps {
    // Stores one JSON scalar given as its text; set for scalars and self-decoding types.
    Error (*decodeJson)(void*, std::string_view) = nullptr;
    // Appends the value's JSON text; nullptr when the type has no JSON form of its own.
    Error (*encodeJson)(const void*, std::string&) = nullptr;
  } scalar;

  // A result reference (graphql::ref) to a target that can be copied: a copy of the
  // target, to put back in its place, or to release, once the answer is read.
  struct BackupOps {
    void* (*copy)(const void*) = nullptr;
    void (*restore)(void* target, void* copy) = nullptr;  // also releases the copy
    void (*release)(void* copy) = nullptr;
  } backup;
  // A result reference: whether the target's description reaches scalars only (no list,
  // optional or OneOf), so that a copy of it is a copy of its own places.
  bool scalarsOnly = false;

  const TypeInfo& element() const { return elementGetter(); }
  const TypeInfo& alternative(std::size_t i) const { return oneOf.alternatives[i](); }
};

// A place inside a caller's result, or the empty reference. Owns nothing. A reference to
// a list element stays valid until that list is appended to or emptied.
class NIMBREL_EXPORT ValueRef {
 public:
  ValueRef() = default;
  ValueRef(const TypeInfo& type, void* address) : type_(&type), address_(address) {}

  bool isEmpty() const { return type_ == nullptr; }
  const TypeInfo& type() const { return *type_; }
  void* address() const { return address_; }

  // Optional
  bool isAbsent() const { return type_->optional.isAbsent(address_); }
  ValueRef element() const;  // the empty reference when absent
  void makePresent() const { type_->optional.makePresent(address_); }
  // Record
  ValueRef field(std::size_t i) const;
  // List (size and at also serve Array)
  std::size_t size() const { return type_->sequence.size(address_); }
  void resetToEmpty() const { type_->sequence.resetToEmpty(address_); }
  // A new element with its zero value at the end; its place.
  ValueRef appendZero() const { return {type_->element(), type_->sequence.appendZero(address_)}; }
  // Element i (at most the size) with its zero value, as appendZero gives it at the end;
  // the empty reference where a large list would grow (SequenceOps::renew).
  ValueRef renew(std::size_t i) const {
    void* e = type_->sequence.renew(address_, i);
    return e == nullptr ? ValueRef() : ValueRef(type_->element(), e);
  }
  void reserve(std::size_t size) const { type_->sequence.reserve(address_, size); }
  void truncate(std::size_t size) const { type_->sequence.truncate(address_, size); }
  ValueRef at(std::size_t i) const;
  // OneOf: alternative i, made the one held.
  ValueRef hold(std::size_t i) const {
    return {type_->alternative(i), type_->oneOf.hold(address_, i)};
  }

  // Stores one JSON scalar (string, number, true, false or null, as JSON text). Fails,
  // keeping the previous value, when the value does not fit the place's type.
  Error decodeJson(std::string_view json) const;

 private:
  const TypeInfo* type_ = nullptr;
  void* address_ = nullptr;
};

// A record type named `name` of `fields`, which the caller keeps alive while the type is in
// use: for records described at run time. NIMBREL_RECORD makes the same for a struct.
NIMBREL_EXPORT TypeInfo recordType(std::string_view name, std::span<const FieldInfo> fields);

// A readable name of a type: its own name, else a description by kind ("list of String").
NIMBREL_EXPORT std::string describeType(const TypeInfo& type);

template <class T>
struct Describe;  // specialised for every type that can take part

template <class T>
concept Described = requires {
  { Describe<std::remove_cv_t<T>>::info() } -> std::same_as<const TypeInfo&>;
};

template <Described T>
const TypeInfo& typeOf() {
  return Describe<std::remove_cv_t<T>>::info();
}

namespace detail {
template <class T>
inline constexpr bool kAlwaysFalse = false;
// Whether a variable of type T has a GraphQL type to declare; defined below.
template <class T>
struct NamesVariableType;
}  // namespace detail

// A value carried with its type, or the absent value. Variables own a copy of their value;
// a result reference (see `ref`) refers to the caller's record without owning it.
class TypedValue {
 public:
  TypedValue() = default;  // the absent value

  template <Described T>
  requires(!std::same_as<std::remove_cvref_t<T>, TypedValue>)
      TypedValue(T value)  // NOLINT(google-explicit-constructor): variables read as literals
      : type_(&typeOf<T>()), storage_(std::make_shared<T>(std::move(value))) {
    static_assert(detail::NamesVariableType<T>::value,
                  "a custom scalar in this value's type (T above) names no GraphQL type, which "
                  "a variable declares: give it static constexpr std::string_view graphqlName "
                  "= \"...\";");
  }

  // A value of a type without a description does not compile, and says why.
  template <class T>
  requires(!Described<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, TypedValue>)
      TypedValue(const T&)  // NOLINT(google-explicit-constructor): only to refuse
  {
    static_assert(detail::kAlwaysFalse<T>,
                  "this value's type (T above) has no GraphQL description: text is "
                  "graphql::String(\"...\") or graphql::ID, numbers graphql::Int or "
                  "graphql::Float; a struct needs NIMBREL_RECORD, an enum NIMBREL_ENUM");
  }

  bool isAbsent() const { return type_ == nullptr; }
  const TypeInfo& type() const { return *type_; }
  const void* value() const { return storage_.get(); }
  // The place this value designates, for filling in. Only for values built by `ref`.
  ValueRef place() const { return {*type_, storage_.get()}; }

  template <Described T>
  friend TypedValue ref(T& target);

 private:
  TypedValue(const TypeInfo& type, std::shared_ptr<void> storage)
      : type_(&type), storage_(std::move(storage)) {}

  const TypeInfo* type_ = nullptr;
  std::shared_ptr<void> storage_;
};

// Variables of an operation, by name; iteration is in ascending byte order of the names.
using Variables = std::map<std::string, TypedValue>;

namespace detail {

template <class T>
const TypeInfo& referenceTypeOf();

}  // namespace detail

// The result reference of an operation: an Optional-kind value whose element is `target`.
// The caller keeps `target` alive while the reference is in use.
template <Described T>
TypedValue ref(T& target) {
  // The place is the target itself, shared with no owner: making a reference allocates
  // nothing, and a decoding's fixed cost stays small.
  return TypedValue(detail::referenceTypeOf<T>(),
                    std::shared_ptr<void>(std::shared_ptr<void>(), &target));
}

namespace detail {

// The result reference of an operation on `target`, which the answer fills: a record
// variable, never a temporary or a const record.
template <class R>
TypedValue resultRef(R&& target) {
  constexpr bool kVariable =
      std::is_lvalue_reference_v<R> && !std::is_const_v<std::remove_reference_t<R>>;
  static_assert(kVariable,
                "the answer fills the record an operation is given: pass a record variable, "
                "not a temporary or a const record (the record's type is R above)");
  if constexpr (kVariable) return ref(target);
  return {};
}

// A record given to an operation, as its caller wrote it.
template <class R>
concept RecordArgument = Described<std::remove_cvref_t<R>>;

template <class T>
concept SelfDecoding = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::same_as<Error>;
};

template <class T>
concept SelfEncoding = requires(const T& t, std::string& out) {
  { t.MarshalJSON(out) } -> std::same_as<Error>;
};

// A description found in T may be a base's: it is T's own only when it names T.
template <class T>
concept HasAnyRecordDescription = requires {
  { T::nimbrelTypeInfo() } -> std::same_as<const TypeInfo&>;
};
template <class T>
concept HasRecordDescription =
    HasAnyRecordDescription<T> && std::same_as<typename T::NimbrelDescribed, T>;
template <class T>
concept InheritsRecordDescription = HasAnyRecordDescription<T> && !HasRecordDescription<T>;

template <class T>
struct NamesVariableType : std::true_type {};
template <class T>
struct NamesVariableType<std::optional<T>> : NamesVariableType<T> {};
template <class T>
struct NamesVariableType<std::vector<T>> : NamesVariableType<T> {};
template <class T, std::size_t N>
struct NamesVariableType<std::array<T, N>> : NamesVariableType<T> {};
template <class T>
concept HasGraphQLName = requires {
  T::graphqlName;
};
// A custom scalar's name is its own to give: without one, `$x:` would have no type.
template <class T>
requires(SelfDecoding<T> && !HasAnyRecordDescription<T>) struct NamesVariableType<T> {
  static constexpr bool value = HasGraphQLName<T>;
};

template <class T>
Error decodeSelf(void* p, std::string_view json) {
  return static_cast<T*>(p)->UnmarshalJSON(json);
}

template <class T>
Error encodeSelf(const void* p, std::string& out) {
  return static_cast<const T*>(p)->MarshalJSON(out);
}

template <class T>
void setSelfCoding(TypeInfo& info) {
  if constexpr (SelfDecoding<T>) {
    info.decodesItself = true;
    info.scalar.decodeJson = &decodeSelf<T>;
  }
  if constexpr (SelfEncoding<T>) info.scalar.encodeJson = &encodeSelf<T>;
}

// What a record declares of itself beyond its fields.
template <class T>
void describeRecord(TypeInfo& info) {
  setSelfCoding<T>(info);
  if constexpr (requires { T::graphqlOperationName; }) {
    info.operationName = T::graphqlOperationName;
  }
}

template <class T>
void describeInputRecord(TypeInfo& info) {
  describeRecord<T>(info);
  info.selectionNames = true;
}

// One field as NIMBREL_FIELD and NIMBREL_EMBED write it, a constant: the description
// turns the list into FieldInfo once, in code shared by every record, so that a record of
// many fields costs the compiler little per field.
struct FieldSpec {
  enum class Tag : unsigned char { None, GraphQL, Whole };
  std::string_view name;  // empty for an embedded record: its type's name is taken
  std::string_view text;  // the graphql entry's text (GraphQL) or the whole tag (Whole)
  Tag tag = Tag::None;
  TypeGetter type = nullptr;
  bool embedded = false;
  void* (*address)(void*) = nullptr;
};

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Type = T;
};

template <class Self, auto Member>
void* memberAddress(void* p) {
  return &(static_cast<Self*>(p)->*Member);
}

template <class Self, class Base>
void* baseAddress(void* p) {
  return static_cast<Base*>(static_cast<Self*>(p));
}

// The description of the member `Member` of `Record`, whose type is `Type`.
template <class Record, auto Member, class Type>
constexpr TypeGetter fieldType() {
  static_assert(Described<Type>,
                "this field's type (Type above, of the member Member) has no GraphQL "
                "description: a struct needs NIMBREL_RECORD, an enum NIMBREL_ENUM, a custom "
                "scalar UnmarshalJSON; maps and pointers have none");
  if constexpr (Described<Type>) {
    return &typeOf<Type>;
  } else {
    return nullptr;
  }
}

template <class Self, auto Member>
constexpr FieldSpec fieldSpec(std::string_view name, FieldSpec::Tag tag = FieldSpec::Tag::None,
                              std::string_view text = {}) {
  using T = typename MemberPointer<decltype(Member)>::Type;
  return {name, text, tag, fieldType<Self, Member, T>(), false, &memberAddress<Self, Member>};
}

template <class Self, auto Member>
constexpr FieldSpec fieldSpec(std::string_view name, std::string_view graphql) {
  return fieldSpec<Self, Member>(name, FieldSpec::Tag::GraphQL, graphql);
}

template <class Self, class Base>
constexpr FieldSpec embeddedSpec(FieldSpec::Tag tag = FieldSpec::Tag::None,
                                 std::string_view graphql = {}) {
  static_assert(std::is_base_of_v<Base, Self>, "an embedded record is a base of its record");
  return {{}, graphql, tag, &typeOf<Base>, true, &baseAddress<Self, Base>};
}

template <class Self, class Base>
constexpr FieldSpec embeddedSpec(std::string_view graphql) {
  return embeddedSpec<Self, Base>(FieldSpec::Tag::GraphQL, graphql);
}

// A record's description, built once from its field list (the list's first entry is a
// placeholder, so that a record without fields still has a list), and the place it is
// written at, for diagnostics (by default where NIMBREL_RECORD stands). What it refers to is
// never destroyed: other threads may still be decoding while the process exits.
struct NIMBREL_EXPORT RecordDescription {
  RecordDescription(std::string_view name, std::span<const FieldSpec> specs,
                    void (*declared)(TypeInfo&), const char* file = __builtin_FILE(),
                    unsigned line = __builtin_LINE());
  RecordDescription(const RecordDescription&) = delete;
  RecordDescription& operator=(const RecordDescription&) = delete;

  const TypeInfo& info;
};

// Whether a type's description reaches scalars only, through records and arrays.
NIMBREL_EXPORT bool reachesScalarsOnly(const TypeInfo& type);

template <class T>
const TypeInfo& referenceTypeOf() {
  static const TypeInfo info = [] {
    TypeInfo t;
    t.kind = Kind::Optional;
    t.name = typeOf<T>().name;
    t.elementGetter = &typeOf<T>;
    // The reference's address is its target's.
    t.optional.isAbsent = [](const void*) { return false; };
    t.optional.element = [](void* p) { return p; };
    t.optional.constElement = [](const void* p) { return p; };
    // A reference is never absent, so it never needs to be made present or absent.
    t.optional.makePresent = [](void*) {};
    t.optional.makeAbsent = [](void*) {};
    if constexpr (std::is_copy_constructible_v<T> && std::is_move_assignable_v<T>) {
      t.backup.copy = [](const void* p) -> void* { return new T(*static_cast<const T*>(p)); };
      t.backup.restore = [](void* p, void* copy) {
        *static_cast<T*>(p) = std::move(*static_cast<T*>(copy));
        delete static_cast<T*>(copy);
      };
      t.backup.release = [](void* copy) { delete static_cast<T*>(copy); };
    }
    t.scalarsOnly = reachesScalarsOnly(typeOf<T>());
    return t;
  }();
  return info;
}

// Scalars of the C++ language: plain text, truth values and numbers.
struct BuiltinScalar {
  std::string_view name;
  std::string_view variableType;
  Error (*decodeJson)(void*, std::string_view);
  Error (*encodeJson)(const void*, std::string&);
};
template <class T>
NIMBREL_EXPORT BuiltinScalar builtinScalar();  // defined in scalar.cpp for each supported type

template <class T>
concept BuiltinScalarType = std::same_as<T, std::string> || std::same_as<T, bool> ||
    std::same_as<T, short> || std::same_as<T, int> || std::same_as<T, long> ||
    std::same_as<T, long long> || std::same_as<T, unsigned short> ||
    std::same_as<T, unsigned int> || std::same_as<T, unsigned long> ||
    std::same_as<T, unsigned long long> || std::same_as<T, float> || std::same_as<T, double>;

// The error of a JSON scalar that does not fit a place of type `type`.
NIMBREL_EXPORT Error mismatch(std::string_view json, const TypeInfo& type);

template <class T>
const TypeInfo& builtinScalarInfo() {
  static const TypeInfo info = [] {
    const BuiltinScalar s = builtinScalar<T>();
    TypeInfo t;
    t.name = s.name;
    t.variableType = s.variableType;
    t.scalar.decodeJson = s.decodeJson;
    t.scalar.encodeJson = s.encodeJson;
    return t;
  }();
  return info;
}

}  // namespace detail

template <detail::HasRecordDescription T>
struct Describe<T> {
  static const TypeInfo& info() { return T::nimbrelTypeInfo(); }
};

// A record derived from a described record describes itself too: the base's description
// would fill only the base's part, at the base's address.
template <detail::InheritsRecordDescription T>
struct Describe<T> {
  static_assert(detail::kAlwaysFalse<T>,
                "a record derived from a described record needs a NIMBREL_RECORD of its own");
  static const TypeInfo& info();
};

template <class T>
requires(detail::SelfDecoding<T> && !detail::HasAnyRecordDescription<T>) struct Describe<T> {
  static const TypeInfo& info() {
    static const TypeInfo t = [] {
      TypeInfo s;
      if constexpr (detail::HasGraphQLName<T>) s.name = T::graphqlName;
      detail::setSelfCoding<T>(s);
      return s;
    }();
    return t;
  }
};

template <Described T>
struct Describe<std::optional<T>> {
  static const TypeInfo& info() {
    using O = std::optional<T>;
    static const TypeInfo t = [] {
      TypeInfo s;
      s.kind = Kind::Optional;
      s.elementGetter = &typeOf<T>;
      s.optional.isAbsent = [](const void* p) { return !static_cast<const O*>(p)->has_value(); };
      s.optional.element = [](void* p) -> void* {
        auto* o = static_cast<O*>(p);
        return o->has_value() ? &**o : nullptr;
      };
      s.optional.constElement = [](const void* p) -> const void* {
        const auto* o = static_cast<const O*>(p);
        return o->has_value() ? &**o : nullptr;
      };
      s.optional.makePresent = [](void* p) { static_cast<O*>(p)->emplace(); };
      s.optional.makeAbsent = [](void* p) { static_cast<O*>(p)->reset(); };
      return s;
    }();
    return t;
  }
};

namespace detail {
// The bytes of a list's elements past which its growing by doubling, the old room beside
// the new, would cost more than counting what is still to come.
inline constexpr std::size_t kLargeList = std::size_t{16} << 20;

// A value of T as it is made, never destroyed: it may be read while the process exits.
template <class T>
const T& madeValue() {
  static const T* const value = new T();
  return *value;
}

// Gives `e` the value a new T has. Copied from a new one over the old, which keeps the
// room of its texts and lists where moving a new one in would take theirs. Not flattened:
// inlining all a deep record's copy makes one unit take minutes under a sanitizer.
template <class T>
void renewElement(T& e) {
  if constexpr (std::is_copy_assignable_v<T>) {
    e = madeValue<T>();
  } else {
    e = T();
  }
}
}  // namespace detail

template <Described T>
struct Describe<std::vector<T>> {
  static const TypeInfo& info() {
    using V = std::vector<T>;
    static const TypeInfo t = [] {
      TypeInfo s;
      s.kind = Kind::List;
      s.elementGetter = &typeOf<T>;
      s.sequence.size = [](const void* p) { return static_cast<const V*>(p)->size(); };
      s.sequence.resetToEmpty = [](void* p) { static_cast<V*>(p)->clear(); };
      s.sequence.appendZero = [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); };
      s.sequence.renew = [](void* p, std::size_t i) -> void* {
        V& v = *static_cast<V*>(p);
        if (i == v.size()) {
          if (i == v.capacity() && i >= detail::kLargeList / sizeof(T)) return nullptr;
          return &v.emplace_back();
        }
        detail::renewElement(v[i]);
        return &v[i];
      };
      s.sequence.reserve = [](void* p, std::size_t size) { static_cast<V*>(p)->reserve(size); };
      s.sequence.truncate = [](void* p, std::size_t size) {
        V& v = *static_cast<V*>(p);
        if (size < v.size()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(size), v.end());
      };
      s.sequence.at = [](void* p, std::size_t i) -> void* { return &(*static_cast<V*>(p))[i]; };
      s.sequence.constAt = [](const void* p, std::size_t i) -> const void* {
        return &(*static_cast<const V*>(p))[i];
      };
      return s;
    }();
    return t;
  }
};

template <Described T, std::size_t N>
struct Describe<std::array<T, N>> {
  static const TypeInfo& info() {
    using A = std::array<T, N>;
    static const TypeInfo t = [] {
      TypeInfo s;
      s.kind = Kind::Array;
      s.elementGetter = &typeOf<T>;
      s.length = N;
      s.sequence.size = [](const void*) { return N; };
      s.sequence.at = [](void* p, std::size_t i) -> void* { return &(*static_cast<A*>(p))[i]; };
      s.sequence.constAt = [](const void* p, std::size_t i) -> const void* {
        return &(*static_cast<const A*>(p))[i];
      };
      return s;
    }();
    return t;
  }
};

template <detail::BuiltinScalarType T>
struct Describe<T> {
  static const TypeInfo& info() { return detail::builtinScalarInfo<T>(); }
};

}  // namespace nimbrel::graphql

// Describes the enclosing record: its name and its fields in declaration order. Place it
// inside the struct, after the members. Each argument is NIMBREL_FIELD or NIMBREL_EMBED. A
// record derived from a described one needs its own (listing the base with NIMBREL_EMBED
// to keep the base's fields); without it the derived record does not compile. A record may
// also name the operations it is the result of:
//   static constexpr std::string_view graphqlOperationName = "Viewer";  // query Viewer{...}
#define NIMBREL_RECORD(Type, ...) NIMBREL_DESCRIBE_RECORD_(describeRecord, Type, __VA_ARGS__)

// An input record, a variable's value: as NIMBREL_RECORD, but its members are sent under
// the names its fields would have in a selection set, lowerCamelName of the member's name
// or the name in its graphql tag ({"nameContains":"y"} for a member NameContains), where
// NIMBREL_RECORD sends the member names as they stand ({"NameContains":"y"}). A `json`
// tag entry (NIMBREL_FIELD_TAG) names a member under either.
#define NIMBREL_INPUT_RECORD(Type, ...) \
  NIMBREL_DESCRIBE_RECORD_(describeInputRecord, Type, __VA_ARGS__)

#define NIMBREL_DESCRIBE_RECORD_(describer, Type, ...)                                  \
  using NimbrelDescribed [[maybe_unused]] = Type;                                       \
  static const ::nimbrel::graphql::TypeInfo& nimbrelTypeInfo() {                        \
    using Self = Type;                                                                  \
    static constexpr ::nimbrel::graphql::detail::FieldSpec specs[] = {{} __VA_OPT__(, ) \
                                                                          __VA_ARGS__}; \
    static const ::nimbrel::graphql::detail::RecordDescription description(             \
        #Type, specs, &::nimbrel::graphql::detail::describer<Self>);                    \
    return description.info;                                                            \
  }

// A field of the record. With a second argument, the text of its `graphql` tag entry,
// written as it stands where the field's name would go:
//
// clang-format off
//   NIMBREL_FIELD(ID, "_id")
//   NIMBREL_FIELD(Repos, "repos(first: $n)")
//   NIMBREL_FIELD(Admin, "... on Admin")
// clang-format on
//
// An empty text is a present, empty entry; no second argument means no entry. An inline
// fragment's record is filled from every object its own record is filled from, whatever
// the object's type: two sibling fragments with a field of the same name both receive it.
// For a field whose type is a union or an interface, OneOf (one_of.h) holds the one record
// that the object's __typename names.
#define NIMBREL_FIELD(member, ...) \
  ::nimbrel::graphql::detail::fieldSpec<Self, &Self::member>(#member __VA_OPT__(, ) __VA_ARGS__)

// A field with a whole tag text of `key:"value"` entries:
//
// clang-format off
//   NIMBREL_FIELD_TAG(IP, R"(json:"ip,omitempty")")
// clang-format on
#define NIMBREL_FIELD_TAG(member, tag)                        \
  ::nimbrel::graphql::detail::fieldSpec<Self, &Self::member>( \
      #member, ::nimbrel::graphql::detail::FieldSpec::Tag::Whole, tag)

// An embedded record: a base class whose fields count as fields of this record; an
// optional second argument is its `graphql` tag text.
#define NIMBREL_EMBED(Base, ...) ::nimbrel::graphql::detail::embeddedSpec<Self, Base>(__VA_ARGS__)
