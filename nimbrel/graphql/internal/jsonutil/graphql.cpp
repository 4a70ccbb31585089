#include "nimbrel/graphql/internal/jsonutil/graphql.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "nimbrel/base/ascii.h"
#include "nimbrel/graphql/internal/keys.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql::jsonutil {

using internal::answers;
using internal::KeyIndex;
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

// `text` into `to`. A text longer than the room there is built anew and moved in; one that
// fits is appended to the emptied text, which copies it without the general replace of an
// assign (made for a text that may overlap its own).
[[gnu::always_inline]] inline void storeText(std::string& to, std::string_view text) {
  if (text.size() > to.capacity()) {
    to = std::string(text);
  } else {
    to.clear();
    to.append(text.data(), text.size());
  }
}

// The index of the first field that answers to `key`, or KeyIndex::npos: for a record
// type made without an index.
std::size_t scanFields(std::span<const FieldInfo> fields, std::string_view key) {
  const bool asciiKey = isAsciiText(key);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (answers(fields[i], key, asciiKey)) return i;
  }
  return KeyIndex::npos;
}

}  // namespace

decoder::ScalarTypes::ScalarTypes()
    : string(&typeOf<String>()), integer(&typeOf<Int>()), boolean(&typeOf<Boolean>()) {}

// Inlined: the decoding loop runs it for every scalar.
[[gnu::always_inline]] inline bool decoder::storeDirect(const Token& tok, const ValueRef& v) const {
  const TypeInfo* t = &v.type();
  if (tok.kind == TokenKind::String && t == scalars.string) {
    storeText(static_cast<String*>(v.address())->value, tok.text);
    return true;
  }
  if (tok.kind == TokenKind::Number && t == scalars.integer) {
    const char* end = tok.text.data() + tok.text.size();
    std::int32_t n = 0;
    const auto [stop, ec] = std::from_chars(tok.text.data(), end, n);
    if (ec != std::errc() || stop != end) return false;
    static_cast<Int*>(v.address())->value = n;
    return true;
  }
  if (tok.kind == TokenKind::Bool && t == scalars.boolean) {
    static_cast<Boolean*>(v.address())->value = tok.boolean;
    return true;
  }
  // Null leaves a scalar as it is.
  return tok.kind == TokenKind::Null &&
         (t == scalars.string || t == scalars.integer || t == scalars.boolean);
}

Error UnmarshalGraphQL(std::string_view data, const TypedValue& v) {
  if (v.isAbsent()) return Error("cannot decode into non-pointer <nil>");
  if (v.type().kind != Kind::Optional) {
    return Error("cannot decode into non-pointer " + describeType(v.type()));
  }
  return UnmarshalInto(data, v.place().element());
}

Error UnmarshalInto(std::string_view data, const ValueRef& record) {
  json::TokenReader reader(data);
  decoder d(reader, data);
  if (Error err = d.Decode(record)) return err;
  Token tok;
  if (!reader.next(tok)) return reader.error();
  if (tok.kind == TokenKind::End) return {};
  return Error("invalid token '" + tokenText(tok) + "' after top-level value");
}

Result<std::string_view> UnmarshalNext(json::TokenReader& reader, std::string_view input,
                                       const ValueRef& record) {
  decoder d(reader, input);
  if (Error err = d.Decode(record)) return {{}, std::move(err)};
  return {input.substr(d.valueBegin, d.valueEnd - d.valueBegin), {}};
}

Error decoder::Decode(const ValueRef& record) {
  places.push(Place{record});
  Error err = decode();
  // A list left open holds what was read of it, as if it had been emptied at its "[".
  if (err) closeLists(0);
  return err;
}

// Inline: the decoding loop runs them for every value.
inline void decoder::popAllVs() {
  // The stacks that began at the top level hold nothing else and end with it.
  places.truncate(top);
  if (levels.empty()) return;  // that was the first value's level: no stack is left
  top = levels.back();
  levels.pop();
}

inline void decoder::pushAllVs() {
  levels.push(top);
  top = places.size();
}

