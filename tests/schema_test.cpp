// Schemas read from the schema language and from introspection answers, and fetched from a
// live server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "nimbrel/base/context.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/schema/checklist.h"
#include "nimbrel/schema/fetch.h"
#include "nimbrel/schema/schema.h"
#include "tests/support/check_schema.h"
#include "tests/support/graphql_server.h"

namespace nimbrel::graphql {
namespace {

// Checks the readers of schemas, which return a schema paired with an error: where success is
// expected, a test asserts that the error is unset before it looks up names in the schema. Small
// texts pin single rules and exact messages, while a large public schema is read in both forms and
// compared type by type. The live-server tests go one step further and pass the fetched schema to
// a CheckList, which compares records with it. The text below is position-sensitive, because a
// test names the line on which Person starts.
constexpr std::string_view kWholeGrammar = R"(
"""
  The roots.
"""
schema @link { query: Root mutation: Change }

"An instant." scalar Time @specifiedBy(url: "https://example.test/time")

interface Node { id: ID! }
interface Named implements Node & Titled { id: ID! name: String title: String }
interface Titled { title: String }

type Person implements Named & Node & Titled {
  id: ID!
  "The name, as given."
  name: String
  title: String
  friends(first: Int = 10, after: String, order: Order = {by: NAME, asc: true}): [Person!]!
  nick: String @deprecated(reason: "Use name.")
  age: Int @deprecated
}
type Robot implements Node { id: ID! }
union Being = | Person | Robot
enum Kind { HUMAN, ROBOT @deprecated(reason: "gone") }
input Order @oneOf { by: Field! = NAME, asc: Boolean }
enum Field { NAME AGE }
directive @cached(ttl: Int = 60) repeatable on FIELD | QUERY
directive @link on SCHEMA

type Root { node(id: ID!): Node beings: [Being] person: Person }
type Change { rename(id: ID!, name: String!): Person }

extend type Person { kind: Kind }
extend union Being = Animal
type Animal { legs: Int }
extend enum Kind { ANIMAL }
extend input Order { limit: Int }
extend interface Titled @cached
extend scalar Time @cached
extend schema { subscription: Events }
type Events { tick: Time }
)";

// Declarations in the text refer to names that come later, such as Titled and Order, and the
// extensions follow the types they extend, so this also covers lookups that do not depend on
// order.
TEST(SchemaLanguage, ReadsTheWholeGrammar) {
  auto [s, err] = ParseSchema(kWholeGrammar);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.queryType(), "Root");
  EXPECT_EQ(s.mutationType(), "Change");
  EXPECT_EQ(s.subscriptionType(), "Events");

  const SchemaType* person = s.type("Person");
  ASSERT_NE(person, nullptr);
  EXPECT_EQ(person->kind, SchemaTypeKind::Object);
  EXPECT_EQ(person->line, 13u);
  EXPECT_EQ(person->interfaces, (std::vector<std::string>{"Named", "Node", "Titled"}));
  EXPECT_EQ(person->field("name")->description, "The name, as given.");
  const FieldDef* friends = person->field("friends");
  ASSERT_NE(friends, nullptr);
  EXPECT_EQ(friends->type.text(), "[Person!]!");
  // The second member holds one mark for each wrapper, ! for non-null and [ for a list, so
  // [Person!]! has three of them around Person.
  EXPECT_EQ(friends->type, (TypeRef{"Person", "![!"}));
  EXPECT_EQ(friends->arg("first")->defaultValue, "10");
  // A default is kept as text in the schema language, not as a parsed value.
  EXPECT_EQ(friends->arg("order")->defaultValue, "{by: NAME, asc: true}");
  // An argument without a default holds no value at all, which differs from an empty text.
  EXPECT_FALSE(friends->arg("after")->defaultValue);
  EXPECT_TRUE(person->field("nick")->deprecated);
  EXPECT_EQ(person->field("nick")->deprecationReason, "Use name.");
  // The text marks age with a bare @deprecated, so the reason is the directive's default.
  EXPECT_EQ(person->field("age")->deprecationReason, "No longer supported");
  ASSERT_NE(person->field("kind"), nullptr);  // from the extension

  EXPECT_EQ(s.type("Time")->description, "An instant.");
  EXPECT_EQ(s.type("Time")->specifiedBy, "https://example.test/time");
  // Members added by an extension come after the type's own, so Animal is last.
  EXPECT_EQ(s.type("Being")->members, (std::vector<std::string>{"Person", "Robot", "Animal"}));
  // HUMAN and ROBOT come from the enum itself and ANIMAL from its extension.
  EXPECT_EQ(s.type("Kind")->values.size(), 3u);
  EXPECT_TRUE(s.type("Kind")->value("ROBOT")->deprecated);
  EXPECT_TRUE(s.type("Order")->oneOf);
  EXPECT_TRUE(s.type("Order")->inputField("by")->defaultValue);
  // The type of by is the non-null Field!, yet its default NAME lets a caller leave it out.
  EXPECT_FALSE(s.type("Order")->inputField("by")->required());
  ASSERT_NE(s.type("Order")->inputField("limit"), nullptr);

