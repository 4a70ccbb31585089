/*
 * Checks C++ record types, and the operations written from them, against a GraphQL schema without
 * sending anything. Check walks the result record beside the schema's root type: TagParser turns a
 * member's tag into a Selection, and Checker compares its name, arguments, directives and C++ type
 * with the schema's field, then descends into nested records. Variables are defined before that
 * walk, because tags refer to them, and tested for use after it. CheckInput runs the input half
 * alone, on one record against one input object. Both return their findings with the errors first.
 */
#include "nimbrel/schema/check.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/base/ascii.h"
#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/enum.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/schema/internal/lexer.h"

namespace nimbrel::graphql {

namespace {

using internal::Tok;

// A value written in a tag, as far as checking it needs.
struct Value {
  enum class Kind { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };
  Kind kind = Kind::Null;
  std::string text;          // Variable: its name; Int, Float, Enum: as written; String: its value
  // A vector of the type being defined is allowed here since C++17, and it lets a value nest
  // without pointers. For an object, items and names grow together, so index i means the same
  // field in both.
  std::vector<Value> items;  // List: the items; Object: the fields' values
  std::vector<std::string> names;  // Object: the fields' names, one for each item
};

struct Directive {
  std::string name;
  std::vector<std::pair<std::string, Value>> args;
};

// What one field's text in a selection set says: a field, or an inline fragment.
struct Selection {
  bool fragment = false;
  std::string typeCondition;  // fragment: empty without "on"
  std::string alias;
  std::string name;
  std::vector<std::pair<std::string, Value>> args;
  std::vector<Directive> directives;
  // The key under which the answer carries the field: "big: photo" answers as big, "photo" as
  // photo. Paths and the merge check go by this key.
  [[nodiscard]] std::string responseKey() const { return alias.empty() ? name : alias; }
};

// Bounds the recursion of TagParser::value. The outermost value has depth 0 and depth 64 still
// passes, so a number may stand inside 64 nested lists but not inside 65.
constexpr int kMaxValueDepth = 64;

// A recursive-descent parser with one token of lookahead: tok_ is the token not yet consumed, and
// a parsing method returns with tok_ on the token after its own text. False means stop; the reason
// is in error_ when the grammar failed and in the lexer when the characters did.
class TagParser {
 public:
  explicit TagParser(std::string_view text) : lexer_(text) {}

  // The selection, or the text of what makes it none.
  std::optional<Selection> parse(std::string& error) {
    Selection s;
    // The first advance() loads tok_, which the parsing methods expect to be filled. An empty
    // error_ after a failure means that the lexer stopped, since fail() is the one place that
    // writes error_ and its text is not empty.
    if (!advance() || !selection(s)) {
      error = error_.empty() ? lexer_.error().message() : error_;
      return std::nullopt;
    }
    return s;
  }

 private:
  bool advance() { return lexer_.next(tok_); }
  [[nodiscard]] bool isPunct(char c) const { return tok_.kind == Tok::Punct && tok_.punct == c; }
  bool fail(std::string_view what) {
    error_ = "expected " + std::string(what) + ", found " + internal::describe(tok_);
    return false;
  }
  bool name(std::string& out) {
    if (tok_.kind != Tok::Name) return fail("a name");
    // Copied before advance(), which overwrites tok_.
    out = tok_.text;
    return advance();
  }
  bool punct(char c) {
    if (!isPunct(c)) return fail(std::string("\"") + c + "\"");
    return advance();
  }

  bool selection(Selection& s) {
    if (tok_.kind == Tok::Spread) {
      s.fragment = true;
      if (!advance()) return false;
      // "... on User" sets the condition and a bare "..." leaves it empty. A name other than on
      // would be the spread of a named fragment, which is turned down.
      if (tok_.kind == Tok::Name && tok_.text == "on") {
        if (!advance() || !name(s.typeCondition)) return false;
      } else if (tok_.kind == Tok::Name) {
        return fail("\"on\" (a named fragment is not written by records)");
      }
    } else {
      if (!name(s.name)) return false;
      // Whether the first name was an alias shows only at the colon. For "big: photo", big is read
      // into s.name, moved to s.alias, and photo then takes its place.
      if (isPunct(':')) {
        s.alias = std::move(s.name);
        if (!advance() || !name(s.name)) return false;
      }
      if (!arguments(s.args)) return false;
    }
    while (isPunct('@')) {
      Directive d;
      if (!advance() || !name(d.name) || !arguments(d.args)) return false;
      s.directives.push_back(std::move(d));
    }
    // A tag holds one field and no selection set of its own: "user { id }" stops at the brace,
    // because the nested record supplies the inner fields.
    if (tok_.kind != Tok::End) return fail("the end of the field's text");
    return true;
  }

  bool arguments(std::vector<std::pair<std::string, Value>>& args) {
    if (!isPunct('(')) return true;
    if (!advance()) return false;
    // GraphQL has no empty argument list; a field without arguments is written without
    // parentheses.
    if (isPunct(')')) return fail("an argument");
    // No comma is looked for, since GraphQL treats commas as blanks. Text that ends early leaves
    // the loop through name(), which fails on the end token.
    while (!isPunct(')')) {
      std::pair<std::string, Value> a;
      if (!name(a.first) || !punct(':') || !value(a.second, 0)) return false;
      args.push_back(std::move(a));
    }
    return advance();
  }