Error decoder::objectStart(std::size_t brace) {
  parseState.push_back('{');
  const std::size_t tops = places.size();
  bool oneOf = false;
  for (std::size_t s = top; s < tops; ++s) {
    const ValueRef& place = places[s].ref;
    if (place.isEmpty()) continue;
    if (place.type().kind == Kind::Optional && place.isAbsent()) place.makePresent();
    oneOf = oneOf || lookThrough(place).type().kind == Kind::OneOf;
  }
  if (oneOf) {
    if (Error err = holdAlternatives(brace)) return err;
  }
  // The object also fills every inline fragment and embedded record of the records it
  // answers for, and theirs in turn: each starts a stack of its own, at this level.
  for (std::size_t s = top; s < places.size(); ++s) {
    const ValueRef v = lookThrough(places[s].ref);
    if (v.isEmpty() || v.type().kind != Kind::Record) continue;
    if (const KeyIndex* keys = v.type().keys.get()) {
      for (const std::uint32_t i : keys->ownStacks()) places.push(Place{v.field(i)});
      continue;
    }
    const auto fields = v.type().fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].graphqlFragment || fields[i].embedded) places.push(Place{v.field(i)});
    }
  }
  return {};
}

Error decoder::holdAlternatives(std::size_t brace) {
  bool read = false;
  bool found = false;
  for (std::size_t s = top, end = places.size(); s < end; ++s) {
    const ValueRef v = lookThrough(places[s].ref);
    if (v.isEmpty() || v.type().kind != Kind::OneOf) continue;
    const TypeInfo& type = v.type();
    if (!read) {
      if (Error err = readTypeName(brace, type, found)) return err;
      read = true;
    }
    if (!found) return Error("no __typename in an object for " + describeType(type));
    const std::span<const TypeGetter> alternatives = type.oneOf.alternatives;
    std::size_t i = 0;
    while (i < alternatives.size() && alternatives[i]().name != typeName) ++i;
    if (i == alternatives.size() || (type.oneOf.fallback && i + 1 == alternatives.size())) {
      if (!type.oneOf.fallback) {
        return Error("__typename " + typeName + " names none of " + describeType(type));
      }
      i = alternatives.size() - 1;
    }
    places[s] = Place{v.hold(i), 0, &type};
  }
  return {};
}

Error decoder::readTypeName(std::size_t brace, const TypeInfo& oneOf, bool& found) {
  // Mostly the first member, as the document asks for it first, and compact: a name there
  // is taken as it stands, and the reader that follows checks what comes after it.
  constexpr std::string_view kFirst = R"({"__typename":")";
  if (const std::string_view rest = input.substr(brace); rest.starts_with(kFirst)) {
    const auto nameChar = [](char c) {
      return c == '_' || isAsciiUpper(c) || isAsciiLower(c) || (c >= '0' && c <= '9');
    };
    std::size_t end = kFirst.size();
    while (end < rest.size() && nameChar(rest[end])) ++end;
    if (end < rest.size() && rest[end] == '"' && end > kFirst.size()) {
      typeName.assign(rest.substr(kFirst.size(), end - kFirst.size()));
      found = true;
      return {};
    }
  }
  json::TokenReader ahead(input, brace);
  Token tok;
  if (!ahead.next(tok)) return ahead.error();  // the "{" itself
  for (;;) {
    if (!ahead.next(tok)) return ahead.error();
    if (tok.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));
    if (tok.kind != TokenKind::String) {  // the "}"
      found = false;
      return {};
    }
    if (tok.text == "__typename") break;
    if (auto [skipped, err] = ahead.skipValue(); err) return err;
  }
  if (!ahead.next(tok)) return ahead.error();
  if (tok.kind != TokenKind::String) {
    return Error("__typename " + tokenText(tok) + " is not a type name, in an object for " +
                 describeType(oneOf));
  }
  typeName.assign(tok.text);
  found = true;
  return {};
}

bool decoder::passesOver(const Place& place, std::string_view key) {
  if (place.oneOf == nullptr) return false;
  if (key == "__typename") return true;
  const auto& alternatives = place.oneOf->oneOf.alternatives;
  // The classic algorithm: libc++ 14 has no std::ranges::any_of.
  return std::any_of(alternatives.begin(), alternatives.end(), [&](const TypeGetter alternative) {
    const TypeInfo& record = alternative();
    const KeyIndex* keys = record.keys.get();
    return (keys != nullptr ? keys->find(key) : scanFields(record.fields, key)) != KeyIndex::npos;
  });
}