  const DirectiveDef* cached = s.directive("cached");
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->repeatable);
  EXPECT_TRUE(cached->allowedAt("QUERY"));
  EXPECT_FALSE(cached->allowedAt("INLINE_FRAGMENT"));
  // The text declares none of these directives, nor the scalars checked next: the parser adds them
  // itself.
  for (std::string_view builtin : {"skip", "include", "deprecated", "specifiedBy"}) {
    EXPECT_NE(s.directive(builtin), nullptr) << builtin;
  }
  for (std::string_view builtin : {"Int", "Float", "String", "Boolean", "ID"}) {
    EXPECT_NE(s.type(builtin), nullptr) << builtin;
  }

  // Interfaces through interfaces, and unions.
  EXPECT_TRUE(s.possible("Node", "Person"));
  // Robot implements only Node, so Person is a possible Titled and Robot is not.
  EXPECT_TRUE(s.possible("Titled", "Person"));
  EXPECT_FALSE(s.possible("Titled", "Robot"));
  EXPECT_TRUE(s.possible("Being", "Animal"));
  // Two types overlap when some object can be both: Person and Robot are each a Being and a Node.
  EXPECT_TRUE(s.overlap("Being", "Node"));
  EXPECT_FALSE(s.overlap("Titled", "Robot"));
}

// Without a schema block, a type named Query or Mutation becomes that root. The text has no
// Subscription type, so that root's name stays empty.
TEST(SchemaLanguage, WithoutASchemaBlockTheRootsHaveTheUsualNames) {
  auto [s, err] = ParseSchema("type Query { a: Int } type Mutation { b: Int }");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.queryType(), "Query");
  EXPECT_EQ(s.mutationType(), "Mutation");
  EXPECT_EQ(s.subscriptionType(), "");
}

// Lines and columns count from 1. A syntax error points at the offending token, while an unknown
// or unfit type is reported at the start of the definition that uses it.
TEST(SchemaLanguage, ErrorsNameLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"type Query {\n  a Int\n}", "2:5: expected \":\", found name \"Int\""},
      {"type Query { a: [Int }", "1:22: expected \"]\", found \"}\""},
      {"type Query {}", "1:13: expected a field definition, found \"}\""},
      {"type Query { a: Int }\n  query { a }", "2:3: a schema holds no operations or fragments"},
      {"type Query { a: \"x }", "1:17: unterminated string"},
      {"type Query { a(x: Int = 01): Int }", "1:26: a number must not start with 0"},
      {"type Query { a: Int }\n\"\"\"open", "2:1: unterminated block string"},
      {"type Query { a: Strin }", "1:1: Query.a has the unknown type Strin"},
      {"type Query { a: Int }\ntype Query { b: Int }", "2:1: the type Query is defined twice"},
      {"type Query { a: Int }\nextend type Missing { b: Int }",
       "2:8: the extension of Missing extends no type"},
      {"type Query { a: Int }\nextend input Query { b: Int }",
       "2:8: the extension of Query is of another kind than the type (OBJECT)"},
      {"type Query { a(x: Query): Int }", "1:1: Query.a(x:) cannot have the output type Query"},
      {"input I { a: Int }\ntype Query { a: I }", "2:1: Query.a cannot have the input type I"},
      {"directive @d on FIELDS\ntype Query { a: Int }",
       "1:17: expected a directive location, found name \"FIELDS\""},
      {"union U = Int\ntype Query { a: U }",
       "1:1: the union U has the member Int, which is no object type"},
      {"type Query { a: Int } ~", "1:23: unexpected character \"~\""},
      {"enum E { true }\ntype Query { a: E }", "1:10: an enum value cannot be true"},
  };
  for (const Case& c : cases) {
    auto [s, err] = ParseSchema(c.text);
    EXPECT_EQ(err.message(), c.error) << c.text;
    // Faults of syntax and of meaning share this one kind, so only the message tells them apart.
    EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << c.text;
  }
}

