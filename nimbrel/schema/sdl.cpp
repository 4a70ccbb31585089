// The schema language: a one-token-ahead reader of type-system definitions and extensions.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/schema/internal/lexer.h"
#include "nimbrel/schema/schema.h"

namespace nimbrel::graphql {

namespace {

using internal::Tok;

// The location names a directive definition may list after "on"; other names are refused while
// parsing.
constexpr std::array<std::string_view, 19> kLocations = {"QUERY",
                                                         "MUTATION",
                                                         "SUBSCRIPTION",
                                                         "FIELD",
                                                         "FRAGMENT_DEFINITION",
                                                         "FRAGMENT_SPREAD",
                                                         "INLINE_FRAGMENT",
                                                         "VARIABLE_DEFINITION",
                                                         "SCHEMA",
                                                         "SCALAR",
                                                         "OBJECT",
                                                         "FIELD_DEFINITION",
                                                         "ARGUMENT_DEFINITION",
                                                         "INTERFACE",
                                                         "UNION",
                                                         "ENUM",
                                                         "ENUM_VALUE",
                                                         "INPUT_OBJECT",
                                                         "INPUT_FIELD_DEFINITION"};

// Deeper values than this are refused rather than read, so that no text exhausts the stack.
constexpr int kMaxValueDepth = 64;

// What the directives of a definition say that the schema keeps.
struct Marks {
  // Taken over by fields, arguments, input fields and enum values.
  bool deprecated = false;
  // Stays empty unless @deprecated is present.
  std::string reason;
  // Taken over by scalars only.
  std::string specifiedBy;
  // Taken over by input objects only.
  bool oneOf = false;
};

// What an extension adds, under the extended type's name, and where it stands.
struct Extension {
  SchemaType type;
  // SchemaType keeps only a line, so the column is stored here for errors raised once the whole
  // text has been read.
  std::size_t column = 0;
};

// A recursive-descent reader. tok_ is the token not yet consumed: a reading method starts with
// tok_ on its first token and leaves it on the first one past its construct. Such a method returns
// false after either setting error_ or failing in the lexer, and its callers pass the false up to
// run(), which turns it into the result.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), lexer_(text) {}

  // Reads every definition first, then merges the extensions, settles the root types and hands the
  // parts to Schema::assemble for the checks that need the whole schema.
  Result<Schema> run() {
    if (!advance()) return fail();
    bool schemaBlock = false;
    while (tok_.kind != Tok::End) {
      std::string description;
      if (tok_.kind == Tok::String || tok_.kind == Tok::BlockString) {
        description = internal::stringValue(tok_);
        if (!advance()) return fail();
      }
      if (tok_.kind != Tok::Name) return expected("a definition");
      const std::string_view keyword = tok_.text;
      if (keyword == "extend") {
        if (!description.empty()) return errorHere("an extension has no description");
        // Steps past "extend", so extension() starts at the keyword after it. The directive and
        // type branches below are instead entered while still at their keyword.
        if (!advance() || !extension()) return fail();
      } else if (keyword == "schema") {
        if (schemaBlock) return errorHere("the schema is defined twice");
        schemaBlock = true;
        if (!advance() || !schemaDefinition()) return fail();
      } else if (keyword == "directive") {
        if (!directiveDefinition(std::move(description))) return fail();
      } else if (keyword == "query" || keyword == "mutation" || keyword == "subscription" ||
                 keyword == "fragment") {
        // These words get a message of their own, since typeDefinition would only say that it
        // expected a definition.
        return errorHere("a schema holds no operations or fragments");
      } else {
        SchemaType t;
        t.description = std::move(description);
        if (!typeDefinition(t)) return fail();
        parts_.types.push_back(std::move(t));
      }
    }
    // Waits until all definitions are read, so an extension may stand before the type it extends.
    if (!applyExtensions()) return fail();
    if (!schemaBlock) {
      // Without a schema block the root types are those of the usual names.
      for (auto [root, name] :
           {std::pair{&parts_.query, "Query"}, std::pair{&parts_.mutation, "Mutation"},
            std::pair{&parts_.subscription, "Subscription"}}) {
        // Names given by "extend schema" are kept. With types Query and M and only `extend schema
        // { mutation: M }`, the query root becomes "Query" and the mutation root stays "M".
        if (root->empty() && definedType(name) != nullptr) *root = name;
      }
    }
    // Checked after the loop, because an "extend schema" further down may still name the query
    // type. A text without a schema block may end up with no query type at all.
    if (parts_.query.empty() && schemaBlock) {
      return {Schema(), Error(ErrorKind::InvalidArgument, "the schema block names no query type")};
    }
    return Schema::assemble(std::move(parts_));
  }