  bool value(Value& v, int depth) {
    if (depth > kMaxValueDepth) return fail("a value less deep");
    switch (tok_.kind) {
      case Tok::Punct:
        if (tok_.punct == '$') {
          v.kind = Value::Kind::Variable;
          // The dollar sign and the name are separate tokens, and v.text gets the name without the
          // sign. That is the form in which variables_ is keyed.
          return advance() && name(v.text);
        }
        if (tok_.punct == '[') {
          v.kind = Value::Kind::List;
          if (!advance()) return false;
          while (!isPunct(']')) {
            // Without this test an unclosed list would fail one call deeper, with "expected a
            // value" instead of the missing bracket.
            if (tok_.kind == Tok::End) return fail("\"]\"");
            v.items.emplace_back();
            // The reference to the last item stays valid during the call, because the recursion
            // grows that item's own vectors and not v.items.
            if (!value(v.items.back(), depth + 1)) return false;
          }
          return advance();
        }
        if (tok_.punct == '{') {
          v.kind = Value::Kind::Object;
          if (!advance()) return false;
          while (!isPunct('}')) {
            v.names.emplace_back();
            v.items.emplace_back();
            if (!name(v.names.back()) || !punct(':') || !value(v.items.back(), depth + 1)) {
              return false;
            }
          }
          return advance();
        }
        return fail("a value");
      case Tok::Int:
      case Tok::Float:
        v.kind = tok_.kind == Tok::Int ? Value::Kind::Int : Value::Kind::Float;
        v.text = tok_.text;
        return advance();
      case Tok::String:
      case Tok::BlockString:
        v.kind = Value::Kind::String;
        v.text = internal::stringValue(tok_);
        return advance();
      case Tok::Name:
        v.text = tok_.text;
        // true, false and null reach the parser as ordinary names. Other bare names count as enum
        // values, whose existence is tested later in Checker::literal.
        v.kind = v.text == "true" || v.text == "false" ? Value::Kind::Boolean
                 : v.text == "null"                    ? Value::Kind::Null
                                                       : Value::Kind::Enum;
        return advance();
      default:
        return fail("a value");
    }
  }

  internal::Lexer lexer_;
  internal::Token tok_;
  std::string error_;
};

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A value's text in one form whatever its blanks, for comparing arguments.
std::string valueText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Variable:
      return "$" + v.text;
    case Value::Kind::String:
      return quoted(v.text);
    case Value::Kind::Null:
      return "null";
    case Value::Kind::List: {
      std::string out = "[";
      for (const Value& item : v.items) out += valueText(item) + ",";
      return out + "]";
    }
    case Value::Kind::Object: {
      // The order of an object's fields carries no meaning, so they are sorted: {b: 1, a: 2} and
      // {a: 2, b: 1} both give {a:2,b:1,}. A list keeps its order, which does matter.
      std::vector<std::string> fields;
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        fields.push_back(v.names[i] + ":" + valueText(v.items[i]));
      }
      std::sort(fields.begin(), fields.end());
      std::string out = "{";
      for (const std::string& f : fields) out += f + ",";
      return out + "}";
    }
    default:
      // Numbers, booleans and enum values compare as they were written.
      return v.text;
  }
}

// The number of single-byte edits from a to b, for suggestions of near names.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // Levenshtein distance in a single row: after round i, row[j] is the distance from the first i
  // bytes of a to the first j bytes of b. The start row is the cost of inserting j bytes.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the inner loop has overwritten by the time it
    // is needed; up saves the next one in the same way.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      // Letter case costs nothing, so "userid" and "userId" are at distance 0. Two swapped letters
      // cost 2, as in "emial" for "email".
      const bool same = asciiLower(a[i - 1]) == asciiLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The closest of `names` to `name`, when one is close enough to be a likely slip.
template <class Names>
std::string nearest(std::string_view name, const Names& names) {
  std::string best;
  // One more than the largest distance accepted, since the test below is strict. A name of 5 bytes
  // allows 2 edits, one of 12 bytes allows 4. Of equally close names the first wins, and with none
  // close enough the result is empty.
  std::size_t bestDistance = std::max<std::size_t>(2, name.size() / 3) + 1;
  for (const auto& item : names) {
    const std::size_t d = editDistance(name, item.name);
    if (d < bestDistance) {
      bestDistance = d;
      best = item.name;
    }
  }
  return best;
}

// What a C++ scalar holds, as far as a GraphQL field is concerned.
enum class CppScalar { Text, Integer, Floating, Boolean, Enum, Custom };

CppScalar cppScalarOf(const TypeInfo& t) {
  // Tested first, so a type with an enum table counts as an enum whatever its name. enumValues
  // relies on this when it dereferences t.enumeration.
  if (t.enumeration != nullptr) return CppScalar::Enum;
  // The declared variable type goes before the C++ type's name. What matches none of the built-in
  // names falls through to Custom, which the checks treat leniently.
  const std::string_view declared = t.variableType.empty() ? t.name : t.variableType;
  if (declared == "String" || declared == "ID" || t.name == "string") return CppScalar::Text;
  if (declared == "Int") return CppScalar::Integer;
  if (declared == "Float") return CppScalar::Floating;
  if (declared == "Boolean") return CppScalar::Boolean;
  return CppScalar::Custom;
}

// Where in the walk a finding is made.
struct Place {
  // The member is the C++ route and the path the route in the answer. For the ID member of
  // UserLoginMutation's Login they are UserLoginMutation::Login::ID and login._id. A finding about
  // a variable has $name as its member and an empty path.
  std::string member;
  std::string path;
  const TypeInfo* record = nullptr;  // the record that holds the member
};

// Holds the state of one check: the findings so far, the variables, the records being walked and
// the response keys met. finish() moves the findings out, so one object serves one call of
// operation() or input(). The schema is held by reference and must outlive it.
class Checker {
 public:
  explicit Checker(const Schema& schema) : schema_(schema) {}

  std::vector<Finding> operation(RootOperation kind, const TypeInfo& result,
                                 const Variables& variables) {
    const TypeInfo* root = &result;
    while (root->kind == Kind::Optional) root = &root->element();
    Place place{std::string(root->name), "", root};
    // A schema may lack a root type; its name is then empty, rootType stays null and the operation
    // is refused below.
    const std::string& rootName = kind == RootOperation::Query      ? schema_.queryType()
                                  : kind == RootOperation::Mutation ? schema_.mutationType()
                                                                    : schema_.subscriptionType();
    const char* word = kind == RootOperation::Query      ? "query"
                       : kind == RootOperation::Mutation ? "mutation"
                                                         : "subscription";
    // Must come before the walk: literal() looks variables up here and would otherwise refuse them
    // as undefined. It also uses open_ for input records, which is still empty at this point.
    defineVariables(variables, place);
    const SchemaType* rootType = rootName.empty() ? nullptr : schema_.type(rootName);
    if (rootType == nullptr) {
      refuse(place, 0,
             std::string("the schema has no ") + word + " type: it runs no " + word + "s");
    } else if (root->kind != Kind::Record || root->decodesItself) {
      refuse(place, rootType->line, "the result of an operation is a record with NIMBREL_RECORD");
    } else {
      // The root counts as open too, so a member that holds the root record again is caught and
      // not walked without end.
      open_.push_back(root);
      selectionSet(*root, *rootType, place);
      open_.pop_back();
    }
    // This can run only after the walk, because literal() sets used when it meets the variable in
    // a tag.
    for (const auto& [name, def] : variables_) {
      if (!def.used) {
        Place p{"$" + name, "", root};
        refuse(p, 0,
               "the variable $" + name + " is defined but no tag uses it: remove it or use it");
      }
    }
    return finish();
  }