// Inlined: the decoding loop runs it for every key.
[[gnu::always_inline]] inline ValueRef decoder::fieldFor(Place& place, const ValueRef& record,
                                                         std::string_view key) {
  const TypeInfo& type = record.type();
  const std::span<const FieldInfo> fields = type.fields;
  const KeyIndex* keys = type.keys.get();
  std::size_t i = place.next;
  if (keys == nullptr) {
    i = scanFields(fields, key);
  } else if (i >= fields.size() || !keys->answeredBy(i, key)) {
    i = keys->find(key);
  }
  if (i == KeyIndex::npos) return {};
  return fieldAt(place, record, i);
}

inline ValueRef decoder::fieldAt(Place& place, const ValueRef& record, std::size_t i) {
  place.next = static_cast<std::uint32_t>(i + 1);
  const FieldInfo& f = record.type().fields[i];
  return {f.type(), f.address(record.address())};
}

void decoder::closeLists(std::size_t from) {
  for (std::size_t s = from, end = places.size(); s < end; ++s) {
    if (!places[s].open) continue;
    lookThrough(places[s].ref).truncate(places[s].next);
    places[s].open = false;
  }
}

Error decoder::decode() {
  Token tok;
  bool first = true;
  while (!places.empty()) {
    if (!tokenizer.next(tok)) return tokenizer.error();
    if (tok.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));
    if (first) {
      valueBegin = tok.begin;
      first = false;
    }

    const char state = parseState.empty() ? '\0' : parseState.back();
    const bool closes = tok.kind == TokenKind::Delim && (tok.delim == '}' || tok.delim == ']');
    if (state == '{' && !closes && places.size() - top == 1 && tok.kind == TokenKind::String) {
      // One stack, as for most responses: the members of the object whose values are
      // scalars are stored at once, one after another, without a level of their own. The
      // loop ends at the object's "}" or at a member whose value is a container.
      Place& record = places[top];
      const ValueRef v = lookThrough(record.ref);
      if (v.isEmpty() || v.type().kind != Kind::Record) return noField(tok.text, 1);
      const KeyIndex* keys = v.type().keys.get();
      const std::size_t count = v.type().fields.size();
      ValueRef field = fieldFor(record, v, tok.text);
      for (;;) {
        if (field.isEmpty()) {
          if (!passesOver(record, tok.text)) return noField(tok.text, 1);
          if (auto [skipped, err] = tokenizer.skipValue(); err) return err;
        } else {
          if (!tokenizer.next(tok)) return tokenizer.error();
          if (tok.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));
          if (tok.kind == TokenKind::Delim) break;
          if (!storeDirect(tok, field)) {
            if (Error e = unmarshalValue(tok, field)) return e;
          }
          // The key of the field expected next is compared where it stands.
          if (const std::size_t i = record.next; keys != nullptr && i < count) {
            const std::size_t size = keys->expectedSize(i);
            if (size != KeyIndex::npos &&
                tokenizer.nextKeyIf(
                    size, [&](std::string_view key) { return keys->answeredBy(i, key); }, tok)) {
              field = fieldAt(record, v, i);
              continue;
            }
          }
        }
        if (!tokenizer.next(tok)) return tokenizer.error();
        if (tok.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));
        // After a member the reader yields a key or the "}".
        if (tok.kind != TokenKind::String) break;
        field = fieldFor(record, v, tok.text);
      }
      if (tok.delim != '}') {
        pushAllVs();
        places.push(Place{field});
      }
    } else if (state == '{' && !closes) {
      bool skipped = false;
      if (Error err = keyPlaces(tok, skipped)) return err;
      if (skipped) continue;
      if (!tokenizer.next(tok)) return tokenizer.error();
      if (tok.kind == TokenKind::End) return Error(std::string(json::kUnexpectedEnd));
    } else if (state == '[' && !closes) {
      if (Error err = elementPlaces(tok.begin)) return err;
    }
    if (tok.kind == TokenKind::Delim) {
      if (Error err = delimiter(tok)) return err;
    } else if (Error err = storeScalar(tok)) {
      return err;
    }
  }
  valueEnd = tok.end;
  return {};
}

