// JSON codecs of every scalar: the client's String, Int, Float, Boolean and ID, and the C++ types
// that can stand in records (std::string, bool, integer and floating types).
#include "nimbrel/graphql/scalar.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <locale.h>  // NOLINT(modernize-deprecated-headers): POSIX newlocale, uselocale

#include "nimbrel/json/reader.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql {

namespace detail {

namespace {

// The JSON kind of a scalar's text, for error messages.
std::string_view jsonKind(std::string_view json) {
  // Judges by the first byte alone. Whatever matches no case counts as a number, so the number
  // decoders still have to check the whole text.
  if (json.empty()) return "empty input";
  switch (json.front()) {
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    case '{':
      return "object";
    case '[':
      return "array";
    default:
      return "number";
  }
}

Error decodeTextInto(std::string& out, std::string_view json, const TypeInfo& type) {
  // Tested before the reader runs, so that a value of another kind is reported as a mismatch with
  // the target type and not as a reader error.
  if (jsonKind(json) != "string") return mismatch(json, type);
  json::TokenReader reader(json);
  auto [tok, err] = reader.next();
  if (err) return err;
  // The token has to end where `json` ends: text after the closing quote, even a blank, is
  // refused.
  if (tok.kind != json::TokenKind::String || tok.end != json.size()) {
    return mismatch(json, type);
  }
  out.assign(tok.text);
  return {};
}

bool hasFractionOrExponent(std::string_view number) {
  return std::any_of(number.begin(), number.end(),
                     [](char c) { return c == '.' || c == 'e' || c == 'E'; });
}

// Whether a JSON scalar's text is an integer: a number without fraction or exponent.
bool isIntegerText(std::string_view json) {
  return jsonKind(json) == "number" && !hasFractionOrExponent(json);
}

// `out` changes on success alone. The notation decides, not the value: 2.0 and 1e3 are refused
// although both are whole.
template <class T>
Error decodeIntegerInto(T& out, std::string_view json, const TypeInfo& type) {
  if (jsonKind(json) != "number" || hasFractionOrExponent(json)) return mismatch(json, type);
  const char* first = json.data();
  const char* last = json.data() + json.size();
  if constexpr (std::is_unsigned_v<T>) {
    // "-0" is zero; no other negative number fits.
    if (*first == '-') {
      // std::from_chars takes no minus sign for an unsigned type, so the sign is settled here.
      // "-5" holds a character other than "-" and "0" and is refused.
      if (json.find_first_not_of("-0") != std::string_view::npos) return mismatch(json, type);
      out = 0;
      return {};
    }
  }
  T v{};
  auto [end, ec] = std::from_chars(first, last, v);
  // The range is that of T: 40000 does not fit a 16-bit short and sets `ec`. Text left after the
  // digits, as in "12x", shows in `end`.
  if (ec != std::errc() || end != last) return mismatch(json, type);
  out = v;
  return {};
}

// The "C" locale, so that a decimal comma of the process's locale never applies.
locale_t cLocale() {
  // Created once, on first use, and shared by the threads from then on; it is not freed, as a
  // thread may be using it at any time.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// The number `text` stands for, written as std::from_chars reads it: no blanks, no '+', no
// hexadecimal form; false also when it is out of range (too large, or a nonzero value that
// rounds to zero).
template <class T>
bool parseFloating(std::string_view text, T& out) {
  // These forms are ruled out by hand because strtod would accept them. One minus sign is stepped
  // over first, so "-0x1" and "--1" are refused as well.
  const std::string_view digits = text.substr(text.starts_with('-') ? 1 : 0);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-' ||
      static_cast<unsigned char>(digits.front()) <= ' ' || digits.starts_with("0x") ||
      digits.starts_with("0X")) {
    return false;
  }
  const std::string terminated(text);  // strtod reads up to a NUL
  char* end = nullptr;
  // uselocale switches the calling thread alone, so other threads keep their locale. No return may
  // come between this call and the one that restores `previous`.
  const locale_t previous = uselocale(cLocale());
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  T v{};
  if constexpr (std::is_same_v<T, float>) {
    // strtof rounds the decimal text once; going through double would round twice and could end on
    // a neighbouring float.
    v = std::strtof(terminated.c_str(), &end);
  } else {
    v = std::strtod(terminated.c_str(), &end);
  }
  // ERANGE alone is not enough, since it may also be set for a tiny but nonzero result, which is
  // kept. For a double, 1e400 becomes infinite and 1e-400 becomes zero, and both are refused.
  // Computed before the locale is restored, as that call may change errno.
  const bool outOfRange = errno == ERANGE && (v == 0 || std::isinf(v));
  uselocale(previous);
  if (end != terminated.c_str() + terminated.size() || outOfRange) return false;
  out = v;
  return true;
}

template <class T>
Error decodeFloatingInto(T& out, std::string_view json, const TypeInfo& type) {
  if (jsonKind(json) != "number" || !parseFloating(json, out)) return mismatch(json, type);
  return {};
}

// Compares the whole text, so "true" followed by a blank is a mismatch, though jsonKind would call
// it a boolean.
Error decodeBoolInto(bool& out, std::string_view json, const TypeInfo& type) {
  if (json == "true") {
    out = true;
  } else if (json == "false") {
    out = false;
  } else {
    return mismatch(json, type);
  }
  return {};
}

template <class T>
Error encodeNumber(T v, std::string& out) {
  if constexpr (std::is_floating_point_v<T>) {
    // JSON has no notation for infinity or NaN, while std::to_chars would write "inf" or "nan"
    // without an error.
    if (!std::isfinite(v)) {
      return Error("cannot encode a floating value that is not finite as a JSON number");
    }
  }
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same value, such
  // as 0.1 for 0.1f. A double needs at most 24 characters and a 64-bit integer 20, so the buffer
  // has room to spare.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return Error("cannot encode number");
  out.append(buf, end);
  return {};
}

// The adapters from here on give the typed functions the untyped signature that a scalar's
// description stores. `p` must point to a live T, as nothing checks it.
template <class T>
Error decodeInteger(void* p, std::string_view json) {
  return decodeIntegerInto(*static_cast<T*>(p), json, typeOf<T>());
}
template <class T>
Error decodeFloating(void* p, std::string_view json) {
  return decodeFloatingInto(*static_cast<T*>(p), json, typeOf<T>());
}
template <class T>
Error encodeArithmetic(const void* p, std::string& out) {
  return encodeNumber(*static_cast<const T*>(p), out);
}

}  // namespace

Error mismatch(std::string_view json, const TypeInfo& type) {
  std::string msg = "cannot decode JSON ";
  const std::string_view kind = jsonKind(json);
  msg += kind;
  // A number is quoted because its range or notation may be the reason. Strings and containers are
  // named by kind alone, which keeps their contents out of the message.
  if (kind == "number") {
    msg += ' ';
    msg += json;
  }
  msg += " into ";
  msg += describeType(type);
  return Error(std::move(msg));
}

// The second text, the GraphQL name in the other specialisations, is empty here: plain std::string
// is written as "ID" in variable definitions.
template <>
BuiltinScalar builtinScalar<std::string>() {
  return {"string",
          {},
          [](void* p, std::string_view json) {
            return decodeTextInto(*static_cast<std::string*>(p), json, typeOf<std::string>());
          },
          [](const void* p, std::string& out) {
            json::writeString(out, *static_cast<const std::string*>(p));
            return Error();
          }};
}

template <>
BuiltinScalar builtinScalar<bool>() {
  return {"bool", "Boolean",
          [](void* p, std::string_view json) {
            return decodeBoolInto(*static_cast<bool*>(p), json, typeOf<bool>());
          },
          [](const void* p, std::string& out) {
            out += *static_cast<const bool*>(p) ? "true" : "false";
            return Error();
          }};
}

// Lists the language's own types and not aliases: std::int64_t is one of them already, and a
// second specialisation for it would not compile. 64-bit and unsigned types also get the name
// "Int".
#define NIMBREL_INTEGER_SCALAR(T)                                \
  template <>                                                    \
  BuiltinScalar builtinScalar<T>() {                             \
    return {#T, "Int", &decodeInteger<T>, &encodeArithmetic<T>}; \
  }
NIMBREL_INTEGER_SCALAR(short)
NIMBREL_INTEGER_SCALAR(int)
NIMBREL_INTEGER_SCALAR(long)
NIMBREL_INTEGER_SCALAR(long long)
NIMBREL_INTEGER_SCALAR(unsigned short)
NIMBREL_INTEGER_SCALAR(unsigned int)
NIMBREL_INTEGER_SCALAR(unsigned long)
NIMBREL_INTEGER_SCALAR(unsigned long long)
#undef NIMBREL_INTEGER_SCALAR

template <>
BuiltinScalar builtinScalar<float>() {
  return {"float", "Float", &decodeFloating<float>, &encodeArithmetic<float>};
}
template <>
BuiltinScalar builtinScalar<double>() {
  return {"double", "Float", &decodeFloating<double>, &encodeArithmetic<double>};
}

}  // namespace detail

// On failure the value stays empty, because the decoder assigns it as its last step.
Result<std::string> ReadJSONString(std::string_view json) {
  Result<std::string> r;
  r.error = detail::decodeTextInto(r.value, json, typeOf<std::string>());
  return r;
}

namespace {

// Sets the name and the two codecs; the other members keep the defaults of TypeInfo. Lambdas
// passed here must capture nothing, or they would not convert to function pointers.
TypeInfo clientScalar(std::string_view name, Error (*decode)(void*, std::string_view),
                      Error (*encode)(const void*, std::string&)) {
  TypeInfo t;
  t.name = name;
  t.scalar.decodeJson = decode;
  t.scalar.encodeJson = encode;
  return t;
}

}  // namespace

const TypeInfo& Describe<String>::info() {
  // Built on the first call, which the language makes safe between threads, and the same object
  // afterwards. The lambda looks up typeOf<String>() when a value is decoded, not during this
  // initialisation, so it cannot re-enter it.
  static const TypeInfo t = clientScalar(
      "String",
      [](void* p, std::string_view json) {
        return detail::decodeTextInto(static_cast<String*>(p)->value, json, typeOf<String>());
      },
      [](const void* p, std::string& out) {
        json::writeString(out, static_cast<const String*>(p)->value);
        return Error();
      });
  return t;
}

const TypeInfo& Describe<Int>::info() {
  static const TypeInfo t = clientScalar(
      "Int",
      [](void* p, std::string_view json) {
        // The accepted range follows from the C++ type of Int's `value`, which the template
        // deduces.
        return detail::decodeIntegerInto(static_cast<Int*>(p)->value, json, typeOf<Int>());
      },
      [](const void* p, std::string& out) {
        return detail::encodeNumber(static_cast<const Int*>(p)->value, out);
      });
  return t;
}

const TypeInfo& Describe<Boolean>::info() {
  static const TypeInfo t = clientScalar(
      "Boolean",
      [](void* p, std::string_view json) {
        return detail::decodeBoolInto(static_cast<Boolean*>(p)->value, json, typeOf<Boolean>());
      },
      [](const void* p, std::string& out) {
        out += static_cast<const Boolean*>(p)->value ? "true" : "false";
        return Error();
      });
  return t;
}

const TypeInfo& Describe<Float>::info() {
  static const TypeInfo t = clientScalar(
      "Float",
      [](void* p, std::string_view json) {
        // A JSON integer is accepted too: 3 is read as 3.0. Encoding, in contrast, can fail,
        // namely for a value that is not finite.
        return detail::decodeFloatingInto(static_cast<Float*>(p)->value, json, typeOf<Float>());
      },
      [](const void* p, std::string& out) {
        return detail::encodeNumber(static_cast<const Float*>(p)->value, out);
      });
  return t;
}

const TypeInfo& Describe<ID>::info() {
  static const TypeInfo t = clientScalar(
      "ID",
      [](void* p, std::string_view json) {
        std::string& value = static_cast<ID*>(p)->value;
        // An integer, as GraphQL lets a server answer an ID, is kept as its text.
        if (detail::isIntegerText(json)) {
          // No number is parsed, so an ID with more digits than a 64-bit integer holds is kept
          // exactly. 1.5 does not come here and is refused below as a mismatch.
          value.assign(json);
          return Error();
        }
        return detail::decodeTextInto(value, json, typeOf<ID>());
      },
      [](const void* p, std::string& out) {
        // Written as a string whichever form was read: 42 comes in as a number and goes out as
        // "42".
        json::writeString(out, static_cast<const ID*>(p)->value);
        return Error();
      });
  return t;
}

}  // namespace nimbrel::graphql
