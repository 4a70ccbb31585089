#include "nimbrel/graphql/query.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <unordered_set>

namespace nimbrel::graphql {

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
    case Kind::OneOf:
      if (!t.variableType.empty()) {
        w += t.variableType;
      } else {
        w += t.name == "string" ? std::string_view("ID") : t.name;
      }
      break;
  }
  if (required) w += '!';
}

namespace {

void appendArguments(std::string& w, const Variables& variables) {
  // std::map orders its keys by char_traits<char>, which compares bytes as unsigned.
  for (const auto& [name, value] : variables) {
    w += '$';
    w += name;
    w += ':';
    if (!value.isAbsent()) writeArgumentType(w, value.type(), true);
  }
}

}  // namespace

std::string queryArguments(const Variables& variables) {
  std::string w;
  appendArguments(w, variables);
  return w;
}

namespace {

// The record types whose selection sets are being written. The first few, all a usual
// document has, are compared one by one; deeper ones go into a set, so that a chain of
// many nested types costs the same per level at any depth.
class OpenRecords {
 public:
  [[nodiscard]] bool contains(const TypeInfo& t) const {
    const std::size_t shallow = std::min(depth_, kInline);
    for (std::size_t i = 0; i < shallow; ++i) {
      if (inline_[i] == &t) return true;
    }
    return deep_ != nullptr && deep_->contains(&t);
  }
  void push(const TypeInfo& t) {
    if (depth_ < kInline) {
      inline_[depth_] = &t;
    } else {
      if (deep_ == nullptr) deep_ = std::make_unique<std::unordered_set<const TypeInfo*>>();
      deep_->insert(&t);
    }
    ++depth_;
  }
  void pop(const TypeInfo& t) {
    --depth_;
    if (depth_ >= kInline) deep_->erase(&t);
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<const TypeInfo*, kInline> inline_;  // the first depth_ are set
  std::size_t depth_ = 0;
  std::unique_ptr<std::unordered_set<const TypeInfo*>> deep_;
};

void writeSelection(std::string& w, const TypeInfo& t, bool inlineFields, OpenRecords& open);

// Whether one of the fields of `record` is written as __typename.
bool selectsTypename(const TypeInfo& record) {
  return std::any_of(record.fields.begin(), record.fields.end(),
                     [](const FieldInfo& f) { return f.selection == "__typename"; });
}

// "{__typename", a fallback's fields, then "... on Name{...}" for each other alternative.
void writeAlternatives(std::string& w, const TypeInfo& t, OpenRecords& open) {
  const std::span<const TypeGetter> alternatives = t.oneOf.alternatives;
  const std::size_t named = alternatives.size() - (t.oneOf.fallback ? 1 : 0);
  w += '{';
  if (named == alternatives.size()) {
    w += "__typename";
  } else {
    const TypeInfo& fallback = alternatives.back()();
    if (!selectsTypename(fallback)) w += fallback.fields.empty() ? "__typename" : "__typename,";
    writeSelection(w, fallback, true, open);
  }
  for (std::size_t i = 0; i < named; ++i) {
    const TypeInfo& record = alternatives[i]();
    w += ",... on ";
    w += record.name;
    writeSelection(w, record, false, open);
  }
  w += '}';
}

void writeSelection(std::string& w, const TypeInfo& t, bool inlineFields, OpenRecords& open) {
  switch (t.kind) {
    case Kind::Optional:
    case Kind::List:
      writeSelection(w, t.element(), false, open);
      return;
    case Kind::Array:
    case Kind::Scalar:
      return;
    case Kind::OneOf:
      writeAlternatives(w, t, open);
      return;
    case Kind::Record:
      break;
  }
  if (t.decodesItself) return;
  // A record that holds its own type would have a selection set without end, and writing
  // it would exhaust the stack: the field that leads back is written bare, which the
  // server refuses as it refuses any document it cannot run.
  if (open.contains(t)) return;
  open.push(t);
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
      writeSelection(w, *type, true, open);
      continue;
    }
    w += f.selection;
    writeSelection(w, f.type(), false, open);
  }
  if (!inlineFields) w += '}';
  open.pop(t);
}

}  // namespace

void writeQuery(std::string& w, const TypeInfo& t, bool inlineFields) {
  OpenRecords open;
  writeSelection(w, t, inlineFields, open);
}

namespace {

// Room for a whole document of usual size (a login mutation with its variables is about
// 420 bytes): it is written into one string, without growing it.
constexpr std::size_t kDocumentReserve = 512;

enum class DocumentKind { Query, Mutation, Subscription };

// The keyword and the name, "(" definitions ")" when there are variables, then the
// selection set. Without variables or a name a query takes the shorthand form, with no
// keyword at all.
void append(std::string& doc, DocumentKind op, const TypedValue& v, const Variables& variables,
            std::string_view operationName) {
  const std::string_view name = operationNameOf(v, operationName);
  if (op == DocumentKind::Mutation) {
    doc += "mutation";
  } else if (op == DocumentKind::Subscription) {
    doc += "subscription";
  } else if (!variables.empty() || !name.empty()) {
    doc += "query";
  }
  if (!name.empty()) {
    doc += ' ';
    doc += name;
  }
  if (!variables.empty()) {
    doc += '(';
    appendArguments(doc, variables);
    doc += ')';
  }
  if (!v.isAbsent()) writeQuery(doc, v.type(), false);
}

std::string construct(DocumentKind op, const TypedValue& v, const Variables& variables) {
  std::string doc;
  doc.reserve(kDocumentReserve);
  append(doc, op, v, variables, {});
  return doc;
}

}  // namespace

std::string_view operationNameOf(const TypedValue& v, std::string_view operationName) {
  if (!operationName.empty() || v.isAbsent()) return operationName;
  const TypeInfo& t = v.type().kind == Kind::Optional ? v.type().element() : v.type();
  return t.operationName;
}

void appendQuery(std::string& out, const TypedValue& v, const Variables& variables,
                 std::string_view operationName) {
  append(out, DocumentKind::Query, v, variables, operationName);
}

void appendSubscription(std::string& out, const TypedValue& v, const Variables& variables,
                        std::string_view operationName) {
  append(out, DocumentKind::Subscription, v, variables, operationName);
}

void appendMutation(std::string& out, const TypedValue& v, const Variables& variables,
                    std::string_view operationName) {
  append(out, DocumentKind::Mutation, v, variables, operationName);
}

std::string query(const TypedValue& v) {
  std::string doc;
  doc.reserve(kDocumentReserve);
  if (!v.isAbsent()) writeQuery(doc, v.type(), false);
  return doc;
}

std::string constructQuery(const TypedValue& v, const Variables& variables) {
  return construct(DocumentKind::Query, v, variables);
}

std::string constructMutation(const TypedValue& v, const Variables& variables) {
  return construct(DocumentKind::Mutation, v, variables);
}

std::string constructSubscription(const TypedValue& v, const Variables& variables) {
  return construct(DocumentKind::Subscription, v, variables);
}

}  // namespace nimbrel::graphql
