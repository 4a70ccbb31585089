#include "nimbrel/graphql/internal/jsonutil/graphql.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "nimbrel/base/ascii.h"
#include "nimbrel/graphql/internal/jsonutil/fold.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql::jsonutil {

using json::Token;
using json::TokenKind;

namespace {

// One level of Optional is looked through: an absent one yields the empty reference.
ValueRef lookThrough(const ValueRef& v) {
  if (!v.isEmpty() && v.type().kind == Kind::Optional) return v.element();
  return v;
}

std::string tokenText(const Token& tok) {
  switch (tok.kind) {
    case TokenKind::Delim:
      return {&tok.delim, 1};
    case TokenKind::String:
    case TokenKind::Number:
      return std::string(tok.text);
    case TokenKind::Bool:
      return tok.boolean ? "true" : "false";
    case TokenKind::Null:
      return "<nil>";
    case TokenKind::End:
      break;
  }
  return {};
}

// Whether field `f` answers to the response key `key`, told whether the key is ASCII.
// Folding keeps the length of ASCII text, so when both sides are ASCII most fields are
// ruled out by length alone.
bool answers(const FieldInfo& f, std::string_view key, bool asciiKey) {
  if (f.graphqlTag) return !f.graphqlFragment && f.graphqlKey == key;
  if (asciiKey && f.asciiName) return asciiEqualFold(f.name, key);
  return equalFold(f.name, key);
}

// a == b for short texts such as keys, with few branches that depend on the length (the
// comparisons of a short text are combined with &, not &&).
bool sameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  const auto load8 = [](const char* s) {
    std::uint64_t v;
    std::memcpy(&v, s, 8);
    return v;
  };
  const auto load4 = [](const char* s) {
    std::uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
  };
  if (n >= 8) {
    // Whole words, the last one overlapping its predecessor.
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load8(p + i) != load8(q + i)) return false;
    }
    return load8(p + n - 8) == load8(q + n - 8);
  }
  if (n >= 4) return (load4(p) == load4(q)) && (load4(p + n - 4) == load4(q + n - 4));
  if (n == 0) return true;
  return (p[0] == q[0]) && (p[n / 2] == q[n / 2]) && (p[n - 1] == q[n - 1]);
}

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// The index of the first field that answers to `key`, or kNoField.
std::size_t indexAnswering(std::span<const FieldInfo> fields, std::string_view key) {
  const bool asciiKey = isAsciiText(key);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (answers(fields[i], key, asciiKey)) return i;
  }
  return kNoField;
}

}  // namespace

Error UnmarshalGraphQL(std::string_view data, const TypedValue& v) {
  if (v.isAbsent()) return Error("cannot decode into non-pointer <nil>");
  if (v.type().kind != Kind::Optional) {
    return Error("cannot decode into non-pointer " + describeType(v.type()));
  }
  return UnmarshalInto(data, v.place().element());
}

Error UnmarshalInto(std::string_view data, const ValueRef& record) {
  decoder d(data);
  if (Error err = d.Decode(record)) return err;
  Token tok;
  if (!d.tokenizer.next(tok)) return d.tokenizer.error();
  if (tok.kind == TokenKind::End) return {};
  return Error("invalid token '" + tokenText(tok) + "' after top-level value");
}

Error decoder::Decode(const ValueRef& record) {
  places.assign(1, record);
  return decode();
}

// Inline, as is unmarshalValue: the decoding loop runs them for every value.
inline void decoder::popAllVs() {
  // The stacks that began at the top level hold nothing else and end with it.
  places.erase(places.begin() + static_cast<std::ptrdiff_t>(top), places.end());
  if (levels.empty()) return;  // that was the first value's level: no stack is left
  top = levels.back();
  levels.pop_back();
}

inline void decoder::pushAllVs() {
  levels.push_back(top);
  top = places.size();
}

void decoder::objectStart() {
  parseState.push_back('{');
  const std::size_t tops = places.size();
  for (std::size_t s = top; s < tops; ++s) {
    const ValueRef& place = places[s];
    if (!place.isEmpty() && place.type().kind == Kind::Optional && place.isAbsent()) {
      place.makePresent();
    }
  }
  // The object also fills every inline fragment and embedded record of the records it
  // answers for, and theirs in turn: each starts a stack of its own, at this level.
  for (std::size_t s = top; s < places.size(); ++s) {
    const ValueRef v = lookThrough(places[s]);
    if (v.isEmpty() || v.type().kind != Kind::Record) continue;
    const auto fields = v.type().fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].graphqlFragment && !fields[i].embedded) continue;
      places.push_back(v.field(i));
    }
  }
}

ValueRef decoder::fieldFor(const ValueRef& record, std::string_view key, bool inInput) {
  const TypeInfo& type = record.type();
  // The keys of one object come one after another: its memo is most likely the last one.
  if (lastMemo >= keyMemos.size() || keyMemos[lastMemo].record != &type) {
    auto found = std::find_if(keyMemos.begin(), keyMemos.end(),
                              [&](const KeyMemo& m) { return m.record == &type; });
    if (found == keyMemos.end()) {
      found = keyMemos.insert(keyMemos.end(), KeyMemo{&type, fieldMemos.size()});
      fieldMemos.resize(fieldMemos.size() + type.fields.size());
    }
    lastMemo = static_cast<std::size_t>(found - keyMemos.begin());
  }
  KeyMemo* memo = &keyMemos[lastMemo];
  const std::span<FieldMemo> fields(fieldMemos.data() + memo->first, type.fields.size());
  // Which field answers depends only on the record type and the key's bytes.
  std::size_t i = memo->next;
  if (i >= fields.size() || !fields[i].known || !sameText(fields[i].key, key)) {
    i = indexAnswering(type.fields, key);
    if (i == kNoField) return {};
    fields[i].key = key;
    fields[i].known = inInput;
  }
  FieldMemo& field = fields[i];
  if (field.type == nullptr) field.type = &type.fields[i].type();
  memo->next = i + 1 < fields.size() ? i + 1 : 0;
  return {*field.type, type.fields[i].address(record.address())};
}

