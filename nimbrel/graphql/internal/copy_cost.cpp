/*
 * Two recursive walks over type descriptions: one answers from the type alone, the other also
 * looks at the value in hand. Both give the costly answer for a OneOf.
 */
#include "nimbrel/graphql/internal/copy_cost.h"

#include <algorithm>
#include <cstddef>

namespace nimbrel::graphql {

bool detail::reachesScalarsOnly(const TypeInfo& type) {
  switch (type.kind) {
    case Kind::Scalar:
      return true;
    case Kind::Array:
      return reachesScalarsOnly(type.element());
    case Kind::Record:
      return std::all_of(type.fields.begin(), type.fields.end(),
                         [](const FieldInfo& f) { return reachesScalarsOnly(f.type()); });
    // What these hold varies by value, so the type alone cannot promise scalars. Stopping here
    // also ends the walk for a record that contains itself through a list.
    case Kind::Optional:
    case Kind::List:
    case Kind::OneOf:
      break;
  }
  return false;
}

namespace internal {

bool holdsMore(const TypeInfo& type, const void* p) {
  switch (type.kind) {
    case Kind::Scalar:
      return false;
    case Kind::Optional:
      return !type.optional.isAbsent(p);
    case Kind::List:
      return type.sequence.size(p) != 0;
    case Kind::Array:
      // Spares the loop: an array of 1000 scalars is answered without visiting an element.
      if (type.element().kind == Kind::Scalar) return false;
      for (std::size_t i = 0; i < type.length; ++i) {
        if (holdsMore(type.element(), type.sequence.constAt(p, i))) return true;
      }
      return false;
    case Kind::Record:
      // The classic algorithm: libc++ 14 has no std::ranges::any_of.
      return std::any_of(type.fields.begin(), type.fields.end(), [&](const FieldInfo& f) {
        const TypeInfo& t = f.type();
        return t.kind != Kind::Scalar && holdsMore(t, f.constAddress(p));
      });
    case Kind::OneOf:
      break;
  }
  // A OneOf counts as holding more, whichever alternative it has.
  return true;
}

}  // namespace internal

}  // namespace nimbrel::graphql
