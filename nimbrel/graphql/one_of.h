// One of several records, for a field whose GraphQL type is a union or an interface. The
// document asks for the object's __typename and for each record in an inline fragment on
// the record's name (the name its NIMBREL_RECORD gives); the answer fills the one record
// that the object's __typename names, whatever order its keys come in.
//
// clang-format off
//   struct Issue { graphql::String Title; NIMBREL_RECORD(Issue, NIMBREL_FIELD(Title)) };
//   struct PullRequest { graphql::Boolean Merged; NIMBREL_RECORD(PullRequest, NIMBREL_FIELD(Merged)) };
//   struct Search {
//     std::vector<graphql::OneOf<Issue, PullRequest, graphql::Fallback<>>> Items;
//     NIMBREL_RECORD(Search, NIMBREL_FIELD(Items, "search(text: $text)"))
//   };
//   // search(text: $text){__typename,... on Issue{title},... on PullRequest{merged}}
//   if (const Issue* issue = s.Items[0].as<Issue>()) ...
// clang-format on
//
// An object of a type that no record names fails the decoding with its type name, unless
// the last alternative is a Fallback<R>: then it fills R, whose fields are asked of the
// field's own type without a fragment (for an interface, its fields; for a union, only
// __typename). Fallback<> is Fallback<OtherType>, which keeps the type name alone. An
// object without __typename fails whatever the alternatives. A member tagged "__typename"
// receives the object's type name in any record, an alternative's included.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

// A fallback alternative that keeps the object's type name.
struct OtherType {
  String TypeName;
  NIMBREL_RECORD(OtherType, NIMBREL_FIELD(TypeName, "__typename"))
};

// Marks the last alternative of a OneOf as the one for objects of any other type.
template <class R = OtherType>
struct Fallback {};

namespace detail {

template <class T>
struct AlternativeOf {
  using Type = T;
  static constexpr bool fallback = false;
};
template <class R>
struct AlternativeOf<Fallback<R>> {
  using Type = R;
  static constexpr bool fallback = true;
};
template <class T>
using Alternative = typename AlternativeOf<T>::Type;

template <class T, class... Ts>
inline constexpr bool kDistinct = (!std::is_same_v<T, Ts> && ...) && kDistinct<Ts...>;
template <class T>
inline constexpr bool kDistinct<T> = true;

template <class V, std::size_t I>
void* holdAlternative(V& v) {
  if (v.index() != I) v.template emplace<I>();
  return &std::get<I>(v);
}

template <class V, std::size_t... I>
void* holdAlternative(V& v, std::size_t i, std::index_sequence<I...> /*indexes*/) {
  static constexpr void* (*kHold[])(V&) = {&holdAlternative<V, I>...};
  return kHold[i](v);
}

}  // namespace detail

// Holds one of the records `Alternatives` (the last may be a Fallback<R>, which holds R);
// a new one holds the first alternative with its zero value.
template <class... Alternatives>
struct OneOf {
  static_assert(sizeof...(Alternatives) > 0, "a OneOf needs at least one record");
  static_assert(((!detail::AlternativeOf<Alternatives>::fallback) && ...) ||
                    detail::AlternativeOf<std::tuple_element_t<
                        sizeof...(Alternatives) - 1, std::tuple<Alternatives...>>>::fallback,
                "a OneOf's Fallback is its last alternative");
  static_assert(detail::kDistinct<detail::Alternative<Alternatives>...>,
                "a OneOf's alternatives are distinct records");
  static_assert((detail::HasRecordDescription<detail::Alternative<Alternatives>> && ...),
                "a OneOf's alternatives are records with NIMBREL_RECORD");

  std::variant<detail::Alternative<Alternatives>...> value;

  // The record held when it is a T, else null.
  template <class T>
  T* as() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

template <class... Alternatives>
struct Describe<OneOf<Alternatives...>> {
  static const TypeInfo& info() {
    using O = OneOf<Alternatives...>;
    static constexpr TypeGetter kAlternatives[] = {&typeOf<detail::Alternative<Alternatives>>...};
    static const TypeInfo t = [] {
      TypeInfo s;
      s.kind = Kind::OneOf;
      s.oneOf.alternatives = kAlternatives;
      s.oneOf.fallback = (detail::AlternativeOf<Alternatives>::fallback || ...);
      s.oneOf.index = [](const void* p) { return static_cast<const O*>(p)->value.index(); };
      s.oneOf.hold = [](void* p, std::size_t i) {
        return detail::holdAlternative(static_cast<O*>(p)->value, i,
                                       std::index_sequence_for<Alternatives...>());
      };
      s.oneOf.constHeld = [](const void* p) {
        return std::visit([](const auto& a) -> const void* { return &a; },
                          static_cast<const O*>(p)->value);
      };
      return s;
    }();
    return t;
  }
};

}  // namespace nimbrel::graphql