 private:
  // error_ is set for grammar errors; when it is empty, the failure came from advance() and the
  // lexer holds the message.
  Result<Schema> fail() { return {Schema(), error_ ? error_ : lexer_.error()}; }
  Result<Schema> errorHere(std::string_view what) {
    error_ = internal::Lexer::errorAt(tok_.line, tok_.column, what);
    return fail();
  }
  Result<Schema> expected(std::string_view what) {
    setExpected(what);
    return fail();
  }
  // Returns false so that a caller can report and give up in one return statement. The position is
  // that of tok_, so it must be called before moving on.
  bool setExpected(std::string_view what) {
    error_ = internal::Lexer::errorAt(
        tok_.line, tok_.column,
        "expected " + std::string(what) + ", found " + internal::describe(tok_));
    return false;
  }
  bool setError(const std::string& what) {
    error_ = internal::Lexer::errorAt(tok_.line, tok_.column, what);
    return false;
  }

  bool advance() { return lexer_.next(tok_); }
  [[nodiscard]] bool isPunct(char c) const { return tok_.kind == Tok::Punct && tok_.punct == c; }
  [[nodiscard]] bool isKeyword(std::string_view word) const {
    return tok_.kind == Tok::Name && tok_.text == word;
  }
  bool punct(char c) {
    if (!isPunct(c)) return setExpected(std::string("\"") + c + "\"");
    return advance();
  }
  bool name(std::string& out) {
    if (tok_.kind != Tok::Name) return setExpected("a name");
    // Copied before advance() overwrites tok_.
    out = tok_.text;
    return advance();
  }
  bool description(std::string& out) {
    if (tok_.kind == Tok::String || tok_.kind == Tok::BlockString) {
      out = internal::stringValue(tok_);
      return advance();
    }
    // Descriptions are optional: without one nothing is consumed and `out` is left as it was.
    return true;
  }

  [[nodiscard]] const SchemaType* definedType(std::string_view name) const {
    for (const SchemaType& t : parts_.types) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }

  // A value, its text kept from its first byte to its last.
  bool value(bool constant, std::string* text, int depth = 0) {
    // Each list or object adds one level. A number inside 64 nested lists is read at depth 64 and
    // accepted; inside 65 lists it is refused.
    if (depth > kMaxValueDepth) return setError("a value nested too deep");
    // Both offsets are saved now because advance() replaces tok_. For a single-token value `end`
    // is already right; the other branches move it to their last token.
    const std::size_t begin = tok_.begin;
    std::size_t end = tok_.end;
    if (isPunct('$')) {
      // `constant` is handed down to nested values, so a variable is also refused inside a list or
      // an object.
      if (constant) return setError("a variable cannot stand in a schema");
      if (!advance() || tok_.kind != Tok::Name) return setExpected("a variable name");
      end = tok_.end;
      if (!advance()) return false;
    } else if (isPunct('[')) {
      if (!advance()) return false;
      while (!isPunct(']')) {
        // Gives the end of the text a message naming the missing bracket; value() would only
        // report that it expected a value.
        if (tok_.kind == Tok::End) return setExpected("\"]\"");
        if (!value(constant, nullptr, depth + 1)) return false;
      }
      end = tok_.end;
      if (!advance()) return false;
    } else if (isPunct('{')) {
      if (!advance()) return false;
      while (!isPunct('}')) {
        std::string field;
        // Nested values pass no text, since only the outermost call copies the whole span. At the
        // end of the text name() fails, which ends the loop.
        if (!name(field) || !punct(':') || !value(constant, nullptr, depth + 1)) return false;
      }
      end = tok_.end;
      if (!advance()) return false;
    } else if (tok_.kind == Tok::Int || tok_.kind == Tok::Float || tok_.kind == Tok::String ||
               tok_.kind == Tok::BlockString || tok_.kind == Tok::Name) {
      if (!advance()) return false;
    } else {
      return setExpected("a value");
    }
    // Blanks, commas and comments between the tokens stay as written: `[1, 2]` is kept as "[1,
    // 2]".
    if (text != nullptr) *text = std::string(text_.substr(begin, end - begin));
    return true;
  }

