#include "nimbrel/graphql/encode.h"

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
  bool tagged = false;
};

JsonName jsonName(const FieldInfo& field) {
  JsonName n;
  const std::optional<std::string> tag = lookupTag(field.tag, "json");
  if (!tag) {
    n.name = field.name;
    return n;
  }
  if (*tag == "-") {
    n.skip = true;
    return n;
  }
  const std::size_t comma = tag->find(',');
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

Error encodeMembers(std::string& out, const TypeInfo& type, const void* value, bool escapeHTML,
                    bool& first) {
  for (const FieldInfo& field : type.fields) {
    const JsonName n = jsonName(field);
    if (n.skip) continue;
    const void* fieldValue = field.constAddress(value);
    const TypeInfo& fieldType = field.type();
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

Error encodeValue(std::string& out, const TypeInfo& type, const void* value, bool escapeHTML) {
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
  return Error("cannot encode a value of type " + describeType(type) + " as JSON");
}

}  // namespace nimbrel::graphql
