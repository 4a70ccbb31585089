#include "nimbrel/graphql/internal/zero_filled.h"

#include <algorithm>
#include <cstddef>

#include "nimbrel/graphql/scalar.h"

namespace nimbrel::graphql::internal {

bool isZeroFilled(const TypeInfo& type, const void* p) {
  switch (type.kind) {
    case Kind::Scalar:
      return type.scalar.isZero != nullptr && type.scalar.isZero(p);
    case Kind::Optional:
      // A present one may hold more than its description tells, which a decoding that
      // makes it absent would lose.
      return type.optional.isAbsent(p);
    case Kind::List:
      return type.sequence.size(p) == 0;
    case Kind::Array:
      for (std::size_t i = 0; i < type.length; ++i) {
        if (!isZeroFilled(type.element(), type.sequence.constAt(p, i))) return false;
      }
      return true;
    case Kind::Record: {
      if (type.decodesItself) return false;
      // The usual fields looked at here: this runs before a whole body is decoded.
      static const TypeInfo* const text = &typeOf<String>();
      static const TypeInfo* const integer = &typeOf<Int>();
      static const TypeInfo* const truth = &typeOf<Boolean>();
      // The classic algorithm: libc++ 14 has no std::ranges::all_of.
      return std::all_of(type.fields.begin(), type.fields.end(), [&](const FieldInfo& f) {
        const TypeInfo* t = &f.type();
        const void* field = f.constAddress(p);
        if (t == text) return static_cast<const String*>(field)->value.empty();
        if (t == integer) return static_cast<const Int*>(field)->value == 0;
        if (t == truth) return !static_cast<const Boolean*>(field)->value;
        return isZeroFilled(*t, field);
      });
    }
    case Kind::OneOf:
      break;
  }
  return false;
}

void zeroFilled(const TypeInfo& type, void* p) {
  switch (type.kind) {
    case Kind::Scalar:
      type.scalar.makeZero(p);
      return;
    case Kind::Optional:
      type.optional.makeAbsent(p);
      return;
    case Kind::List:
      type.sequence.resetToEmpty(p);
      return;
    case Kind::Array:
      for (std::size_t i = 0; i < type.length; ++i)
        zeroFilled(type.element(), type.sequence.at(p, i));
      return;
    case Kind::Record:
      for (const FieldInfo& f : type.fields) zeroFilled(f.type(), f.address(p));
      return;
    case Kind::OneOf:
      return;
  }
}

}  // namespace nimbrel::graphql::internal