  // The value of a string argument of a directive, or of any value as its text.
  bool argumentValue(std::string& out) {
    if (tok_.kind == Tok::String || tok_.kind == Tok::BlockString) {
      out = internal::stringValue(tok_);
      return advance();
    }
    return value(true, &out);
  }

  // Reads any run of directives, possibly none. Their arguments are parsed even when `marks` is
  // null, which callers pass where the schema keeps nothing from them. Names are not checked
  // against the defined directives.
  bool directives(Marks* marks) {
    while (isPunct('@')) {
      if (!advance()) return false;
      std::string directive;
      if (!name(directive)) return false;
      if (marks != nullptr) {
        if (directive == "deprecated") {
          marks->deprecated = true;
          // Set before the arguments are read, so that an explicit reason replaces it.
          marks->reason = "No longer supported";
        }
        if (directive == "oneOf") marks->oneOf = true;
      }
      if (!isPunct('(')) continue;
      if (!advance()) return false;
      while (!isPunct(')')) {
        std::string arg;
        if (!name(arg) || !punct(':')) return false;
        std::string v;
        if (!argumentValue(v)) return false;
        if (marks != nullptr && directive == "deprecated" && arg == "reason") marks->reason = v;
        if (marks != nullptr && directive == "specifiedBy" && arg == "url") marks->specifiedBy = v;
      }
      if (!advance()) return false;
    }
    return true;
  }

  // Works as ParseTypeRef does, but stops at the first token that does not belong to the type and
  // leaves it to the caller, since a default value, a directive or the next field may follow.
  bool typeRef(TypeRef& ref) {
    std::size_t open = 0;
    std::string closing;
    while (isPunct('[')) {
      ++open;
      if (!advance()) return false;
    }
    if (!name(ref.name)) return false;
    for (;;) {
      // A second '!' in a row is not consumed, so the caller meets it as an unexpected token.
      if (isPunct('!') && (closing.empty() || closing.back() != '!')) {
        closing += '!';
      } else if (isPunct(']') && open > 0) {
        --open;
        closing += '[';
      } else {
        break;
      }
      if (!advance()) return false;
    }
    if (open > 0) return setExpected("\"]\"");
    // `closing` was gathered innermost first, while TypeRef reads from the outside in.
    ref.wrappers.assign(closing.rbegin(), closing.rend());
    return true;
  }

  // Shared by arguments and input fields, which have the same form: description, name, type,
  // default, directives.
  bool inputValue(InputValueDef& v) {
    if (!description(v.description)) return false;
    // Taken after the description, so the line is that of the name.
    v.line = tok_.line;
    if (!name(v.name) || !punct(':') || !typeRef(v.type)) return false;
    if (isPunct('=')) {
      std::string def;
      // Uses value() rather than argumentValue(), because a default is kept as GraphQL text,
      // quotes included.
      if (!advance() || !value(true, &def)) return false;
      v.defaultValue = std::move(def);
    }
    Marks marks;
    if (!directives(&marks)) return false;
    v.deprecated = marks.deprecated;
    v.deprecationReason = std::move(marks.reason);
    return true;
  }

  bool arguments(std::vector<InputValueDef>& args) {
    // No parenthesis means no arguments, which is fine; an empty pair is refused below.
    if (!isPunct('(')) return true;
    if (!advance()) return false;
    if (isPunct(')')) return setExpected("an argument definition");
    while (!isPunct(')')) {
      InputValueDef a;
      if (!inputValue(a)) return false;
      args.push_back(std::move(a));
    }
    return advance();
  }

  bool fieldsDefinition(std::vector<FieldDef>& fields) {
    // The block may be left out, as in an extension that only adds interfaces, but braces with
    // nothing between them are an error.
    if (!isPunct('{')) return true;
    if (!advance()) return false;
    if (isPunct('}')) return setExpected("a field definition");
    while (!isPunct('}')) {
      FieldDef f;
      if (!description(f.description)) return false;
      f.line = tok_.line;
      if (!name(f.name) || !arguments(f.args) || !punct(':') || !typeRef(f.type)) return false;
      Marks marks;
      if (!directives(&marks)) return false;
      f.deprecated = marks.deprecated;
      f.deprecationReason = std::move(marks.reason);
      fields.push_back(std::move(f));
    }
    return advance();
  }

