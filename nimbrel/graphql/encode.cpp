/*
 * Writes a described value as compact JSON by walking its TypeInfo. The walk recurses through list
 * elements, optionals, held alternatives and record members, and appends to the caller's string as
 * it goes. The options are passed down unchanged, so what the entry point chose holds at every
 * depth. The first error ends the walk and leaves the text written so far in the string.
 */
#include "nimbrel/graphql/encode.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "nimbrel/json/writer.h"

namespace nimbrel::graphql {

using json::writeString;

namespace {

struct JsonName {
  std::string name;
  bool omitEmpty = false;
  bool skip = false;
  // True only when the tag itself gives a name. An embedded record tagged ",omitempty" stays
  // untagged, so its members are still written among the enclosing record's.
  bool tagged = false;
};

// The name a member goes by without a json tag entry, in a record of type `record`.
std::string_view plainName(const TypeInfo& record, const FieldInfo& field) {
  if (!record.selectionNames) return field.name;
  return field.graphqlTag ? std::string_view(field.graphqlKey) : std::string_view(field.selection);
}

JsonName jsonName(const TypeInfo& record, const FieldInfo& field) {
  JsonName n;
  const std::optional<std::string> tag = lookupTag(field.tag, "json");
  if (!tag) {
    n.name = plainName(record, field);
    return n;
  }
  // Only the exact tag "-" skips the field: "-," has its comma at 1 and so yields a member named
  // "-".
  if (*tag == "-") {
    n.skip = true;
    return n;
  }
  // Without a comma, find gives npos and substr(0, npos) takes the whole tag as the name.
  const std::size_t comma = tag->find(',');
  n.name = tag->substr(0, comma);
  n.tagged = !n.name.empty();
  if (n.name.empty()) n.name = plainName(record, field);
  if (comma != std::string::npos) {
    std::string_view opts = std::string_view(*tag).substr(comma + 1);
    // Takes one option per turn and passes over those it does not know.
    while (!opts.empty()) {
      const std::size_t next = opts.find(',');
      if (opts.substr(0, next) == "omitempty") n.omitEmpty = true;
      opts = next == std::string_view::npos ? std::string_view() : opts.substr(next + 1);
    }
  }
  return n;
}

// Decides what omitempty leaves out. An optional is empty only when absent, so one that holds 0 is
// still written; a record or one-of is never empty.
bool isEmptyValue(const TypeInfo& type, const void* value) {
  switch (type.kind) {
    case Kind::Optional:
      return type.optional.isAbsent(value);
    case Kind::List:
    case Kind::Array:
      return type.sequence.size(value) == 0;
    case Kind::Record:
    case Kind::OneOf:
      return false;
    case Kind::Scalar: {
      if (type.scalar.encodeJson == nullptr) return false;
      std::string text;
      // A scalar that fails to encode counts as not empty, so the field is kept and encode gets to
      // report the error.
      if (type.scalar.encodeJson(value, text)) return false;
      return text == "\"\"" || text == "0" || text == "-0" || text == "false";
    }
  }
  return false;
}

struct Options {
  bool escapeHTML = true;
  bool variable = false;  // a variable's value: integers must fit GraphQL's Int
};

Error encode(std::string& out, const TypeInfo& type, const void* value, Options options);

// `first` is shared by reference with embedded records, so commas come out right across the
// levels: a field a, then an embedded record with b, gives {"a":1,"b":2}.
Error encodeMembers(std::string& out, const TypeInfo& type, const void* value, Options options,
                    bool& first);

Error encodeRecord(std::string& out, const TypeInfo& type, const void* value, Options options) {
  out += '{';
  bool first = true;
  if (Error err = encodeMembers(out, type, value, options, first)) return err;
  out += '}';
  return {};
}

Error encodeMembers(std::string& out, const TypeInfo& type, const void* value, Options options,
                    bool& first) {
  for (const FieldInfo& field : type.fields) {
    const JsonName n = jsonName(type, field);
    if (n.skip) continue;
    const void* fieldValue = field.constAddress(value);
    const TypeInfo& fieldType = field.type();
    if (field.embedded && !n.tagged && fieldType.kind == Kind::Record &&
        fieldType.scalar.encodeJson == nullptr) {
      if (Error err = encodeMembers(out, fieldType, fieldValue, options, first)) return err;
      continue;
    }
    // Must come before the comma is written, or an omitted field would leave a stray one.
    if (n.omitEmpty && isEmptyValue(fieldType, fieldValue)) continue;
    if (!first) out += ',';
    first = false;
    writeString(out, n.name, options.escapeHTML);
    out += ':';
    if (Error err = encode(out, fieldType, fieldValue, options)) return err;
  }
  return {};
}

// A value of the language's integer types declares GraphQL's Int, which holds 32 bits:
// one that does not fit fails here rather than at the server.
Error checkIntRange(std::string_view number) {
  std::int32_t v = 0;
  const char* end = number.data() + number.size();
  // The whole text must be consumed: 2147483647 passes, 2147483648 is out of range, and 1.5 stops
  // at the point.
  const auto [stop, ec] = std::from_chars(number.data(), end, v);
  if (ec == std::errc() && stop == end) return {};
  return Error("cannot send " + std::string(number) +
               " as a GraphQL Int: it is outside the 32-bit range");
}

Error encode(std::string& out, const TypeInfo& type, const void* value, Options options) {
  // A type's own encoder wins over its kind, so a record that has one is not written field by
  // field.
  if (type.scalar.encodeJson != nullptr) {
    // `out` already holds earlier JSON; the range check must see only this value's digits.
    const std::size_t start = out.size();
    if (Error err = type.scalar.encodeJson(value, out)) return err;
    if (options.variable && type.variableType == "Int") {
      return checkIntRange(std::string_view(out).substr(start));
    }
    return {};
  }
  switch (type.kind) {
    case Kind::Record:
      return encodeRecord(out, type, value, options);
    case Kind::Optional: {
      const void* element = type.optional.constElement(value);
      if (element == nullptr) {
        out += "null";
        return {};
      }
      return encode(out, type.element(), element, options);
    }
    case Kind::List:
    case Kind::Array: {
      out += '[';
      const std::size_t n = type.sequence.size(value);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        if (Error err = encode(out, type.element(), type.sequence.constAt(value, i), options)) {
          return err;
        }
      }
      out += ']';
      return {};
    }
    case Kind::OneOf: {
      // Writes the held alternative alone, with nothing around it to tell which one it is.
      const std::size_t i = type.oneOf.index(value);
      return encode(out, type.alternative(i), type.oneOf.constHeld(value), options);
    }
    case Kind::Scalar:
      break;
  }
  return Error("cannot encode a value of type " + describeType(type) + " as JSON");
}

}  // namespace

std::optional<std::string> memberName(const TypeInfo& record, const FieldInfo& field) {
  const JsonName n = jsonName(record, field);
  // Has to stay the same test as in encodeMembers, or the names reported here would differ from
  // those written.
  if (n.skip || (field.embedded && !n.tagged && field.type().kind == Kind::Record &&
                 field.type().scalar.encodeJson == nullptr)) {
    return std::nullopt;
  }
  return n.name;
}

Error encodeValue(std::string& out, const TypeInfo& type, const void* value, bool escapeHTML) {
  return encode(out, type, value, {.escapeHTML = escapeHTML});
}

Error encodeVariable(std::string& out, const TypeInfo& type, const void* value) {
  return encode(out, type, value, {.variable = true});
}

}  // namespace nimbrel::graphql