  std::vector<Finding> input(const TypeInfo& record, std::string_view typeName) {
    const TypeInfo* t = &record;
    while (t->kind == Kind::Optional) t = &t->element();
    Place place{std::string(t->name), "", t};
    // Without a type name given, the record's own name is taken as the input object's name.
    const std::string name(typeName.empty() ? t->name : typeName);
    const SchemaType* st = schema_.type(name);
    if (st == nullptr || st->kind != SchemaTypeKind::InputObject) {
      misfit(Severity::Error, place, st == nullptr ? 0 : st->line,
             "the schema has no input object " + quoted(name) + nearType(name));
    } else {
      // The "!" makes the expected type non-null. The optional wrappers are already stripped, so
      // no warning about an absent value arises for the record itself.
      inputValue(*t, TypeRef{name, "!"}, place);
    }
    return finish();
  }

 private:
  struct VariableDef {
    // Keeps an empty name when the declared text could not be parsed; literal() then skips the
    // type comparison. A parsed type that the schema lacks is kept and still compared by name.
    TypeRef type;
    bool used = false;
  };
  // A field met in a selection set, under its response key.
  struct Seen {
    std::string key;
    std::string parent;
    bool parentIsObject = false;
    std::string name;
    std::string args;  // canonical text
  };

  std::vector<Finding> finish() {
    // Errors come before warnings, and the stable sort keeps the order of the walk within both
    // groups.
    std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
      return a.severity == Severity::Error && b.severity != Severity::Error;
    });
    // findings_ is a member, so without std::move the return would copy it.
    return std::move(findings_);
  }

  // A fault of the document itself, which a server refuses.
  void refuse(const Place& place, std::size_t schemaLine, std::string text) {
    add(Severity::Error, true, place, schemaLine, std::move(text));
  }
  // A document that runs, with a member that does not fit what comes back or a value that
  // does not fit what is sent.
  void misfit(Severity severity, const Place& place, std::size_t schemaLine, std::string text) {
    add(severity, false, place, schemaLine, std::move(text));
  }
  void add(Severity severity, bool refused, const Place& place, std::size_t schemaLine,
           std::string text) {
    Finding f;
    f.severity = severity;
    f.refused = refused;
    f.member = place.member;
    f.path = place.path;
    f.schemaLine = schemaLine;
    f.text = std::move(text);
    // The source position is the record's, not the single member's, and stays unset when the place
    // has no record.
    if (place.record != nullptr) {
      f.file = place.record->file;
      f.line = place.record->line;
    }
    findings_.push_back(std::move(f));
  }

  [[nodiscard]] std::string nearType(std::string_view name) const {
    std::string best;
    // The same limit as in nearest(): a name of 12 bytes accepts up to 4 edits.
    std::size_t bestDistance = std::max<std::size_t>(2, name.size() / 3) + 1;
    for (const SchemaType& t : schema_.types()) {
      const std::size_t d = editDistance(name, t.name);
      if (d < bestDistance) {
        bestDistance = d;
        best = t.name;
      }
    }
    // Returns a finished ending for a message, or nothing, so callers can append it without a
    // test.
    return best.empty() ? "" : "; did you mean " + quoted(best) + "?";
  }

  void defineVariables(const Variables& variables, const Place& root) {
    for (const auto& [name, value] : variables) {
      Place p{"$" + name, "", root.record};
      // No entry is made for such a variable, so a tag that uses it is refused as well, as
      // undefined.
      if (value.isAbsent()) {
        refuse(p, 0, "the variable $" + name + " has no value, so no type");
        continue;
      }
      std::string text;
      // The type is written as text and parsed back, which gives a TypeRef that can be compared
      // with the schema's own types.
      writeArgumentType(text, value.type(), true);
      std::optional<TypeRef> ref = ParseTypeRef(text);
      const SchemaType* st = ref ? schema_.type(ref->name) : nullptr;
      if (!ref || st == nullptr) {
        refuse(p, 0,
               std::string("the variable $")
                       .append(name)
                       .append(" is declared ")
                       .append(text)
                       .append(", a type the schema lacks") +
                   (ref ? nearType(ref->name) : ""));
      } else if (!st->input()) {
        refuse(p, st->line,
               std::string("the variable $")
                   .append(name)
                   .append(" is declared ")
                   .append(text)
                   .append(", which is no input type"));
      } else {
        inputValue(value.type(), *ref, p);
      }
      // Recorded even when the type was refused above, so that tags using the variable do not add
      // a second finding that it is undefined.
      variables_[name] = VariableDef{ref.value_or(TypeRef{}), false};
    }
  }

  // A record's fields against the composite type `parent`; with `inFragment` they join the
  // selection set being checked (an inline fragment's, an untagged embedded record's).
  void selectionSet(const TypeInfo& record, const SchemaType& parent, const Place& place,
                    bool inFragment = false) {
    // A new selection set gets its own list of response keys. Inside a fragment the fields answer
    // into the surrounding object, so they share the list on top, which must already exist.
    if (!inFragment) levels_.emplace_back();
    for (const FieldInfo& f : record.fields) {
      Place p{place.member + "::" + std::string(f.name), place.path, &record};
      if (f.embedded && !f.graphqlTag) {
        const TypeInfo* t = &f.type();
        while (t->kind == Kind::Optional || t->kind == Kind::List) t = &t->element();
        // The embedded record's fields are checked as if written in this record: member and path
        // stay the same, and only the record changes, so that findings point to where the embedded
        // one is declared.
        selectionSet(*t, parent, Place{place.member, place.path, t}, true);
        continue;
      }
      field(f, parent, p);
    }
    if (!inFragment) levels_.pop_back();
  }

  // One response key of a selection set answers for one field: two fields under one key
  // must be the same field with the same arguments, unless they stand on different
  // object types and so never meet.
  void merge(const Selection& s, const SchemaType& parent, const Place& p) {
    // Brings the arguments into one order, since theirs has no meaning: posts(first: 10, after:
    // $c) gives "after:$c,first:10," however it is written.
    std::vector<std::string> given;
    for (const auto& [name, value] : s.args) given.push_back(name + ":" + valueText(value));
    std::sort(given.begin(), given.end());
    std::string args;
    for (const std::string& a : given) args += a + ",";
    const std::string key = s.responseKey();
    for (const Seen& seen : levels_.back()) {
      if (seen.key != key) continue;
      // Fields on the object types User and Bot may share a key, as one object is not both. If
      // either parent is an interface or union, one object may answer for both, and the fields
      // must agree.
      const bool apart = seen.parent != parent.name && seen.parentIsObject &&
                         parent.kind == SchemaTypeKind::Object;
      if (apart) continue;
      if (seen.name != s.name) {
        refuse(p, 0,
               "the response key " + key + " answers for both " + seen.name + " and " + s.name +
                   ": alias one of them");
        return;
      }
      if (seen.args != args) {
        refuse(p, 0,
               "the response key " + key + " answers for " + s.name +
                   " with two sets of arguments: alias one of them");
        return;
      }
    }
    // Added even when an equal entry exists, because the parent may differ. A later field on Bot
    // is apart from an entry on User, yet must still agree with one on an interface.
    levels_.back().push_back(
        {key, parent.name, parent.kind == SchemaTypeKind::Object, s.name, std::move(args)});
  }

  void field(const FieldInfo& f, const SchemaType& parent, Place& p) {
    if (f.selection.empty()) {
      refuse(p, parent.line,
             "the empty graphql tag writes no field name: give the field's name or leave the "
             "tag out");
      return;
    }
    std::string error;
    std::optional<Selection> s = TagParser(f.selection).parse(error);
    if (!s) {
      refuse(p, 0, "the tag " + quoted(f.selection) + " is no field: " + error);
      return;
    }
    if (s->fragment) {
      fragment(f, *s, parent, p);
      return;
    }
    // Extends the caller's place, so that the findings from here on name the field by its route in
    // the answer, such as login.token.
    p.path += (p.path.empty() ? "" : ".") + s->responseKey();
    // Runs before the field is looked up, so clashing keys are reported for unknown fields too.
    merge(*s, parent, p);
    // GraphQL offers __typename on composite types without listing it among their fields, so it is
    // answered here as String! and not looked up.
    if (s->name == "__typename") {
      noArguments(*s, p);
      directives(s->directives, "FIELD", p);
      output(f.type(), TypeRef{"String", "!"}, p, 0);
      return;
    }
    // The introspection fields of the query root answer in types the schema leaves out.
    if ((s->name == "__schema" || s->name == "__type") && parent.name == schema_.queryType()) {
      return;
    }
    const FieldDef* def = parent.field(s->name);
    if (def == nullptr) {
      const std::string near = nearest(s->name, parent.fields);
      refuse(p, parent.line,
             parent.name + " has no field " + quoted(s->name) +
                 (near.empty() ? "" : "; did you mean " + quoted(near) + "?"));
      // Without a definition there is no type to compare with, so arguments, directives and the
      // member are left unchecked.
      return;
    }
    if (def->deprecated) {
      misfit(Severity::Warning, p, def->line,
             parent.name + "." + def->name + " is deprecated: " + def->deprecationReason);
    }
    arguments(s->args, def->args, parent.name + "." + def->name, def->line, p);
    directives(s->directives, "FIELD", p);
    output(f.type(), def->type, p, def->line);
  }

  void noArguments(const Selection& s, const Place& p) {
    if (!s.args.empty()) refuse(p, 0, s.name + " takes no arguments");
  }

  void fragment(const FieldInfo& f, const Selection& s, const SchemaType& parent, Place& p) {
    // A fragment without "on" stands on the type around it.
    const SchemaType* on = &parent;
    if (!s.typeCondition.empty()) {
      on = schema_.type(s.typeCondition);
      if (on == nullptr) {
        refuse(p, 0,
               "the fragment's type " + s.typeCondition + " is not in the schema" +
                   nearType(s.typeCondition));
        return;
      }
      if (!on->composite()) {
        refuse(p, on->line,
               "a fragment stands on an object, interface or union type, not on " + on->name);
        return;
      }
      // A fragment applies only when some object can be of both types. On a field of type User,
      // "... on Bot" is refused if both are object types.
      if (!schema_.overlap(parent.name, on->name)) {
        refuse(p, on->line,
               "no " + parent.name + " can be a " + on->name +
                   ": the fragment on it never applies here");
        return;
      }
    }
    directives(s.directives, "INLINE_FRAGMENT", p);
    const TypeInfo* t = &f.type();
    while (t->kind == Kind::Optional) t = &t->element();
    if (t->kind != Kind::Record || t->decodesItself) {
      refuse(p, on->line,
             "an inline fragment's member is a record of the fragment's fields, not " +
                 describeType(*t));
      return;
    }
    if (containsOpen(*t)) {
      refuse(p, on->line, selfText(*t));
      return;
    }
    open_.push_back(t);
    // The path stays as it is, because a fragment adds no response key, and the fields join the
    // set being checked, where they may clash with their neighbours.
    selectionSet(*t, *on, Place{p.member, p.path, t}, true);
    open_.pop_back();
  }

  [[nodiscard]] bool containsOpen(const TypeInfo& t) const {
    // Compares addresses, so it relies on a record type being described by one TypeInfo object.
    return std::find(open_.begin(), open_.end(), &t) != open_.end();
  }
  static std::string selfText(const TypeInfo& t) {
    return "the record " + std::string(t.name) +
           " holds its own type here, so the document has no selection set for it: give "
           "this member a record of its own for the depth wanted";
  }

  // A member of type `t` filled by a field of type `type`. First the document: the builder
  // writes a selection set exactly where the member's core is a record it can open, and the
  // field's type says whether one belongs there. Then the member's shape, then its core.
  void output(const TypeInfo& t, const TypeRef& type, const Place& p, std::size_t line) {
    const SchemaType* st = schema_.type(type.name);
    if (st == nullptr) return;  // the schema's own reading has refused this already
    const TypeInfo* core = &t;
    bool array = false;
    // Strips the wrappers down to what holds the data: a vector of optional Post records ends at
    // Post. An array on the way is remembered, since it stops the selection set from being
    // written.
    while (core->kind == Kind::Optional || core->kind == Kind::List || core->kind == Kind::Array) {
      array = array || core->kind == Kind::Array;
      core = &core->element();
    }
    const bool record = core->kind == Kind::Record && !core->decodesItself;
    const bool oneOf = core->kind == Kind::OneOf;
    // Must agree with what the query builder does; otherwise this check would accept documents
    // that are sent in another form.
    const bool writes = !array && ((record && !containsOpen(*core)) || oneOf);
    // An object without a selection set can have three causes, each with its own remedy: a
    // fixed-length array, a record inside itself, or a member that is no record.
    if (st->composite() && !writes) {
      if ((record || oneOf) && array) {
        refuse(p, line,
               "a fixed-length array is written without a selection set, which the field of " +
                   st->name + " needs: use std::vector");
      } else if (record) {
        refuse(p, line, selfText(*core));
      } else {
        refuse(p, line,
               "the field is the object type " + st->name +
                   ", which needs a selection set; the member " + describeType(t) +
                   " writes none: make it a record of the fields wanted");
      }
      return;
    }
    if (!st->composite() && writes) {
      refuse(p, line,
             "the field is the " +
                 std::string(st->kind == SchemaTypeKind::Enum ? "enum " : "scalar ") + st->name +
                 ", which has no selection set; the member " + describeType(*core) +
                 " writes one: make it a scalar");
      return;
    }
    // For a composite field the walk goes on even if the wrappers do not match, so the inner
    // fields are still reported. A leaf is compared only when they do.
    const bool fits = shape(t, type, p, line, false);
    if (oneOf) {
      alternatives(*core, *st, p, line);
    } else if (st->composite()) {
      // The record stays open while its fields are walked, which is what lets containsOpen() stop
      // a record that contains itself.
      open_.push_back(core);
      selectionSet(*core, *st, Place{p.member, p.path, core});
      open_.pop_back();
    } else if (fits && core->kind == Kind::Scalar) {
      leafMember(*core, type, *st, p, line);
    }
  }

  // A OneOf's alternatives, as the builder writes them: __typename, then an inline fragment
  // on each record's name, and a fallback's fields on the field's own type. The decoder
  // fills the record that __typename names, which is always an object type's name.
  void alternatives(const TypeInfo& t, const SchemaType& st, const Place& p, std::size_t line) {
    const std::span<const TypeGetter> all = t.oneOf.alternatives;
    // A fallback stands last in the list, so indices below named are records written as fragments.
    // With 3 alternatives and a fallback, 0 and 1 are named and 2 is the fallback.
    const std::size_t named = all.size() - (t.oneOf.fallback ? 1 : 0);
    // One list of keys for the alternatives together, since they are fragments of the same
    // selection set. merge() lets those on different object types use the same key.
    levels_.emplace_back();
    std::vector<std::string_view> covered;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const TypeInfo& record = all[i]();
      const Place ap{p.member + "::" + std::string(record.name), p.path, &record};
      const SchemaType* on = &st;
      if (i < named) {
        on = schema_.type(record.name);
        if (on == nullptr || !on->composite()) {
          refuse(ap, 0,
                 "the alternative " + std::string(record.name) +
                     " is written as a fragment on its record's name, which is no object, "
                     "interface or union type of the schema" +
                     nearType(record.name));
          continue;
        }
        if (!schema_.overlap(st.name, on->name)) {
          refuse(ap, on->line,
                 "no " + st.name + " can be a " + on->name +
                     ": the alternative's fragment never applies here");
          continue;
        }
        if (on->kind != SchemaTypeKind::Object) {
          misfit(Severity::Error, ap, on->line,
                 "the alternative " + on->name +
                     " is no object type, and __typename names object types only: it is "
                     "never filled; give a record for each object type");
        }
        // Only alternatives that passed the tests above count as covered; a refused one leaves its
        // type to be reported as missing below.
        covered.push_back(on->name);
      }
      if (containsOpen(record)) {
        refuse(ap, on->line, selfText(record));
        continue;
      }
      open_.push_back(&record);
      selectionSet(record, *on, ap, true);
      open_.pop_back();
    }
    levels_.pop_back();
    // A fallback takes the objects that no alternative names, and an object type has no other
    // types to cover. What remains to test is that the one possible type is named.
    if (t.oneOf.fallback || st.kind == SchemaTypeKind::Object) {
      if (st.kind == SchemaTypeKind::Object && named > 0 &&
          std::find(covered.begin(), covered.end(), st.name) == covered.end()) {
        misfit(Severity::Error, p, st.line,
               "every object here is a " + st.name +
                   ", which no alternative names: add a record of that name");
      }
      return;
    }
    std::string missing;
    // For a union of User and Bot with a record for User alone, this collects Bot: an answer with
    // a Bot would have nothing to decode into.
    for (const SchemaType& object : schema_.types()) {
      if (object.kind != SchemaTypeKind::Object || !schema_.possible(st.name, object.name) ||
          std::find(covered.begin(), covered.end(), object.name) != covered.end()) {
        continue;
      }
      missing += (missing.empty() ? "" : ", ") + object.name;
    }
    if (!missing.empty()) {
      misfit(Severity::Error, p, line,
             "an object of type " + missing +
                 " fails the decoding, since no alternative names it: add a record for it "
                 "or a Fallback");
    }
  }

  // The member's wrappers against the field's: lists against lists, and a null the member
  // cannot hold (a warning). False when they do not match.
  bool shape(const TypeInfo& t, const TypeRef& type, const Place& p, std::size_t line,
             bool holdsNull) {
    // The optional covers null for the level directly inside it and no deeper; the list step below
    // starts again with false.
    if (t.kind == Kind::Optional) return shape(t.element(), type, p, line, true);
    // Lists and types that decode themselves are exempt from this warning.
    if (!type.nonNull() && !holdsNull && t.kind != Kind::List && !t.decodesItself) {
      misfit(Severity::Warning, p, line,
             "the field " + type.text() + " may be null, which " + describeType(t) +
                 " cannot hold (null leaves it as it was): std::optional holds it");
    }
    const TypeRef inner = type.nullable();
    const bool sequence = t.kind == Kind::List || t.kind == Kind::Array;
    // Peels one list from both sides. For [String]! and a vector of String, the outer level passes
    // and the item warns, since an item may be null; a vector of optional String passes without a
    // finding.
    if (inner.list() && sequence) return shape(t.element(), inner.inner(), p, line, false);
    // Reached when just one side is a list. The caller then skips the comparison of leaf types,
    // which would set an item against a whole list.
    if (inner.list() || sequence) {
      misfit(Severity::Error, p, line,
             "the field is " + std::string(inner.list() ? "a list (" : "a single ") + type.text() +
                 (inner.list() ? ")" : "") + ", the member " + (inner.list() ? "a single " : "") +
                 describeType(t) + (inner.list() ? ": use std::vector" : ""));
      return false;
    }
    return true;
  }

  // A scalar member filled by a leaf field.
  void leafMember(const TypeInfo& m, const TypeRef& type, const SchemaType& st, const Place& p,
                  std::size_t line) {
    const CppScalar kind = cppScalarOf(m);
    if (st.kind == SchemaTypeKind::Enum) {
      if (kind == CppScalar::Enum) {
        // Text members and custom ones take an enum's name as it comes, so only a described C++
        // enum has values to compare.
        enumValues(m, st, p, true);
      } else if (kind != CppScalar::Text && kind != CppScalar::Custom) {
        misfit(Severity::Error, p, line,
               "the field is the enum " + st.name + ", the member " + describeType(m) +
                   ": describe a C++ enum with NIMBREL_ENUM");
      }
      return;
    }
    const std::string& n = st.name;
    bool fits = true;
    if (kind == CppScalar::Enum) {
      fits = false;
    } else if (n == "String" || n == "ID") {
      fits = kind == CppScalar::Text || kind == CppScalar::Custom;
    } else if (n == "Int") {
      // An Int may go into a floating member, but a Float does not fit an integer one.
      fits = kind == CppScalar::Integer || kind == CppScalar::Floating || kind == CppScalar::Custom;
    } else if (n == "Float") {
      fits = kind == CppScalar::Floating || kind == CppScalar::Custom;
    } else if (n == "Boolean") {
      fits = kind == CppScalar::Boolean || kind == CppScalar::Custom;
    } else {
      // A custom scalar: its JSON form is the server's; text is the usual one.
      fits = kind == CppScalar::Text || kind == CppScalar::Custom;
      // Both sides are custom scalars but differ in name. That may still decode, so it is a
      // warning.
      if (kind == CppScalar::Custom && !m.name.empty() && m.name != n) {
        misfit(Severity::Warning, p, line,
               "the field is the scalar " + n + ", the member the scalar " + std::string(m.name));
      }
    }
    if (!fits) {
      misfit(Severity::Error, p, line,
             "the field is " + type.text() + ", the member " + describeType(m) +
                 ", which cannot hold it");
    }
  }

  // The C++ enum `t` against the schema's enum `st`: answers with a value the C++ side lacks
  // fail to decode, values the server lacks are refused when sent.
  void enumValues(const TypeInfo& t, const SchemaType& st, const Place& p, bool output) {
    // The caller must have found CppScalar::Enum first, which guarantees that the table exists.
    const detail::EnumTable& table = *t.enumeration;
    const bool takesUnknown = std::any_of(table.entries.begin(), table.entries.end(),
                                          [](const auto& e) { return e.takesUnknown; });
    // Values that C++ lacks matter only when decoding. With ADMIN and USER in the schema and ADMIN
    // and GUEST in C++, an answer gives an error for USER and a warning for GUEST; sending gives
    // just an error for GUEST.
    if (output) {
      std::string missing;
      for (const EnumValueDef& v : st.values) {
        const bool known = std::any_of(table.entries.begin(), table.entries.end(),
                                       [&](const auto& e) { return e.name == v.name; });
        if (!known) missing += (missing.empty() ? "" : ", ") + v.name;
      }
      if (!missing.empty()) {
        misfit(
            takesUnknown ? Severity::Warning : Severity::Error, p, st.line,
            "the enum " + std::string(t.name) + " lacks " + st.name + "'s values " + missing +
                (takesUnknown ? ", which decode as its UnknownNames value"
                              : ": an answer with one fails; add them or an UnknownNames value"));
      }
    }
    for (const auto& e : table.entries) {
      // This entry stands in for names the table lacks, so its own name is not looked up in the
      // schema.
      if (e.takesUnknown) continue;
      const EnumValueDef* v = st.value(e.name);
      if (v == nullptr) {
        misfit(output ? Severity::Warning : Severity::Error, p, st.line,
               "the enum " + std::string(t.name) + " has the value " + std::string(e.name) +
                   ", which " + st.name + " lacks" +
                   (output ? "" : ": the server refuses it when it is sent"));
      } else if (v->deprecated) {
        misfit(Severity::Warning, p, v->line,
               st.name + "." + v->name + " is deprecated: " + v->deprecationReason);
      }
    }
  }

  // A C++ value of type `t` sent where `type` is expected: a variable's value or an input
  // record's member.
  void inputValue(const TypeInfo& t, const TypeRef& type, const Place& p) {
    if (t.kind == Kind::Optional) {
      // A warning and no error, because whether the value is absent is known only when it is sent.
      if (type.nonNull()) {
        misfit(Severity::Warning, p, 0,
               describeType(t) + " may be absent, and " + type.text() + " must be given");
      }
      inputValue(t.element(), type.nullable(), p);
      return;
    }
    const TypeRef inner = type.nullable();
    if (t.kind == Kind::List || t.kind == Kind::Array) {
      // A list does not shrink to a single value, while the reverse is allowed below.
      if (!inner.list()) {
        misfit(Severity::Error, p, 0,
               "a list is sent where " + type.text() + " is expected, a single value");
        return;
      }
      inputValue(t.element(), inner.inner(), p);
      return;
    }
    if (inner.list()) {
      // A single value stands for a list of one.
      inputValue(t, inner.inner(), p);
      return;
    }
    const SchemaType* st = schema_.type(inner.name);
    if (st == nullptr) return;
    if (st->kind == SchemaTypeKind::InputObject) {
      if (t.kind == Kind::Record && !t.decodesItself) {
        inputRecord(t, *st, p);
      } else if (cppScalarOf(t) != CppScalar::Custom) {
        // A type with a JSON form of its own may write an object; others cannot.
        misfit(Severity::Error, p, st->line,
               "the input object " + st->name + " is sent as " + describeType(t));
      }
      return;
    }
    if (t.kind == Kind::Record && !t.decodesItself) {
      misfit(Severity::Error, p, st->line,
             "the record " + std::string(t.name) + " is sent where the " +
                 std::string(st->kind == SchemaTypeKind::Enum ? "enum " : "scalar ") + st->name +
                 " is expected");
      return;
    }
    const CppScalar kind = cppScalarOf(t);
    if (st->kind == SchemaTypeKind::Enum) {
      if (kind == CppScalar::Enum) enumValues(t, *st, p, false);
      return;
    }
    if (kind == CppScalar::Enum) {
      misfit(Severity::Error, p, st->line,
             "the enum " + std::string(t.name) + " is sent where the scalar " + st->name +
                 " is expected");
    }
  }

  // An input record's members against an input object's fields.
  void inputRecord(const TypeInfo& record, const SchemaType& st, const Place& p) {
    // An input type may refer to itself, unlike a selection set. The outer call is already
    // comparing this record, so returning ends the recursion without a finding.
    if (containsOpen(record)) return;
    open_.push_back(&record);
    std::set<std::string> given;
    // Must run first, as it fills given with the names that are sent; the loop after it reports
    // the required fields that are not among them.
    inputMembers(record, st, p, given);
    for (const InputValueDef& def : st.inputFields) {
      if (def.required() && !given.contains(def.name)) {
        misfit(Severity::Error, p, def.line,
               "the input object " + st.name + " requires the field " + def.name + " (" +
                   def.type.text() + "), which the record " + std::string(record.name) + " lacks");
      }
    }
    open_.pop_back();
  }

  // The members of `record` as encodeValue writes them (encode.h), an untagged embedded
  // record's among them; each name sent goes into `given`.
  void inputMembers(const TypeInfo& record, const SchemaType& st, const Place& p,
                    std::set<std::string>& given) {
    for (const FieldInfo& f : record.fields) {
      Place mp{p.member + "::" + std::string(f.name), p.path, &record};
      const std::optional<std::string> key = memberName(record, f);
      if (!key) {
        // A member without a name of its own is either an embedded record, whose members are sent
        // at this level and count towards the same given set, or is not sent and is skipped.
        if (f.embedded) inputMembers(f.type(), st, Place{p.member, p.path, &f.type()}, given);
        continue;
      }
      mp.path = p.path + (p.path.empty() ? "" : ".") + *key;
      const InputValueDef* def = st.inputField(*key);
      if (def == nullptr) {
        const std::string near = nearest(*key, st.inputFields);
        misfit(Severity::Error, mp, st.line,
               "the input object " + st.name + " has no field " + quoted(*key) +
                   (near.empty() ? "" : "; did you mean " + quoted(near) + "?") +
                   (record.selectionNames ? "" : " (NIMBREL_INPUT_RECORD sends lowerCamel names)"));
        continue;
      }
      // Entered before the value is compared, so a member of the wrong type is not also reported
      // as missing.
      given.insert(*key);
      if (def->deprecated) {
        misfit(Severity::Warning, mp, def->line,
               st.name + "." + def->name + " is deprecated: " + def->deprecationReason);
      }
      inputValue(f.type(), def->type, mp);
    }
  }

  void arguments(const std::vector<std::pair<std::string, Value>>& given,
                 const std::vector<InputValueDef>& defs, const std::string& owner, std::size_t line,
                 const Place& p) {
    // Holds views into given, which the caller keeps alive for the length of this call.
    std::set<std::string_view> seen;
    for (const auto& [name, value] : given) {
      // The second value is not compared; the first one has been already.
      if (!seen.insert(name).second) {
        refuse(p, line, "the argument " + name + " is given twice");
        continue;
      }
      const InputValueDef* def = nullptr;
      for (const InputValueDef& d : defs) {
        if (d.name == name) def = &d;
      }
      if (def == nullptr) {
        const std::string near = nearest(name, defs);
        refuse(p, line,
               owner + " has no argument " + quoted(name) +
                   (near.empty() ? "" : "; did you mean " + quoted(near) + "?"));
        continue;
      }
      literal(value, def->type, def->defaultValue.has_value(),
              std::string(owner).append("(").append(name).append(":)"),
              def->line ? def->line : line, p);
    }
    for (const InputValueDef& d : defs) {
      // An argument with a bad value is in seen too, so it is reported once and not also as
      // missing.
      if (d.required() && !seen.contains(d.name)) {
        refuse(p, d.line ? d.line : line,
               owner + " requires the argument " + d.name + " (" + d.type.text() +
                   "): add it to the tag");
      }
    }
  }

  void directives(const std::vector<Directive>& given, std::string_view location, const Place& p) {
    for (const Directive& d : given) {
      const DirectiveDef* def = schema_.directive(d.name);
      if (def == nullptr) {
        refuse(p, 0, "the schema has no directive @" + d.name);
        continue;
      }
      if (!def->allowedAt(location)) {
        refuse(p, def->line,
               "@" + d.name + " does not stand on " +
                   std::string(location == "FIELD" ? "a field" : "an inline fragment"));
      }
      // Runs even after a wrong location, so one check shows both mistakes.
      arguments(d.args, def->args, "@" + d.name, def->line, p);
    }
  }

  // Whether a variable of type `var` may stand where `want` is expected.
  static bool allowed(const TypeRef& var, const TypeRef& want) {
    // A stricter variable may fill a looser place, not the reverse. [Int!]! fits [Int]: the outer
    // mark is dropped, the lists are peeled, the inner mark is dropped, and Int equals Int. Int
    // does not fit Int!.
    if (want.nonNull()) {
      if (!var.nonNull()) return false;
      return allowed(var.inner(), want.inner());
    }
    if (var.nonNull()) return allowed(var.inner(), want);
    // A variable gets no single-to-list conversion, so an Int variable does not fit [Int],
    // although the literal 5 does in literal().
    if (want.list()) return var.list() && allowed(var.inner(), want.inner());
    if (var.list()) return false;
    return var.name == want.name;
  }

  // A literal or variable in a tag, where `type` is expected.
  void literal(const Value& v, const TypeRef& type, bool hasDefault, const std::string& where,
               std::size_t line, const Place& p) {
    if (v.kind == Value::Kind::Variable) {
      const auto it = variables_.find(v.text);
      if (it == variables_.end()) {
        refuse(p, line,
               where + " uses the variable $" + v.text +
                   ", which is not defined: add it to the operation's variables");
        return;
      }
      // Set before the types are compared, so that a variable of the wrong type is not also
      // reported as unused.
      it->second.used = true;
      const TypeRef& var = it->second.type;
      if (var.name.empty()) return;
      // A nullable variable may fill a non-null place with a default.
      const TypeRef want = hasDefault ? type.nullable() : type;
      if (!allowed(var, want)) {
        refuse(p, line,
               "the variable $" + v.text + " is " + var.text() + ", but " + where + " wants " +
                   type.text());
      }
      return;
    }
    const auto bad = [&](const std::string& what) {
      refuse(p, line, where + " wants " + type.text() + ", not " + what);
    };
    if (v.kind == Value::Kind::Null) {
      if (type.nonNull()) bad("null");
      return;
    }
    const TypeRef inner = type.nullable();
    if (inner.list()) {
      // A literal list is compared item by item. A single literal stands for a list of one, so 5
      // is accepted for [Int] and compared as Int.
      if (v.kind == Value::Kind::List) {
        for (const Value& item : v.items) literal(item, inner.inner(), false, where, line, p);
      } else {
        literal(v, inner.inner(), false, where, line, p);
      }
      return;
    }
    const SchemaType* st = schema_.type(inner.name);
    if (st == nullptr) return;
    switch (st->kind) {
      case SchemaTypeKind::InputObject: {
        if (v.kind != Value::Kind::Object) return bad(valueText(v));
        std::set<std::string> given;
        for (std::size_t i = 0; i < v.items.size(); ++i) {
          const std::string& name = v.names[i];
          const Value& fieldValue = v.items[i];
          const InputValueDef* def = st->inputField(name);
          if (def == nullptr) {
            refuse(p, st->line, "the input object " + st->name + " has no field " + quoted(name));
            continue;
          }
          // Marked as given before its value is compared, so a bad value does not also count as a
          // missing field.
          given.insert(name);
          literal(fieldValue, def->type, def->defaultValue.has_value(),
                  std::string(where).append(".").append(name), def->line ? def->line : line, p);
        }
        for (const InputValueDef& def : st->inputFields) {
          if (def.required() && !given.contains(def.name)) {
            refuse(p, def.line ? def.line : line,
                   where + " requires the field " + def.name + " of " + st->name);
          }
        }
        return;
      }
      case SchemaTypeKind::Enum:
        // Enum values are bare names: ADMIN passes this test, while the quoted "ADMIN" is a string
        // and is refused.
        if (v.kind != Value::Kind::Enum)
          return bad(valueText(v) + ": an enum value is a bare name");
        if (st->value(v.text) == nullptr) {
          const std::string near = nearest(v.text, st->values);
          refuse(p, st->line,
                 st->name + " has no value " + v.text +
                     (near.empty() ? "" : "; did you mean " + near + "?"));
        }
        return;
      case SchemaTypeKind::Scalar:
        break;
      default:
        return;
    }
    const std::string& n = st->name;
    const bool isInt = v.kind == Value::Kind::Int;
    if (n == "Int") {
      // Parsed into 64 bits so that a number just beyond 32 bits is still read and then compared:
      // 3000000000 exceeds 2147483647 and is refused. One too long for 64 bits sets ec instead.
      // The result counts only if the literal is an Int.
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), value);
      if (!isInt) return bad(valueText(v));
      if (ec != std::errc() || value < INT32_MIN || value > INT32_MAX) {
        bad(v.text + ", outside 32 bits");
      }
    } else if (n == "Float") {
      // An integer literal is accepted for a Float, so 3 may stand for 3.0.
      if (!isInt && v.kind != Value::Kind::Float) bad(valueText(v));
    } else if (n == "String") {
      if (v.kind != Value::Kind::String) bad(valueText(v) + ": a string is quoted");
    } else if (n == "Boolean") {
      if (v.kind != Value::Kind::Boolean) bad(valueText(v));
    } else if (n == "ID") {
      // GraphQL accepts an ID as a string or as an integer, so both "42" and 42 pass.
      if (v.kind != Value::Kind::String && !isInt) bad(valueText(v));
    }
    // A custom scalar takes whatever literal its server takes.
  }

  const Schema& schema_;
  std::vector<Finding> findings_;
  // Sorted by name, which fixes the order of the findings about unused variables.
  std::map<std::string, VariableDef, std::less<>> variables_;
  // The records on the way from the root to the current member, innermost last. Each push is
  // matched by a pop after the walk of that record, so the same type may appear again beside
  // itself but not inside itself.
  std::vector<const TypeInfo*> open_;
  std::vector<std::vector<Seen>> levels_;  // the selection sets being checked, innermost last
};

}  // namespace

std::vector<Finding> Check(const Schema& schema, RootOperation kind, const TypeInfo& result,
                           const Variables& variables) {
  return Checker(schema).operation(kind, result, variables);
}

std::vector<Finding> CheckInput(const Schema& schema, const TypeInfo& input,
                                std::string_view inputType) {
  return Checker(schema).input(input, inputType);
}

bool HasErrors(const std::vector<Finding>& findings) {
  // False for an empty list and for one that holds warnings alone.
  return std::any_of(findings.begin(), findings.end(),
                     [](const Finding& f) { return f.severity == Severity::Error; });
}

std::string FormatFinding(const Finding& f) {
  // Builds, for example, "error: UserLoginMutation::Login::Token (login.token): " and then the
  // finding's text. The path is left out when empty and the schema line when it is 0.
  std::string out = f.severity == Severity::Error ? "error: " : "warning: ";
  out += f.member;
  if (!f.path.empty()) out += " (" + f.path + ")";
  out += ": " + f.text;
  if (f.schemaLine != 0) out += " (schema line " + std::to_string(f.schemaLine) + ")";
  return out;
}

}  // namespace nimbrel::graphql
