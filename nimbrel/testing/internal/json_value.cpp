/*
 * Turns JSON text into trees of one canonical shape, then compares, prints and searches them.
 * ParseJson sorts an object's members and merges repeated names when the object closes. Compact
 * and Differences rely on that order, the first to give equal trees the same text, the second to
 * walk two objects in one pass. ReadGraphQLRequest also goes through ParseJson and picks a call's
 * parts out of the tree with Member and StringOf.
 */
#include "nimbrel/testing/internal/json_value.h"

#include <algorithm>
#include <cstddef>

#include "nimbrel/json/reader.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::testing::internal {

namespace {

// Deeper values are refused: comparing and printing them recurses.
constexpr std::size_t kMaxDepth = 128;
// A value shown in a difference is cut to about this many bytes.
constexpr std::size_t kShown = 40;

// The sort must be stable: members of one name stay in the order of the text, so the last one met
// below is the last one given. {"a":1,"b":3,"a":2} ends as a=2, b=3.
void sortMembers(JsonValue& object) {
  auto& members = object.members;
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // A name given twice keeps its last value, as readers commonly do.
  std::vector<std::pair<std::string, JsonValue>> unique;
  for (auto& member : members) {
    if (!unique.empty() && unique.back().first == member.first) {
      unique.back() = std::move(member);
    } else {
      unique.push_back(std::move(member));
    }
  }
  members = std::move(unique);
}

std::string shown(const JsonValue& value) {
  std::string text = Compact(value);
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

void compactInto(std::string& out, const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Scalar:
      out += value.scalar;
      return;
    case JsonValue::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        compactInto(out, value.items[i]);
      }
      out += ']';
      return;
    case JsonValue::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        // Scalars are stored as finished JSON text and go out untouched, but names are stored raw
        // and get their quotes and escapes here.
        json::writeString(out, value.members[i].first, false);
        out += ':';
        compactInto(out, value.members[i].second);
      }
      out += '}';
      return;
  }
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first root field's name: what follows the document's first brace.
std::string rootField(std::string_view document) {
  std::size_t begin = document.find('{');
  if (begin == std::string_view::npos) return {};
  ++begin;
  while (begin < document.size() && (document[begin] == ' ' || document[begin] == '\n')) ++begin;
  std::size_t end = begin;
  while (end < document.size() && isNameByte(document[end])) ++end;
  return std::string(document.substr(begin, end - begin));
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  json::TokenReader reader(text);
  JsonValue root;
  // These pointers lead into vectors that still grow, yet stay valid: a container gains a child
  // only while it is innermost, when no pointer to an earlier child is left on the stack.
  std::vector<JsonValue*> open;  // the containers being filled, innermost last
  std::string key;
  bool done = false;
  for (;;) {
    auto [tok, err] = reader.next();
    if (err) return {{}, err};
    if (tok.kind == json::TokenKind::End) break;
    if (done) return {{}, Error("more than one JSON value")};
    JsonValue* parent = open.empty() ? nullptr : open.back();
    // A string is a key only while no key is pending: in {"a":"b"} the first string is taken here,
    // while the second finds `key` set and becomes the value.
    if (parent != nullptr && parent->kind == JsonValue::Kind::Object && key.empty() &&
        tok.kind == json::TokenKind::String) {
      // An object's key: the value follows.
      key = std::string(tok.text);
      key.insert(key.begin(), '\x01');  // marks a key taken, even an empty one
      continue;
    }
    if (tok.kind == json::TokenKind::Delim && (tok.delim == '}' || tok.delim == ']')) {
      // Sorting moves the members, so it waits until the object is complete and no entry of `open`
      // points into it.
      if (tok.delim == '}') sortMembers(*open.back());
      open.pop_back();
      done = open.empty();
      continue;
    }
    JsonValue* slot = nullptr;
    if (parent == nullptr) {
      slot = &root;
    } else if (parent->kind == JsonValue::Kind::Array) {
      slot = &parent->items.emplace_back();
    } else {
      slot = &parent->members.emplace_back(key.substr(1), JsonValue{}).second;
      key.clear();
    }
    switch (tok.kind) {
      case json::TokenKind::Delim:
        // Checked before the push, so 128 containers may be open at once and the 129th is refused.
        if (open.size() == kMaxDepth) {
          return {{}, Error("JSON nested deeper than " + std::to_string(kMaxDepth))};
        }
        slot->kind = tok.delim == '{' ? JsonValue::Kind::Object : JsonValue::Kind::Array;
        open.push_back(slot);
        break;
      case json::TokenKind::String:
        json::writeString(slot->scalar, tok.text, false);
        break;
      case json::TokenKind::Number:
        // A number keeps its literal, so 1 and 1.0 count as different values.
        slot->scalar = std::string(tok.text);
        break;
      case json::TokenKind::Bool:
        slot->scalar = tok.boolean ? "true" : "false";
        break;
      default:
        slot->scalar = "null";
        break;
    }
    // A scalar root completes the value at once, while an opened container leaves `done` false
    // until its closing token.
    done = open.empty();
  }
  // Without this check, an end before the first value would pass as an empty scalar.
  if (!done) return {{}, Error(std::string(json::kUnexpectedEnd))};
  return {std::move(root), {}};
}