template <class Step>
bool decoder::stepAll(Step step) {
  bool some = false;
  const std::size_t below = top;
  const std::size_t stacks = places.size() - top;
  pushAllVs();
  for (std::size_t s = below; s < below + stacks; ++s) {
    const ValueRef place = step(places[s]);
    some = some || !place.isEmpty();
    places.push(Place{place});
  }
  return some;
}

Error decoder::keyPlaces(const Token& tok, bool& skipped) {
  if (tok.kind != TokenKind::String) return Error("unexpected non-key in JSON input");
  const std::size_t stacks = places.size() - top;
  const bool some = stepAll([&](Place& p) {
    const ValueRef v = lookThrough(p.ref);
    if (v.isEmpty() || v.type().kind != Kind::Record) return ValueRef();
    return fieldFor(p, v, tok.text);
  });
  if (some) return {};
  popAllVs();
  bool asked = false;
  for (std::size_t s = top, end = places.size(); s < end && !asked; ++s) {
    asked = passesOver(places[s], tok.text);
  }
  if (!asked) return noField(tok.text, stacks);
  skipped = true;
  return tokenizer.skipValue().error;
}

Error decoder::noField(std::string_view key, std::size_t stacks) {
  return Error("struct field for " + std::string(key) + " doesn't exist in any of " +
               std::to_string(stacks) + " places to unmarshal");
}

Error decoder::elementPlaces(std::size_t begin) {
  const std::size_t stacks = places.size() - top;
  const bool some = stepAll([&](Place& p) {
    const ValueRef v = lookThrough(p.ref);
    if (v.isEmpty() || v.type().kind != Kind::List) return ValueRef();
    const std::size_t i = p.next++;
    if (ValueRef e = v.renew(i); !e.isEmpty()) return e;
    // A large list about to grow: room for the elements still to come, counted once, so
    // that its old room and a doubled one never stand side by side.
    v.reserve(p.counted ? 2 * i : i + json::TokenReader::valuesLeft(input, begin));
    p.counted = true;
    return v.renew(i);
  });
  if (!some) {
    return Error("slice doesn't exist in any of " + std::to_string(stacks) +
                 " places to unmarshal");
  }
  return {};
}

Error decoder::storeScalar(const Token& tok) {
  for (std::size_t s = top, end = places.size(); s < end; ++s) {
    const ValueRef& place = places[s].ref;
    if (place.isEmpty() || storeDirect(tok, place)) continue;
    if (Error e = unmarshalValue(tok, place)) return e;
  }
  popAllVs();
  return {};
}

Error decoder::delimiter(const Token& tok) {
  switch (tok.delim) {
    case '{':
      return objectStart(tok.begin);
    case '[':
      parseState.push_back('[');
      for (std::size_t s = top, end = places.size(); s < end; ++s) {
        const ValueRef v = lookThrough(places[s].ref);
        if (!v.isEmpty() && v.type().kind == Kind::List) {
          places[s].next = 0;
          places[s].open = true;
        }
      }
      return {};
    default:  // '}' or ']': the reader has checked that it closes what is open
      if (tok.delim == ']') closeLists(top);
      popAllVs();
      parseState.pop_back();
      return {};
  }
}

Error decoder::unmarshalValue(const Token& tok, const ValueRef& v) {
  // Plain text places take a string token as it stands; writing it back as JSON and
  // decoding that text again would give the same value.
  if (tok.kind == TokenKind::String) {
    ValueRef target = v;
    if (target.type().kind == Kind::Optional && !target.type().decodesItself) {
      if (target.isAbsent()) target.makePresent();
      target = target.element();
    }
    const TypeInfo& t = target.type();
    std::string* text = nullptr;
    if (&t == scalars.string) {
      text = &static_cast<String*>(target.address())->value;
    } else if (&t == &typeOf<std::string>()) {
      text = static_cast<std::string*>(target.address());
    }
    if (text != nullptr) {
      storeText(*text, tok.text);
      return {};
    }
    scratch.clear();
    json::writeString(scratch, tok.text);
    return target.decodeJson(scratch);
  }
  switch (tok.kind) {
    case TokenKind::Number:
      return v.decodeJson(tok.text);
    case TokenKind::Bool:
      return v.decodeJson(tok.boolean ? "true" : "false");
    default:
      return v.decodeJson("null");
  }
}

}  // namespace nimbrel::graphql::jsonutil
