#include "graphql/query.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <utf8proc.h>

namespace nimbrel::graphql {

namespace {

// Initialisms that keep their case as one word; matched exactly against an upper-cased word.
constexpr std::array<std::string_view, 39> initialismTable{
    "ACL",   "API", "ASCII", "CPU",  "CSS", "DNS",  "EOF",  "GUID", "HTML", "HTTP",
    "HTTPS", "ID",  "IP",    "JSON", "LHS", "QPS",  "RAM",  "RHS",  "RPC",  "SLA",
    "SMTP",  "SQL", "SSH",   "TCP",  "TLS", "TTL",  "UDP",  "UI",   "UID",  "UUID",
    "URI",   "URL", "UTF8",  "VM",   "XML", "XMPP", "XSRF", "XSS",  "RSS"};

// A byte that is not part of valid UTF-8 is carried as this offset plus the byte, outside
// the range of code points, so that it is neither letter and is written back unchanged.
constexpr std::int32_t kRawByte = 0x110000;

using Chars = std::vector<std::int32_t>;

Chars decode(std::string_view s) {
  Chars out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    if (n <= 0) {
      out.push_back(kRawByte + p[i]);
      ++i;
    } else {
      out.push_back(c);
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

void encode(std::string& w, std::int32_t c) {
  if (c >= kRawByte) {
    w += static_cast<char>(c - kRawByte);
    return;
  }
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(c, buf);
  w.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool isUpper(std::int32_t c) { return utf8proc_category(c) == UTF8PROC_CATEGORY_LU; }
bool isLower(std::int32_t c) { return utf8proc_category(c) == UTF8PROC_CATEGORY_LL; }
// Simple one-to-one mappings; raw bytes lie outside the code points and map to themselves.
std::int32_t toUpper(std::int32_t c) { return utf8proc_toupper(c); }
std::int32_t toLower(std::int32_t c) { return utf8proc_tolower(c); }

bool isInitialism(std::span<const std::int32_t> word) {
  return std::any_of(initialismTable.begin(), initialismTable.end(), [&](std::string_view e) {
    return e.size() == word.size() && std::equal(e.begin(), e.end(), word.begin(), word.end(),
                                                 [](char a, std::int32_t b) { return a == b; });
  });
}

// Whether a word ends after chars[i]: at the end, at a lower-to-upper step, or before the
// last upper-case letter of an upper-case run that a lower-case letter follows ("URLPath"),
// except where the three letters are "IDs", so that "UserIDs" keeps "IDs" whole.
bool endsWord(const Chars& chars, std::size_t i) {
  const std::size_t n = chars.size();
  if (i + 1 == n) return true;
  if (isLower(chars[i]) && isUpper(chars[i + 1])) return true;
  if (i + 2 < n && isUpper(chars[i]) && isUpper(chars[i + 1]) && isLower(chars[i + 2])) {
    return !(chars[i] == 'I' && chars[i + 1] == 'D' && chars[i + 2] == 's');
  }
  return false;
}

// Appends one word of the joined name: the first word lower-cased, every later one with
// only its first character upper-cased.
void appendWord(std::string& w, std::span<const std::int32_t> word, bool first) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    encode(w, (i == 0 && !first) ? toUpper(word[i]) : toLower(word[i]));
  }
}

}  // namespace

std::string lowerCamelName(std::string_view name) {
  const Chars chars = decode(name);
  std::string w;
  w.reserve(name.size());
  bool first = true;
  auto emit = [&](std::span<const std::int32_t> word) {
    appendWord(w, word, first);
    first = false;
  };

  Chars upper;
  std::size_t start = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!endsWord(chars, i)) continue;
    const std::span<const std::int32_t> word(chars.data() + start, i + 1 - start);
    start = i + 1;

    upper.assign(word.begin(), word.end());
    std::transform(upper.begin(), upper.end(), upper.begin(), toUpper);
    const std::span<const std::int32_t> up(upper);
    if (isInitialism(up)) {
      emit(up);
      continue;
    }
    // Two initialisms run together ("Jsonrpc" -> JSON, RPC); the first cut that works wins.
    bool cut = false;
    for (std::size_t k = 2; k + 2 <= up.size(); ++k) {
      if (isInitialism(up.first(k)) && isInitialism(up.subspan(k))) {
        emit(up.first(k));
        emit(up.subspan(k));
        cut = true;
        break;
      }
    }
    if (!cut) emit(word);
  }
  return w;
}

void writeArgumentType(std::string& w, const TypeInfo& t, bool required) {
  switch (t.kind) {
    case Kind::Optional:
      writeArgumentType(w, t.element(), false);
      return;
    case Kind::List:
    case Kind::Array:
      w += '[';
      writeArgumentType(w, t.element(), true);
      w += ']';
      break;
    case Kind::Record:
    case Kind::Scalar:
      w += t.name == "string" ? std::string_view("ID") : t.name;
      break;
  }
  if (required) w += '!';
}

std::string queryArguments(const Variables& variables) {
  std::string w;
  // std::map orders its keys by char_traits<char>, which compares bytes as unsigned.
  for (const auto& [name, value] : variables) {
    w += '$';
    w += name;
    w += ':';
    if (!value.isAbsent()) writeArgumentType(w, value.type(), true);
  }
  return w;
}

void writeQuery(std::string& w, const TypeInfo& t, bool inlineFields) {
  switch (t.kind) {
    case Kind::Optional:
    case Kind::List:
      writeQuery(w, t.element(), false);
      return;
    case Kind::Array:
    case Kind::Scalar:
      return;
    case Kind::Record:
      break;
  }
  if (t.decodesItself) return;
  if (!inlineFields) w += '{';
  bool firstField = true;
  for (const FieldInfo& f : t.fields) {
    if (!firstField) w += ',';
    firstField = false;
    if (f.embedded && !f.graphqlTag) {
      // An untagged embedded record lends its fields to this one. Reached through an
      // Optional or a List, its fields are still written here, as the decoder reads them.
      const TypeInfo* type = &f.type();
      while (type->kind == Kind::Optional || type->kind == Kind::List) type = &type->element();
      writeQuery(w, *type, true);
      continue;
    }
    if (f.graphqlTag) {
      w += *f.graphqlTag;
    } else {
      w += lowerCamelName(f.name);
    }
    writeQuery(w, f.type(), false);
  }
  if (!inlineFields) w += '}';
}

std::string query(const TypedValue& v) {
  std::string w;
  if (!v.isAbsent()) writeQuery(w, v.type(), false);
  return w;
}

namespace {

std::string construct(std::string_view keyword, const TypedValue& v, const Variables& variables) {
  const std::string selection = query(v);
  std::string doc;
  if (variables.empty()) {
    doc.reserve(keyword.size() + selection.size());
    doc += keyword;
    doc += selection;
    return doc;
  }
  const std::string arguments = queryArguments(variables);
  doc.reserve(keyword.size() + arguments.size() + selection.size() + 2);
  doc += keyword;
  doc += '(';
  doc += arguments;
  doc += ')';
  doc += selection;
  return doc;
}

}  // namespace

std::string constructQuery(const TypedValue& v, const Variables& variables) {
  // Without variables a query takes the shorthand form, with no keyword at all.
  if (variables.empty()) return query(v);
  return construct("query", v, variables);
}

std::string constructMutation(const TypedValue& v, const Variables& variables) {
  return construct("mutation", v, variables);
}

}  // namespace nimbrel::graphql