  bool implements(std::vector<std::string>& interfaces) {
    if (!isKeyword("implements")) return true;
    if (!advance()) return false;
    // One leading '&' is allowed, so `implements & A & B` and `implements A & B` read the same.
    if (isPunct('&') && !advance()) return false;
    for (;;) {
      std::string i;
      if (!name(i)) return false;
      interfaces.push_back(std::move(i));
      if (!isPunct('&')) return true;
      if (!advance()) return false;
    }
  }

  // A type definition, or what an extension adds; at its keyword.
  bool typeDefinition(SchemaType& t) {
    const std::string_view keyword = tok_.text;
    // Stored while tok_ is still the keyword; extension() saves the column of the same token, so
    // the two together give one position.
    t.line = tok_.line;
    if (keyword == "scalar") {
      t.kind = SchemaTypeKind::Scalar;
    } else if (keyword == "type") {
      t.kind = SchemaTypeKind::Object;
    } else if (keyword == "interface") {
      t.kind = SchemaTypeKind::Interface;
    } else if (keyword == "union") {
      t.kind = SchemaTypeKind::Union;
    } else if (keyword == "enum") {
      t.kind = SchemaTypeKind::Enum;
    } else if (keyword == "input") {
      t.kind = SchemaTypeKind::InputObject;
    } else {
      // Also reached for a word after "extend" that names no kind of type, such as "directive".
      return setExpected("a definition");
    }
    if (!advance() || !name(t.name)) return false;
    if (t.name.starts_with("__")) return setError("the name " + t.name + " is reserved");
    Marks marks;
    switch (t.kind) {
      case SchemaTypeKind::Scalar:
        if (!directives(&marks)) return false;
        t.specifiedBy = std::move(marks.specifiedBy);
        break;
      case SchemaTypeKind::Object:
      case SchemaTypeKind::Interface:
        if (!implements(t.interfaces) || !directives(nullptr) || !fieldsDefinition(t.fields)) {
          return false;
        }
        break;
      case SchemaTypeKind::Union:
        if (!directives(nullptr)) return false;
        // Without '=' the union gets no members here; an extension may only add directives.
        if (isPunct('=')) {
          if (!advance()) return false;
          if (isPunct('|') && !advance()) return false;
          for (;;) {
            std::string m;
            if (!name(m)) return false;
            t.members.push_back(std::move(m));
            if (!isPunct('|')) break;
            if (!advance()) return false;
          }
        }
        break;
      case SchemaTypeKind::Enum:
        if (!directives(nullptr)) return false;
        if (isPunct('{')) {
          if (!advance()) return false;
          if (isPunct('}')) return setExpected("an enum value");
          while (!isPunct('}')) {
            EnumValueDef v;
            if (!description(v.description)) return false;
            v.line = tok_.line;
            // Checked before name() because the lexer gives these words as ordinary names, and as
            // enum values they could not be told from the literals.
            if (isKeyword("true") || isKeyword("false") || isKeyword("null")) {
              return setError("an enum value cannot be " + std::string(tok_.text));
            }
            if (!name(v.name)) return false;
            // Fresh for each value, so one value's deprecation does not carry over to the next.
            Marks vm;
            if (!directives(&vm)) return false;
            v.deprecated = vm.deprecated;
            v.deprecationReason = std::move(vm.reason);
            t.values.push_back(std::move(v));
          }
          if (!advance()) return false;
        }
        break;
      case SchemaTypeKind::InputObject:
        // Unlike for objects and interfaces, the marks are collected here, since @oneOf changes
        // what the type means.
        if (!directives(&marks)) return false;
        t.oneOf = marks.oneOf;
        if (isPunct('{')) {
          if (!advance()) return false;
          if (isPunct('}')) return setExpected("an input field definition");
          while (!isPunct('}')) {
            InputValueDef v;
            if (!inputValue(v)) return false;
            t.inputFields.push_back(std::move(v));
          }
          if (!advance()) return false;
        }
        break;
    }
    return true;
  }

  bool directiveDefinition(std::string description) {
    DirectiveDef d;
    d.description = std::move(description);
    d.line = tok_.line;
    if (!advance() || !punct('@') || !name(d.name) || !arguments(d.args)) return false;
    // "repeatable" may only stand between the arguments and "on".
    if (isKeyword("repeatable")) {
      d.repeatable = true;
      if (!advance()) return false;
    }
    if (!isKeyword("on")) return setExpected("\"on\"");
    if (!advance()) return false;
    if (isPunct('|') && !advance()) return false;
    for (;;) {
      // The location must be one of kLocations, in the same upper case.
      if (tok_.kind != Tok::Name ||
          std::find(kLocations.begin(), kLocations.end(), tok_.text) == kLocations.end()) {
        return setExpected("a directive location");
      }
      d.locations.emplace_back(tok_.text);
      if (!advance()) return false;
      if (!isPunct('|')) break;
      if (!advance()) return false;
    }
    parts_.directives.push_back(std::move(d));
    return true;
  }