// A quoted description resolves its escapes, while a block string also loses its shared
// indentation and the blank lines at its two ends.
TEST(SchemaLanguage, StringsResolveEscapesAndBlockIndentation) {
  auto [s, err] = ParseSchema(
      "\"caf\\u00e9 \\u{1F600} \\ud83d\\ude00 \\\"q\\\"\" scalar A\n"
      "\"\"\"\n    first\n      indented\n    \\\"\"\" kept\n\n\"\"\" scalar B\n"
      "type Query { a: A b: B }");
  ASSERT_FALSE(err) << err.message();
  // The braced escape and the surrogate pair both stand for U+1F600, hence the same four UTF-8
  // bytes twice.
  EXPECT_EQ(s.type("A")->description, "caf\xC3\xA9 \xF0\x9F\x98\x80 \xF0\x9F\x98\x80 \"q\"");
  // The shared indentation is four spaces, so the line indented by six keeps two. The escaped
  // triple quote does not end the block and loses its backslash.
  EXPECT_EQ(s.type("B")->description, "first\n  indented\n\"\"\" kept");
}

TEST(TypeRefs, ReadAndWriteTheirText) {
  struct Case {
    std::string_view text;
    std::optional<TypeRef> ref;
  };
  // The malformed texts cover a list left open, a doubled non-null mark, a closing bracket without
  // its opening one and a missing name.
  const Case cases[] = {
      {"String", TypeRef{"String", ""}},
      {"[ID!]!", TypeRef{"ID", "![!"}},
      {"[[Int]!]", TypeRef{"Int", "[!["}},
      {"[Int", std::nullopt},
      {"Int!!", std::nullopt},
      {"Int]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTypeRef(c.text), c.ref) << c.text;
    // Only a text that can be read has a reference to write back, and writing it must give the
    // same characters.
    if (c.ref) {
      EXPECT_EQ(c.ref->text(), c.text);
    }
  }
}

TEST(PublicSchema, TheLanguageAndTheIntrospectionAnswerGiveTheSameSchema) {
  const std::string sdl = testing::publicSchemaText("graphql");
  const std::string json = testing::publicSchemaText("json");
  // The size check comes before parsing, so that a schema that is not installed ends the test with
  // the install hint and not with a parse error.
  ASSERT_GT(sdl.size(), 1000000u) << "npm ci in sandbox/ installs the public schema";
  ASSERT_GT(json.size(), 1000000u);
  auto [fromSdl, sdlErr] = ParseSchema(sdl);
  ASSERT_FALSE(sdlErr) << sdlErr.message();
  auto [fromJson, jsonErr] = ParseIntrospection(json);
  ASSERT_FALSE(jsonErr) << jsonErr.message();
  EXPECT_EQ(fromSdl.queryType(), fromJson.queryType());
  EXPECT_EQ(fromSdl.mutationType(), fromJson.mutationType());
  // Equal counts, together with the lookup of each name below, leave no room for a type that only
  // one side has.
  ASSERT_EQ(fromSdl.types().size(), fromJson.types().size());
  for (const SchemaType& t : fromSdl.types()) {
    const SchemaType* u = fromJson.type(t.name);
    ASSERT_NE(u, nullptr) << t.name;
    EXPECT_EQ(t.kind, u->kind) << t.name;
    ASSERT_EQ(t.fields.size(), u->fields.size()) << t.name;
    // Fields are paired by index, so their order must agree too. The size assertion above keeps
    // the index within both lists.
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      EXPECT_EQ(t.fields[i].type, u->fields[i].type) << t.name << "." << t.fields[i].name;
      EXPECT_EQ(t.fields[i].args.size(), u->fields[i].args.size());
      EXPECT_EQ(t.fields[i].deprecated, u->fields[i].deprecated);
    }
    // The standard query leaves deprecated input fields out.
    const auto current = [](const SchemaType& type) {
      // Counts only the input fields that are not deprecated, to put the schema language's side on
      // the same footing as the answer.
      return std::count_if(type.inputFields.begin(), type.inputFields.end(),
                           [](const InputValueDef& f) { return !f.deprecated; });
    };
    // The count is signed, so std::ssize is used to avoid comparing it with an unsigned size.
    EXPECT_EQ(current(t), std::ssize(u->inputFields)) << t.name;
    EXPECT_EQ(t.values.size(), u->values.size()) << t.name;
    EXPECT_EQ(t.members, u->members) << t.name;
    EXPECT_EQ(t.interfaces, u->interfaces) << t.name;
    const bool builtin =
        std::string_view("Int Float String Boolean ID").find(t.name) != std::string_view::npos;
    EXPECT_EQ(t.line > 0, !builtin) << t.name;
    EXPECT_EQ(u->line, 0u) << t.name;
  }
}