std::string Compact(const JsonValue& value) {
  std::string out;
  compactInto(out, value);
  return out;
}

// Appends nothing for equal trees. With path "variables", got {"a":1,"b":2} and want {"b":3,"c":4}
// give three texts: variables.a is 1, not expected; variables.b is 2, expected 3; variables.c is
// absent, expected 4.
void Differences(const JsonValue& got, const JsonValue& want, const std::string& path,
                 std::vector<std::string>& out) {
  // Values of different kinds are reported once as a whole; there is nothing to pair up inside
  // them.
  if (got.kind != want.kind || got.kind == JsonValue::Kind::Scalar) {
    if (got.kind != want.kind || got.scalar != want.scalar) {
      out.push_back(path + " is " + shown(got) + ", expected " + shown(want));
    }
    return;
  }
  if (got.kind == JsonValue::Kind::Array) {
    // Items are paired by position, so one extra item at the front makes the later ones differ
    // too.
    const std::size_t common = std::min(got.items.size(), want.items.size());
    for (std::size_t i = 0; i < common; ++i) {
      Differences(got.items[i], want.items[i], path + "[" + std::to_string(i) + "]", out);
    }
    for (std::size_t i = common; i < want.items.size(); ++i) {
      out.push_back(path + "[" + std::to_string(i) + "] is absent, expected " +
                    shown(want.items[i]));
    }
    for (std::size_t i = common; i < got.items.size(); ++i) {
      out.push_back(path + "[" + std::to_string(i) + "] is " + shown(got.items[i]) +
                    ", not expected");
    }
    return;
  }
  // Both objects, members sorted: walk them side by side.
  std::size_t g = 0;
  std::size_t w = 0;
  while (g < got.members.size() || w < want.members.size()) {
    // The loop's condition leaves at most one side used up, and the size checks come before the
    // names are read, so neither index runs past its end. When both flags are false, the names are
    // equal.
    const bool takeGot = w == want.members.size() ||
                         (g < got.members.size() && got.members[g].first < want.members[w].first);
    const bool takeWant = g == got.members.size() ||
                          (w < want.members.size() && want.members[w].first < got.members[g].first);
    if (takeGot) {
      out.push_back(path + "." + got.members[g].first + " is " + shown(got.members[g].second) +
                    ", not expected");
      ++g;
    } else if (takeWant) {
      out.push_back(path + "." + want.members[w].first + " is absent, expected " +
                    shown(want.members[w].second));
      ++w;
    } else {
      Differences(got.members[g].second, want.members[w].second, path + "." + got.members[g].first,
                  out);
      ++g;
      ++w;
    }
  }
}

const JsonValue* Member(const JsonValue& object, std::string_view name) {
  for (const auto& [key, value] : object.members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string StringOf(const JsonValue* value) {
  // The leading quote tells the string "true" from the literal true. Reading the scalar once more
  // undoes the writer's escapes.
  if (value == nullptr || value->kind != JsonValue::Kind::Scalar || value->scalar.empty() ||
      value->scalar[0] != '"') {
    return {};
  }
  json::TokenReader reader(value->scalar);
  auto [tok, err] = reader.next();
  return err ? std::string() : std::string(tok.text);
}

GraphQLRequest ReadGraphQLRequest(std::string_view body) {
  GraphQLRequest request;
  // Set before anything can fail: a body that does not parse, or whose variables are missing or
  // null, still yields an object, which Compact prints as "{}".
  request.variables.kind = JsonValue::Kind::Object;
  auto [value, err] = ParseJson(body);
  if (err || value.kind != JsonValue::Kind::Object) return request;
  request.document = StringOf(Member(value, "query"));
  request.operation = StringOf(Member(value, "operationName"));
  if (request.operation.empty()) request.operation = rootField(request.document);
  if (const JsonValue* variables = Member(value, "variables");
      variables != nullptr && variables->kind == JsonValue::Kind::Object) {
    request.variables = *variables;
  }
  return request;
}

std::string SqueezeDocument(std::string_view document) {
  std::string out;
  bool blank = false;
  for (const char c : document) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      blank = true;
      continue;
    }
    // A blank survives only where dropping it would join two names: "query Q {\n  a, b\n}" becomes
    // "query Q{a b}". Blanks at either end vanish.
    if (blank && !out.empty() && isNameByte(out.back()) && isNameByte(c)) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace nimbrel::testing::internal