Error decoder::decode() {
  Token tok;
  while (!places.empty()) {
    if (!tokenizer.next(tok)) return tokenizer.error();
    if (tok.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));

    const char state = parseState.empty() ? '\0' : parseState.back();
    const bool closes = tok.kind == TokenKind::Delim && (tok.delim == '}' || tok.delim == ']');
    if (state == '{' && !closes) {
      if (Error err = keyPlaces(tok)) return err;
      if (!tokenizer.next(tok)) return tokenizer.error();
      if (tok.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));
    } else if (state == '[' && !closes) {
      if (Error err = elementPlaces()) return err;
    }
    if (tok.kind == TokenKind::Delim) {
      if (Error err = delimiter(tok.delim)) return err;
    } else if (Error err = storeScalar(tok)) {
      return err;
    }
  }
  return {};
}

Error decoder::keyPlaces(const Token& tok) {
  if (tok.kind != TokenKind::String) return Error("unexpected non-key in JSON input");
  // A key without escapes is a view into the input (begin is its opening quote).
  const bool inInput = tok.text.data() == input.data() + tok.begin + 1;
  bool someFieldExist = false;
  const std::size_t below = top;
  const std::size_t stacks = places.size() - top;
  pushAllVs();
  for (std::size_t s = below; s < below + stacks; ++s) {
    const ValueRef v = lookThrough(places[s]);
    ValueRef place;
    if (!v.isEmpty() && v.type().kind == Kind::Record) {
      place = fieldFor(v, tok.text, inInput);
      someFieldExist = someFieldExist || !place.isEmpty();
    }
    places.push_back(place);
  }
  if (!someFieldExist) {
    return Error("struct field for " + std::string(tok.text) + " doesn't exist in any of " +
                 std::to_string(stacks) + " places to unmarshal");
  }
  return {};
}

Error decoder::elementPlaces() {
  bool someSliceExist = false;
  const std::size_t below = top;
  const std::size_t stacks = places.size() - top;
  pushAllVs();
  for (std::size_t s = below; s < below + stacks; ++s) {
    const ValueRef v = lookThrough(places[s]);
    ValueRef place;
    if (!v.isEmpty() && v.type().kind == Kind::List) {
      v.appendZero();
      place = v.at(v.size() - 1);
      someSliceExist = true;
    }
    places.push_back(place);
  }
  if (!someSliceExist) {
    return Error("slice doesn't exist in any of " + std::to_string(stacks) +
                 " places to unmarshal");
  }
  return {};
}

Error decoder::storeScalar(const Token& tok) {
  for (std::size_t s = top, end = places.size(); s < end; ++s) {
    const ValueRef& place = places[s];
    if (place.isEmpty()) continue;
    if (Error e = unmarshalValue(tok, place)) return e;
  }
  popAllVs();
  return {};
}

Error decoder::delimiter(char delim) {
  switch (delim) {
    case '{':
      objectStart();
      return {};
    case '[':
      parseState.push_back('[');
      for (std::size_t s = top, end = places.size(); s < end; ++s) {
        const ValueRef v = lookThrough(places[s]);
        if (!v.isEmpty() && v.type().kind == Kind::List) v.resetToEmpty();
      }
      return {};
    default:  // '}' or ']': the reader has checked that it closes what is open
      popAllVs();
      parseState.pop_back();
      return {};
  }
}

inline Error decoder::unmarshalValue(const Token& tok, const ValueRef& v) {
  // Plain text places take a string token as it stands; writing it back as JSON and
  // decoding that text again would give the same value.
  if (tok.kind == TokenKind::String) {
    ValueRef target = v;
    if (target.type().kind == Kind::Optional && !target.type().decodesItself) {
      if (target.isAbsent()) target.makePresent();
      target = target.element();
    }
    static const TypeInfo& stringType = typeOf<String>();
    const TypeInfo& t = target.type();
    std::string* text = nullptr;
    if (&t == &stringType) {
      text = &static_cast<String*>(target.address())->value;
    } else if (&t == &typeOf<std::string>()) {
      text = static_cast<std::string*>(target.address());
    }
    if (text != nullptr) {
      text->assign(tok.text);
      return {};
    }
    scratch.clear();
    json::writeString(scratch, tok.text);
    return target.decodeJson(scratch);
  }
  switch (tok.kind) {
    case TokenKind::Number:
      return v.decodeJson(tok.text);
    case TokenKind::Bool: {
      static const TypeInfo& booleanType = typeOf<Boolean>();
      if (&v.type() == &booleanType) {  // what decoding "true" or "false" would store
        static_cast<Boolean*>(v.address())->value = tok.boolean;
        return {};
      }
      return v.decodeJson(tok.boolean ? "true" : "false");
    }
    default:
      return v.decodeJson("null");
  }
}

}  // namespace nimbrel::graphql::jsonutil
