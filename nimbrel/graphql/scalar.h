// The client's GraphQL scalars. Each is a type of its own, so that its GraphQL name
// ("String", "Int", "Float", "Boolean", "ID") reaches the variable definitions of a
// document; plain std::string stands for "ID" too.
//
//   graphql::Variables vars{{"login", graphql::String("ann")}, {"first", graphql::Int(2)},
//                           {"ratio", graphql::Float(0.5)}, {"id", graphql::ID("u1")}};
//
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/graphql/enum.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

// GraphQL String: text. JSON form: a string. Zero value: "".
struct String {
  std::string value;

  String() = default;
  String(std::string v) : value(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  String(const char* v) : value(v) {}                    // NOLINT(google-explicit-constructor)
  operator const std::string&() const { return value; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const String&, const String&) = default;
  // Written out: a defaulted one is deleted where std::string has no <=> of its own.
  friend std::strong_ordering operator<=>(const String& a, const String& b) {
    return a.value.compare(b.value) <=> 0;
  }
};

// GraphQL Int: a 32-bit signed integer. JSON form: a number without fraction or exponent.
struct Int {
  std::int32_t value = 0;

  Int() = default;
  Int(std::int32_t v) : value(v) {}                // NOLINT(google-explicit-constructor)
  operator std::int32_t() const { return value; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Int&, const Int&) = default;
  friend auto operator<=>(const Int&, const Int&) = default;
};

// GraphQL Float: a double-precision number. JSON form: a number; one that is not finite
// has none and is not sent.
struct Float {
  double value = 0;

  Float() = default;
  Float(double v) : value(v) {}              // NOLINT(google-explicit-constructor)
  operator double() const { return value; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Float&, const Float&) = default;
  friend auto operator<=>(const Float&, const Float&) = default;
};

// GraphQL ID: an identifier, sent as a string. JSON form: a string; a server may also
// answer with an integer, whose text is kept. Zero value: "".
struct ID {
  std::string value;

  ID() = default;
  ID(std::string v) : value(std::move(v)) {}             // NOLINT(google-explicit-constructor)
  ID(const char* v) : value(v) {}                        // NOLINT(google-explicit-constructor)
  operator const std::string&() const { return value; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const ID&, const ID&) = default;
  friend std::strong_ordering operator<=>(const ID& a, const ID& b) {
    return a.value.compare(b.value) <=> 0;
  }
};

// GraphQL Boolean. JSON form: true or false.
struct Boolean {
  bool value = false;

  Boolean() = default;
  Boolean(bool v) : value(v) {}            // NOLINT(google-explicit-constructor)
  operator bool() const { return value; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Boolean&, const Boolean&) = default;
};

// The text of a JSON string given in its JSON form, quotes and escapes included, as a
// custom scalar's UnmarshalJSON receives it: ReadJSONString(R"("caf\u00e9")") is "café".
// Fails for any other JSON value, null included (which a scalar usually takes as "keep the
// value as it is").
NIMBREL_EXPORT Result<std::string> ReadJSONString(std::string_view json);

template <>
struct NIMBREL_EXPORT Describe<String> {
  static const TypeInfo& info();
};
template <>
struct NIMBREL_EXPORT Describe<Int> {
  static const TypeInfo& info();
};
template <>
struct NIMBREL_EXPORT Describe<Boolean> {
  static const TypeInfo& info();
};
template <>
struct NIMBREL_EXPORT Describe<Float> {
  static const TypeInfo& info();
};
template <>
struct NIMBREL_EXPORT Describe<ID> {
  static const TypeInfo& info();
};

}  // namespace nimbrel::graphql
