/*
 * Turns a described value into JSON text by recursion over its TypeInfo, appending to the caller's
 * string. encodeValue picks the form by kind and sends records to encodeRecord, which writes the
 * braces, while encodeMembers writes the fields and calls encodeValue for each value. Text already
 * appended stays in the string when an error is returned, so a caller must not use it after a
 * failure.
 */
#include "nimbrel/graphql/internal/jsonutil/writer.h"

#include <cstdint>
#include <optional>
#include <string>

namespace nimbrel::graphql::jsonutil {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeU(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the byte there does not
// start one. Overlong forms, surrogates and code points past U+10FFFF are invalid.
std::size_t validSequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // Does no bounds check, so cont(k) has to succeed before byte(k) is read.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (b0 == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && byte(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// `tagged` is true only when the tag itself gives a name; it keeps an embedded record from being
// flattened.
struct JsonName {
  std::string name;
  bool omitEmpty = false;
  bool skip = false;
  bool tagged = false;
};

JsonName jsonName(const FieldInfo& field) {
  JsonName n;
  const std::optional<std::string> tag = lookupTag(field.tag, "json");
  if (!tag) {
    n.name = field.name;
    return n;
  }
  // Only the exact tag "-" skips the field; "-," names it "-".
  if (*tag == "-") {
    n.skip = true;
    return n;
  }
  const std::size_t comma = tag->find(',');
  // Without a comma the whole tag is the name. ",omitempty" has an empty name, so the field's own
  // name is used and `tagged` stays false.
  n.name = tag->substr(0, comma);
  n.tagged = !n.name.empty();
  if (n.name.empty()) n.name = field.name;
  if (comma != std::string::npos) {
    std::string_view opts = std::string_view(*tag).substr(comma + 1);
    while (!opts.empty()) {
      const std::size_t next = opts.find(',');
      if (opts.substr(0, next) == "omitempty") n.omitEmpty = true;
      opts = next == std::string_view::npos ? std::string_view() : opts.substr(next + 1);
    }
  }
  return n;
}

bool isEmptyValue(const TypeInfo& type, const void* value) {
  switch (type.kind) {
    case Kind::Optional:
      return type.optional.isAbsent(value);
    case Kind::List:
    case Kind::Array:
      return type.sequence.size(value) == 0;
    case Kind::Record:
      return false;
    case Kind::Scalar: {
      if (type.scalar.encodeJson == nullptr) return false;
      std::string text;
      // A failed encoding counts as not empty, so the field is still written and encodeValue can
      // return the error instead of the field silently vanishing.
      if (type.scalar.encodeJson(value, text)) return false;
      return text == "\"\"" || text == "0" || text == "-0" || text == "false";
    }
  }
  return false;
}

Error encodeMembers(std::string& out, const TypeInfo& type, const void* value, bool escapeHTML,
                    bool& first);

Error encodeRecord(std::string& out, const TypeInfo& type, const void* value, bool escapeHTML) {
  out += '{';
  bool first = true;
  if (Error err = encodeMembers(out, type, value, escapeHTML, first)) return err;
  out += '}';
  return {};
}

// `first` is shared with the calls for embedded records, so commas come out right across them: an
// embedded record that writes nothing leaves it true, and the next member gets no leading comma.
Error encodeMembers(std::string& out, const TypeInfo& type, const void* value, bool escapeHTML,
                    bool& first) {
  for (const FieldInfo& field : type.fields) {
    const JsonName n = jsonName(field);
    if (n.skip) continue;
    const void* fieldValue = field.constAddress(value);
    const TypeInfo& fieldType = field.type();
    // An embedded record without a tag name or an encoder of its own puts its members straight
    // into the enclosing object. This comes before the omitEmpty test, which therefore has no
    // effect on it.
    if (field.embedded && !n.tagged && fieldType.kind == Kind::Record &&
        fieldType.scalar.encodeJson == nullptr) {
      if (Error err = encodeMembers(out, fieldType, fieldValue, escapeHTML, first)) return err;
      continue;
    }
    if (n.omitEmpty && isEmptyValue(fieldType, fieldValue)) continue;
    if (!first) out += ',';
    first = false;
    writeString(out, n.name, escapeHTML);
    out += ':';
    if (Error err = encodeValue(out, fieldType, fieldValue, escapeHTML)) return err;
  }
  return {};
}

}  // namespace

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            writeU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = validSequence(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The last byte's low bit picks the code: A8 gives 2028, A9 gives 2029. Both are escaped
      // whatever escapeHTML says.
      writeU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Error encodeValue(std::string& out, const TypeInfo& type, const void* value, bool escapeHTML) {
  // A type's own encoder wins over its kind, even for records and lists, and is not told about
  // escapeHTML.
  if (type.scalar.encodeJson != nullptr) return type.scalar.encodeJson(value, out);
  switch (type.kind) {
    case Kind::Record:
      return encodeRecord(out, type, value, escapeHTML);
    case Kind::Optional: {
      const void* element = type.optional.constElement(value);
      if (element == nullptr) {
        out += "null";
        return {};
      }
      return encodeValue(out, type.element(), element, escapeHTML);
    }
    case Kind::List:
    case Kind::Array: {
      out += '[';
      const std::size_t n = type.sequence.size(value);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        if (Error err =
                encodeValue(out, type.element(), type.sequence.constAt(value, i), escapeHTML)) {
          return err;
        }
      }
      out += ']';
      return {};
    }
    case Kind::Scalar:
      break;
  }
  // Reached by a scalar that has no encoder.
  return Error("cannot encode a value of type " + describeType(type) + " as JSON");
}

}  // namespace nimbrel::graphql::jsonutil