TEST(Introspection, AnswersOfOtherShapesFail) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // The later cases start at __schema without a data member around it, and still get as far as
  // errors about its contents. They cover an unknown kind, a NON_NULL that wraps nothing, a root
  // that no type defines and a member the reader does not know.
  const Case cases[] = {
      {R"({"data":{}})", "the JSON holds no __schema"},
      {R"({"__schema":{"queryType":{"name":"Q"},"types":[{"kind":"THING","name":"Q"}]}})",
       "the introspection answer's type Q has the unknown kind THING"},
      {R"({"__schema":{"queryType":{"name":"Q"},"types":[{"kind":"OBJECT","name":"Q",)"
       R"("fields":[{"name":"a","args":[],"type":{"kind":"NON_NULL","ofType":null}}]}]}})",
       "the introspection answer's type of Q.a ends in a wrapper or has no name"},
      {R"({"__schema":{"queryType":{"name":"Q"},"types":[]}})",
       "the root type Q is no object type"},
      {R"({"__schema":{"queryType":{"name":"Q"},"types":[],"extra":1}})",
       "struct field for extra doesn't exist in any of 1 places to unmarshal"},
  };
  for (const Case& c : cases) {
    auto [s, err] = ParseIntrospection(c.json);
    EXPECT_EQ(err.message(), c.error) << c.json;
    // A failure may come from decoding the JSON or from checking the schema it describes, so
    // either kind passes; the exact message above tells which case failed.
    EXPECT_TRUE(err.kind() == ErrorKind::ResponseDecoding ||
                err.kind() == ErrorKind::InvalidArgument)
        << c.json;
  }
}

TEST(FetchSchema, ReadsALiveServersSchema) {
  testing::GraphQLServer server(testing::GraphQLServer::Protocol::Http1);
  auto [s, err] = FetchSchema(Context::Background(), server.NewClient());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.queryType(), "Query");
  EXPECT_EQ(s.mutationType(), "Mutation");
  const SchemaType* user = s.type("User");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->field("id")->type.text(), "ID!");
  EXPECT_EQ(s.type("Query")->field("users")->arg("filter")->type.text(), "UserFilter");
  EXPECT_EQ(s.type("Role")->values.size(), 4u);
  EXPECT_EQ(s.type("NewUser")->inputField("tags")->type.text(), "[String!]");
  EXPECT_EQ(s.type("DateTime")->description,
            "An instant in RFC 3339 form, such as 2024-05-06T07:08:09Z.");
  EXPECT_NE(s.directive("deprecated"), nullptr);
  // The whole schema must arrive in a single request, so splitting the fetch into several queries
  // would fail here.
  EXPECT_EQ(server.Stats().Requests.value, 1);
}

struct UserQuery {
  struct User {
    ID Id;
    String Name;
    std::optional<String> Email;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Id), NIMBREL_FIELD(Name), NIMBREL_FIELD(Email))
  };
  // The second macro argument gives the selection its arguments; the variable $id is declared
  // where the record is put on the check list.
  std::optional<User> User;
  NIMBREL_RECORD(UserQuery, NIMBREL_FIELD(User, "user(id: $id)"))
};

// Leaves out the server's role on purpose, as the check list's test expects exactly that finding.
// The missing tags causes none, because its type [String!] may be null.
struct NewUser {
  String Name;
  NIMBREL_INPUT_RECORD(NewUser, NIMBREL_FIELD(Name))
};

TEST(FetchSchema, ACheckListRunsAgainstTheLiveSchema) {
  // As a program checks its records at start-up.
  testing::GraphQLServer server(testing::GraphQLServer::Protocol::Http1);
  auto [s, err] = FetchSchema(Context::Background(), server.NewClient());
  ASSERT_FALSE(err) << err.message();
  CheckList list;
  // The variables are given as names with sample values, whose C++ types stand for the variables'
  // types.
  list.query<UserQuery>({{"id", ID()}});
  list.input<NewUser>();
  const std::vector<Finding> findings = list.run(s);
  // One finding in all also shows that UserQuery fits the schema, since both records run in the
  // same list.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].text,
            "the input object NewUser requires the field role (Role!), which the record "
            "NewUser lacks");
  // The line starts with the path of the file that declares the record, so NewUser has to stay in
  // this file for the comparison with __FILE__ to hold.
  EXPECT_TRUE(DiagnosticLine(findings[0]).starts_with(std::string(__FILE__) + ":"))
      << DiagnosticLine(findings[0]);
  EXPECT_TRUE(DiagnosticLine(findings[0]).find(": error: NewUser: the input object") !=
              std::string::npos)
      << DiagnosticLine(findings[0]);
}

// The client's path makes the server answer 503, and the fetch passes on the query's own error
// kind.
TEST(FetchSchema, FailsAsTheQueryFails) {
  testing::GraphQLServer server(testing::GraphQLServer::Protocol::Http1);
  auto [s, err] = FetchSchema(Context::Background(), server.NewClient("/status/503/graphql"));
  EXPECT_EQ(err.kind(), ErrorKind::HttpStatus);
  // After a failure the returned schema can still be asked for a type, and it answers with a null
  // pointer.
  EXPECT_EQ(s.type("User"), nullptr);
}

}  // namespace
}  // namespace nimbrel::graphql