  // Used by both the schema block and its extensions, which write into the same three names in
  // parts_.
  bool rootTypes(bool extending) {
    if (!isPunct('{')) {
      // An extension may carry directives alone; a schema block must have its braces.
      if (extending) return true;
      return setExpected("\"{\"");
    }
    if (!advance()) return false;
    while (!isPunct('}')) {
      std::string* root = nullptr;
      if (isKeyword("query")) root = &parts_.query;
      if (isKeyword("mutation")) root = &parts_.mutation;
      if (isKeyword("subscription")) root = &parts_.subscription;
      if (root == nullptr) return setExpected("query, mutation or subscription");
      // Holds across blocks too: a query type named in the schema block cannot be named again by
      // an extension. It runs before advance(), while tok_ is still the operation's keyword for
      // the message.
      if (!root->empty())
        return setError("the root type " + std::string(tok_.text) + " is named twice");
      if (!advance() || !punct(':') || !name(*root)) return false;
    }
    return advance();
  }

  bool schemaDefinition() { return directives(nullptr) && rootTypes(false); }

  bool extension() {
    // Schema extensions take effect at once, since the root names are plain strings checked later.
    // Type extensions are set aside for applyExtensions.
    if (isKeyword("schema")) return advance() && directives(nullptr) && rootTypes(true);
    Extension e;
    e.column = tok_.column;
    if (!typeDefinition(e.type)) return false;
    extensions_.push_back(std::move(e));
    return true;
  }

  // Moves the contents of each extension into its type, in text order, and stops at the first one
  // that does not fit.
  bool applyExtensions() {
    for (Extension& extension : extensions_) {
      SchemaType& add = extension.type;
      SchemaType* t = nullptr;
      for (SchemaType& d : parts_.types) {
        if (d.name == add.name) t = &d;
      }
      const auto bad = [&](const std::string& what) {
        error_ = internal::Lexer::errorAt(add.line, extension.column, what);
        return false;
      };
      if (t == nullptr) return bad("the extension of " + add.name + " extends no type");
      // typeDefinition fills only the lists that belong to the kind. With equal kinds, everything
      // below can therefore be merged without asking for the kind again.
      if (t->kind != add.kind) {
        return bad("the extension of " + add.name + " is of another kind than the type (" +
                   std::string(SchemaTypeKindName(t->kind)) + ")");
      }
      for (FieldDef& f : add.fields) {
        // Looks in the type as extended so far, so this also finds a field given twice in one
        // extension or by two extensions.
        if (t->field(f.name) != nullptr) {
          return bad("the extension of " + add.name + " defines its field " + f.name + " again");
        }
        t->fields.push_back(std::move(f));
      }
      for (InputValueDef& f : add.inputFields) {
        if (t->inputField(f.name) != nullptr) {
          return bad("the extension of " + add.name + " defines its field " + f.name + " again");
        }
        t->inputFields.push_back(std::move(f));
      }
      for (EnumValueDef& v : add.values) {
        if (t->value(v.name) != nullptr) {
          return bad("the extension of " + add.name + " defines its value " + v.name + " again");
        }
        t->values.push_back(std::move(v));
      }
      for (std::string& m : add.members) t->members.push_back(std::move(m));
      for (std::string& m : add.interfaces) t->interfaces.push_back(std::move(m));
      // Replaced only when the extension gives a value, so other extensions do not erase it.
      if (!add.specifiedBy.empty()) t->specifiedBy = std::move(add.specifiedBy);
      // An extension can turn this on but not off.
      t->oneOf = t->oneOf || add.oneOf;
    }
    return true;
  }

  // A view of the caller's text, which must stay alive while the parser runs. What goes into
  // parts_ is copied into strings, so the finished schema does not refer to it.
  std::string_view text_;
  internal::Lexer lexer_;
  internal::Token tok_;
  Error error_;
  Schema::Parts parts_;
  std::vector<Extension> extensions_;
};

}  // namespace

// The parser serves a single run: its parts are moved into the schema at the end.
Result<Schema> ParseSchema(std::string_view sdl) { return Parser(sdl).run(); }

}  // namespace nimbrel::graphql
