// GraphQL enums from C++ enums, described once, beside the enum and in its namespace:
//
//   enum class Role { Admin, Editor, Other };
//   NIMBREL_ENUM(Role, "Role", {Role::Admin, "ADMIN"}, {Role::Editor, "EDITOR"},
//                nimbrel::graphql::UnknownNames(Role::Other))
//
// A described enum serves as a field, a variable ("$role:Role!"), a list element and an
// input record's member; it is sent and read as its value's name. An answer's name that no
// value has fails the decoding, naming it, unless one value takes UnknownNames: then every
// such name becomes that value (servers add values over time). That value has no name of
// its own and is never sent.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

// One value of an enum and its GraphQL name.
template <class E>
struct EnumValue {
  E value;
  std::string_view name;
  bool takesUnknown = false;
};

// The value that an answer's unknown names become.
template <class E>
constexpr EnumValue<E> UnknownNames(E value) {
  return {value, {}, true};
}

namespace detail {

// An enum's values with their names, as integers: the code shared by every enum.
struct NIMBREL_EXPORT EnumTable {
  struct Entry {
    long long value;
    std::string_view name;
    bool takesUnknown;
  };
  EnumTable(std::string_view name, std::vector<Entry> values,
            Error (*decodeJson)(void*, std::string_view),
            Error (*encodeJson)(const void*, std::string&));
  EnumTable(const EnumTable&) = delete;
  EnumTable& operator=(const EnumTable&) = delete;

  // The value of a JSON string that names one, or of the value that takes unknown names.
  Error decode(std::string_view json, long long& value) const;
  // Appends the name of `value` as a JSON string.
  Error encode(long long value, std::string& out) const;

  std::vector<Entry> entries;
  TypeInfo info;
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires(E e) {
  { nimbrelEnum(e) } -> std::same_as<const EnumTable&>;
};

template <class E>
Error decodeEnum(void* p, std::string_view json) {
  long long v = 0;
  if (Error err = nimbrelEnum(E{}).decode(json, v)) return err;
  *static_cast<E*>(p) = static_cast<E>(v);
  return {};
}

template <class E>
Error encodeEnum(const void* p, std::string& out) {
  return nimbrelEnum(E{}).encode(static_cast<long long>(*static_cast<const E*>(p)), out);
}

template <class E>
std::vector<EnumTable::Entry> enumEntries(std::span<const EnumValue<E>> values) {
  std::vector<EnumTable::Entry> entries;
  entries.reserve(values.size());
  for (const EnumValue<E>& v : values) {
    entries.push_back({static_cast<long long>(v.value), v.name, v.takesUnknown});
  }
  return entries;
}

}  // namespace detail

template <detail::DescribedEnum E>
struct Describe<E> {
  static const TypeInfo& info() { return nimbrelEnum(E{}).info; }
};

}  // namespace nimbrel::graphql

// Describes the enum `Type` as the GraphQL enum `graphqlName`: each further argument is
// {value, "NAME"}, or UnknownNames(value) for the one value that takes names it does not
// know. Place it at namespace scope, in the enum's namespace.
#define NIMBREL_ENUM(Type, graphqlName, ...)                                       \
  inline const ::nimbrel::graphql::detail::EnumTable& nimbrelEnum(Type) {          \
    static constexpr ::nimbrel::graphql::EnumValue<Type> values[] = {__VA_ARGS__}; \
    static const ::nimbrel::graphql::detail::EnumTable table(                      \
        graphqlName, ::nimbrel::graphql::detail::enumEntries<Type>(values),        \
        &::nimbrel::graphql::detail::decodeEnum<Type>,                             \
        &::nimbrel::graphql::detail::encodeEnum<Type>);                            \
    return table;                                                                  \
  }
