#include "nimbrel/graphql/typeinfo.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "nimbrel/base/ascii.h"
#include "nimbrel/graphql/names.h"
#include "nimbrel/json/utf8.h"

namespace nimbrel::graphql {

namespace {

// The value of the `digits` digits of base `base` at s[i...], or -1 when they are not all
// there.
long digitsValue(std::string_view s, std::size_t i, std::size_t digits, int base) {
  if (i + digits > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = asciiHexValue(s[i + k]);
    if (d < 0 || d >= base) return -1;
    v = v * base + d;
  }
  return v;
}

// Resolves the backslash escapes of a quoted tag value (without its quotes) as a quoted
// string literal resolves them: one-letter escapes, \xNN and octal \NNN bytes, \uNNNN and
// \UNNNNNNNN characters. nullopt for an escape that is none of these.
std::optional<std::string> unquoteTagValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    const char e = s[i];
    // The one-letter escapes, and the characters that stand for themselves after "\\".
    constexpr std::string_view kLetters = "abfnrtv\\'\"";
    constexpr std::string_view kMeanings = "\a\b\f\n\r\t\v\\'\"";
    if (const std::size_t k = kLetters.find(e); k != std::string_view::npos) {
      out += kMeanings[k];
      continue;
    }
    long v = -1;
    if (e == 'x') {
      v = digitsValue(s, i + 1, 2, 16);
      i += 2;
    } else if (e >= '0' && e <= '7') {
      v = digitsValue(s, i, 3, 8);
      i += 2;
      if (v > 0xFF) return std::nullopt;
    } else if (e == 'u' || e == 'U') {
      const std::size_t digits = e == 'u' ? 4 : 8;
      const long cp = digitsValue(s, i + 1, digits, 16);
      if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      json::appendUtf8(out, static_cast<std::uint32_t>(cp));
      i += digits;
      continue;
    }
    if (v < 0) return std::nullopt;
    out += static_cast<char>(v);  // a byte as it stands, UTF-8 or not
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> lookupTag(std::string_view tag, std::string_view key) {
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i == tag.size()) break;
    // Key: up to the colon; a blank, quote or control character ends the tag.
    const std::size_t keyStart = i;
    while (i < tag.size() && tag[i] > ' ' && tag[i] != ':' && tag[i] != '"' && tag[i] != 0x7f) ++i;
    if (i == keyStart || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    const std::string_view name = tag.substr(keyStart, i - keyStart);
    i += 2;
    const std::size_t valueStart = i;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') ++i;
      ++i;
    }
    if (i >= tag.size()) break;
    const std::string_view quoted = tag.substr(valueStart, i - valueStart);
    ++i;
    if (name == key) return unquoteTagValue(quoted);
  }
  return std::nullopt;
}

std::string graphqlTag(std::string_view value) {
  std::string tag = "graphql:\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') tag += '\\';
    tag += c;
  }
  tag += '"';
  return tag;
}

FieldInfo::FieldInfo(std::string_view name, std::string tag, TypeGetter type, bool embedded,
                     void* (*address)(void*))
    : address(address),
      embedded(embedded),
      typeGetter(type),
      name(name),
      tag(std::move(tag)),
      graphqlTag(lookupTag(this->tag, "graphql")) {
  asciiName = isAsciiText(name);
  if (!graphqlTag) {
    selection = lowerCamelName(name);
    return;
  }
  selection = *graphqlTag;
  std::string_view value = trim(*graphqlTag);
  if (value.starts_with("...")) {
    graphqlFragment = true;
    return;
  }
  // The alias or the name: the first name of the text. A GraphQL name holds no blank, so
  // what follows it (arguments, an alias's field, directives such as "@include(if: $x)")
  // ends it.
  graphqlKey = value.substr(0, value.find_first_of(" \t\n\r\v\f(:@"));
}

std::string describeType(const TypeInfo& type) {
  if (!type.name.empty()) return std::string(type.name);
  switch (type.kind) {
    case Kind::Optional:
      return "optional " + describeType(type.element());
    case Kind::List:
      return "list of " + describeType(type.element());
    case Kind::Array:
      return "array of " + std::to_string(type.length) + " " + describeType(type.element());
    case Kind::Record:
      return "unnamed record";
    case Kind::Scalar:
      return "unnamed scalar";
    case Kind::OneOf: {
      std::string text = "one of ";
      for (std::size_t i = 0; i < type.oneOf.alternatives.size(); ++i) {
        if (i > 0) text += ", ";
        if (type.oneOf.fallback && i + 1 == type.oneOf.alternatives.size()) text += "any other as ";
        text += describeType(type.alternative(i));
      }
      return text;
    }
  }
  return {};
}

ValueRef ValueRef::element() const {
  void* e = type_->optional.element(address_);
  if (e == nullptr) return {};
  return {type_->element(), e};
}

ValueRef ValueRef::field(std::size_t i) const {
  const FieldInfo& f = type_->fields[i];
  return {f.type(), f.address(address_)};
}

ValueRef ValueRef::at(std::size_t i) const {
  return {type_->element(), type_->sequence.at(address_, i)};
}

namespace {
bool isNull(std::string_view json) { return json == "null"; }
}  // namespace

Error ValueRef::decodeJson(std::string_view json) const {
  const TypeInfo& t = *type_;
  if (t.decodesItself) return t.scalar.decodeJson(address_, json);
  switch (t.kind) {
    case Kind::Optional:
      if (isNull(json)) {
        t.optional.makeAbsent(address_);
        return {};
      }
      if (isAbsent()) makePresent();
      return element().decodeJson(json);
    case Kind::List:
      if (isNull(json)) {
        resetToEmpty();
        return {};
      }
      return detail::mismatch(json, t);
    case Kind::Scalar:
      if (isNull(json)) return {};
      if (t.scalar.decodeJson == nullptr) return detail::mismatch(json, t);
      return t.scalar.decodeJson(address_, json);
    case Kind::Record:
    case Kind::Array:
    case Kind::OneOf:
      if (isNull(json)) return {};
      return detail::mismatch(json, t);
  }
  return detail::mismatch(json, t);
}

}  // namespace nimbrel::graphql
