// Records checked against a schema: each rule with a record that breaks it, and records
// that keep every rule without a finding.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/graphql/enum.h"
#include "nimbrel/graphql/one_of.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/schema/check.h"
#include "nimbrel/schema/schema.h"
#include "tests/support/check_schema.h"

namespace nimbrel::graphql {
namespace {

// The schema is parsed once, on the first call, and the tests share the one read-only copy. A
// parse error is recorded against whichever test calls first; EXPECT does not stop the lambda, so
// that test goes on with what the parser returned.
const Schema& schema() {
  static const Schema s = [] {
    auto [parsed, err] = ParseSchema(testing::kCheckSchema);
    EXPECT_FALSE(err) << err.message();
    // The move is written out because a structured binding is not moved implicitly on return;
    // without it the schema would be copied.
    return std::move(parsed);
  }();
  return s;
}

enum class IssueStatus { Open, Closed };
// The second argument is the GraphQL type name, which need not match the C++ name. The enums below
// claim the same IssueState, so one schema enum is compared with several sets of values. This one
// has exactly OPEN and CLOSED and draws no finding.
NIMBREL_ENUM(IssueStatus, "IssueState", {IssueStatus::Open, "OPEN"},
             {IssueStatus::Closed, "CLOSED"})
enum class ShortState { Open };
// Lacks CLOSED and has no fallback, so an answer with CLOSED could not be decoded: an error.
NIMBREL_ENUM(ShortState, "IssueState", {ShortState::Open, "OPEN"})
enum class OpenState { Open, Other };
// The same gap as ShortState, but UnknownNames gives CLOSED somewhere to land, so the finding
// drops to a warning.
NIMBREL_ENUM(OpenState, "IssueState", {OpenState::Open, "OPEN"}, UnknownNames(OpenState::Other))
enum class WideState { Open, Closed, Merged };
// Has MERGED, which the schema lacks. In a result that is a warning, since the server has no such
// value to send; in an input record it is an error, since the server would refuse it.
NIMBREL_ENUM(WideState, "IssueState", {WideState::Open, "OPEN"}, {WideState::Closed, "CLOSED"},
             {WideState::Merged, "MERGED"})

// Records that keep every rule.
struct RepoQuery {
  struct Repository {
    // Without a tag the field's name comes from the member's name with a small first letter, so Id
    // is requested as id.
    ID Id;
    String Name;
    Int Stars;
    struct Issues {
      struct Node {
        String Title;
        IssueStatus State;
        // The optional gives a null somewhere to go; a plain member for a nullable field draws the
        // warning that NullIntoPlain shows.
        std::optional<Float> Score;
        NIMBREL_RECORD(Node, NIMBREL_FIELD(Title), NIMBREL_FIELD(State), NIMBREL_FIELD(Score))
      };
      // The elements are optional too, so a null inside the list is accepted as well as an empty
      // list.
      std::vector<std::optional<Node>> Nodes;
      Int TotalCount;
      NIMBREL_RECORD(Issues, NIMBREL_FIELD(Nodes), NIMBREL_FIELD(TotalCount))
    } Issues;
    NIMBREL_RECORD(Repository, NIMBREL_FIELD(Id), NIMBREL_FIELD(Name), NIMBREL_FIELD(Stars),
                   NIMBREL_FIELD(Issues, "issues(first: $n, states: [OPEN])"))
  };
  std::optional<Repository> Repository;
  // The tags use $owner here and $n on Issues, so a check of this record must supply both: a
  // variable missing from the list and one that no tag uses are both errors.
  NIMBREL_RECORD(RepoQuery,
                 NIMBREL_FIELD(Repository, "repository(owner: $owner, name: \"nimbrel\")"))
};

// Covers the selections that are not plain fields: __typename, inline fragments with and without a
// directive, and an enum list inside an input object literal. Result and Viewer are used again by
// ArrayOfRecords and Subscribe, so a change here reaches those cases.
struct SearchQuery {
  struct Result {
    String Typename;
    struct OnIssue {
      String Title;
      NIMBREL_RECORD(OnIssue, NIMBREL_FIELD(Title))
    } Issue;
    struct OnRepo {
      String Name;
      NIMBREL_RECORD(OnRepo, NIMBREL_FIELD(Name))
    } Repo;
    NIMBREL_RECORD(Result, NIMBREL_FIELD(Typename, "__typename"),
                   NIMBREL_FIELD(Issue, "... on Issue"),
                   NIMBREL_FIELD(Repo, "... on Repository @include(if: true)"))
  };
  std::vector<Result> Search;
  struct Viewer {
    String Login;
    NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login))
  } Viewer;
  NIMBREL_RECORD(SearchQuery, NIMBREL_FIELD(Search, "search(filter: {states: [OPEN, CLOSED]})"),
                 NIMBREL_FIELD(Viewer))
};

// The record's name doubles as the GraphQL type name: as a variable it is declared AddIssueInput!,
// and CheckInput looks it up under that name when it is given no other.
struct AddIssueInput {
  ID RepositoryID;
  String Title;
  std::optional<String> Body;
  NIMBREL_INPUT_RECORD(AddIssueInput, NIMBREL_FIELD(RepositoryID, "repositoryId"),
                       NIMBREL_FIELD(Title), NIMBREL_FIELD(Body))
};

// Passes as a mutation and is also run as a query in the last case of the table, where the root
// type Query has no addIssue.
struct AddIssueMutation {
  struct Issue {
    ID Id;
    NIMBREL_RECORD(Issue, NIMBREL_FIELD(Id))
  };
  std::optional<Issue> AddIssue;
  NIMBREL_RECORD(AddIssueMutation, NIMBREL_FIELD(AddIssue, "addIssue(input: $input)"))
};

// __typename and __schema belong to GraphQL itself and not to a type's declared fields, so the
// checker has to accept them without finding them in the schema's Query type. The tags are needed
// because the leading underscores cannot come from the member names.
struct Introspecting {
  String Typename;
  struct Schema {
    struct Root {
      String Name;
      NIMBREL_RECORD(Root, NIMBREL_FIELD(Name))
    } QueryType;
    NIMBREL_RECORD(Schema, NIMBREL_FIELD(QueryType))
  } Schema;
  NIMBREL_RECORD(Introspecting, NIMBREL_FIELD(Typename, "__typename"),
                 NIMBREL_FIELD(Schema, "__schema"))
};

// The check depends on the types of these values and not on their contents: String() declares
// String! and Int() declares Int!, while an std::optional would drop the exclamation mark.
const Variables kRepoVariables{{"owner", String()}, {"n", Int()}};

TEST(Check, RecordsThatKeepTheRulesHaveNoFindings) {
  EXPECT_EQ(CheckQuery<RepoQuery>(schema(), kRepoVariables).size(), 0u);
  EXPECT_EQ(CheckQuery<SearchQuery>(schema()).size(), 0u);
  EXPECT_EQ(CheckMutation<AddIssueMutation>(schema(), {{"input", AddIssueInput{}}}).size(), 0u);
  // No type name is passed, so the record's own name is looked up; the ShortInput cases pass
  // "AddIssueInput" instead.
  EXPECT_EQ(CheckInput<AddIssueInput>(schema()).size(), 0u);
  EXPECT_EQ(CheckQuery<Introspecting>(schema()).size(), 0u);
}

// One record for each fault, in the shape of RepoQuery.
#define NIMBREL_ONE_FIELD_QUERY(Name, InnerMembers, InnerFields, Tag) \
  struct Name {                                                       \
    struct Repository {                                               \
      InnerMembers;                                                   \
      NIMBREL_RECORD(Repository, InnerFields)                         \
    };                                                                \
    std::optional<Repository> Repository;                             \
    NIMBREL_RECORD(Name, NIMBREL_FIELD(Repository, Tag))              \
  }

// The tag uses $owner, so a record built with it must be checked with that variable, or the
// undefined variable adds a finding of its own. It supplies both required arguments, which leaves
// the inner field as the thing at fault.
constexpr const char* kRepoTag = "repository(owner: $owner, name: \"x\")";

// Stras becomes stras, close enough to stars for the finding to suggest it.
NIMBREL_ONE_FIELD_QUERY(Misspelt, Int Stras, NIMBREL_FIELD(Stras), kRepoTag);
NIMBREL_ONE_FIELD_QUERY(IntForString, Int Name, NIMBREL_FIELD(Name), kRepoTag);
NIMBREL_ONE_FIELD_QUERY(StringForInt, String Stars, NIMBREL_FIELD(Stars), kRepoTag);
// The element type is right, so the finding is about the list and not about String.
NIMBREL_ONE_FIELD_QUERY(ListForSingle, std::vector<String> Name, NIMBREL_FIELD(Name), kRepoTag);
// The whole struct is one macro argument: its commas sit inside the parentheses of NIMBREL_RECORD.
// A comma outside parentheses, as in a template with two arguments or two members declared
// together, would split it.
NIMBREL_ONE_FIELD_QUERY(
    RecordForScalar,
    struct N {
      String X;
      NIMBREL_RECORD(N, NIMBREL_FIELD(X))
    } Name,
    NIMBREL_FIELD(Name), kRepoTag);
// The reverse of RecordForScalar: an object field must have a selection set, and a String member
// supplies none.
NIMBREL_ONE_FIELD_QUERY(ScalarForObject, String Owner, NIMBREL_FIELD(Owner), kRepoTag);
// The selection is valid, but owner is nullable and the member is not an optional. The query can
// still run, hence a warning.
NIMBREL_ONE_FIELD_QUERY(
    NullIntoPlain,
    struct U {
      String Login;
      NIMBREL_RECORD(U, NIMBREL_FIELD(Login))
    } Owner,
    NIMBREL_FIELD(Owner), kRepoTag);
// A deprecated field still exists and can be read, so this too is a warning; the finding carries
// the schema's own reason, "Use name."
NIMBREL_ONE_FIELD_QUERY(Deprecated, String OldName, NIMBREL_FIELD(OldName), kRepoTag);
NIMBREL_ONE_FIELD_QUERY(MissingArgument, String Name, NIMBREL_FIELD(Name),
                        "repository(owner: $owner)");
// Both required arguments are present, so the extra nam is reported as unknown without a missing
// name beside it.
NIMBREL_ONE_FIELD_QUERY(UnknownArgument, String Name, NIMBREL_FIELD(Name),
                        "repository(owner: $owner, name: \"x\", nam: \"y\")");
NIMBREL_ONE_FIELD_QUERY(LiteralOfWrongType, String Name, NIMBREL_FIELD(Name),
                        "repository(owner: $owner, name: 5)");
// Leaves owner unused as well as $login undefined, so the check can give more than one finding;
// the table looks for its own text among them.
NIMBREL_ONE_FIELD_QUERY(UndefinedVariable, String Name, NIMBREL_FIELD(Name),
                        "repository(owner: $login, name: \"x\")");
NIMBREL_ONE_FIELD_QUERY(UnknownDirective, String Name, NIMBREL_FIELD(Name, "name @cached"),
                        kRepoTag);
NIMBREL_ONE_FIELD_QUERY(DirectiveWithoutArgument, String Name, NIMBREL_FIELD(Name, "name @skip"),
                        kRepoTag);
// The argument has no value, so the tag cannot be parsed and yields no field name. That is why the
// expected path stops at repository while the member still names BadTag::Repository::Name.
NIMBREL_ONE_FIELD_QUERY(BadTag, String Name, NIMBREL_FIELD(Name, "name(first: )"), kRepoTag);
// User exists in the schema, but a Repository object is never a User, so the fragment could not
// apply. A fragment adds no step to the response path, which stays at repository.
NIMBREL_ONE_FIELD_QUERY(
    FragmentOnImpossibleType,
    struct F {
      String Login;
      NIMBREL_RECORD(F, NIMBREL_FIELD(Login))
    } OnUser,
    NIMBREL_FIELD(OnUser, "... on User"), kRepoTag);
// Here the type name itself is unknown, which is a separate finding from the impossible type
// above, with a suggestion and no schema line.
NIMBREL_ONE_FIELD_QUERY(
    FragmentOnUnknownType,
    struct F {
      String Login;
      NIMBREL_RECORD(F, NIMBREL_FIELD(Login))
    } OnUser,
    NIMBREL_FIELD(OnUser, "... on Usr"), kRepoTag);
// An unquoted yes has the form of an enum value, while a Boolean literal is true or false.
NIMBREL_ONE_FIELD_QUERY(EnumLiteralUnknown, String Name, NIMBREL_FIELD(Name),
                        "repository(owner: $owner, name: \"x\") @include(if: yes)");
// GraphQL's Int is a signed 32-bit number, at most 2147483647, so 3000000000 is refused although
// it is written as an integer.
NIMBREL_ONE_FIELD_QUERY(
    IntOutOfRange,
    struct I {
      Int TotalCount;
      NIMBREL_RECORD(I, NIMBREL_FIELD(TotalCount))
    } Issues,
    NIMBREL_FIELD(Issues, "issues(first: 3000000000)"), kRepoTag);
// OPEN is valid and MERGED is not, which shows that each element of a list literal is checked.
NIMBREL_ONE_FIELD_QUERY(
    EnumValueUnknown,
    struct I {
      Int TotalCount;
      NIMBREL_RECORD(I, NIMBREL_FIELD(TotalCount))
    } Issues,
    NIMBREL_FIELD(Issues, "issues(first: 1, states: [OPEN, MERGED])"), kRepoTag);

// The enum is the parameter, so ShortState, OpenState and WideState are checked at the same path,
// repository.issues.nodes.state, and differ just in their values.
template <class E>
struct StateQuery {
  struct Repository {
    struct Issues {
      struct Node {
        E State;
        NIMBREL_RECORD(Node, NIMBREL_FIELD(State))
      };
      std::vector<std::optional<Node>> Nodes;
      NIMBREL_RECORD(Issues, NIMBREL_FIELD(Nodes))
    } Issues;
    NIMBREL_RECORD(Repository, NIMBREL_FIELD(Issues, "issues(first: 1)"))
  };
  std::optional<Repository> Repository;
  NIMBREL_RECORD(StateQuery, NIMBREL_FIELD(Repository, "repository(owner: $owner, name: \"x\")"))
};

// A selection set has to be written out in full, and User inside User would never end. The checker
// must stop at Friends and report it there. The vector is what lets the member be declared while
// User is still incomplete.
struct Recursive {
  struct User {
    String Login;
    std::vector<User> Friends;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Login), NIMBREL_FIELD(Friends))
  } Viewer;
  NIMBREL_RECORD(Recursive, NIMBREL_FIELD(Viewer))
};

// The element record is the one that passes in SearchQuery, so the fixed-length array is what the
// finding is about. R is the record that is checked; the outer struct just holds it.
struct ArrayOfRecords {
  struct R {
    std::array<SearchQuery::Result, 2> Search;
    NIMBREL_RECORD(R, NIMBREL_FIELD(Search))
  };
};

// Checked without a type name, so NestedInput itself is looked up and not found as an input
// object.
struct NestedInput {
  String Title;
  NIMBREL_INPUT_RECORD(NestedInput, NIMBREL_FIELD(Title))
};

// Holds three faults at once: title is missing, titel is unknown, and State has a value the server
// lacks. Three cases check it against AddIssueInput and each picks its own finding by text, so
// mending one member here breaks a case.
struct ShortInput {
  ID RepositoryID;
  String Titel;
  WideState State;
  NIMBREL_INPUT_RECORD(ShortInput, NIMBREL_FIELD(RepositoryID, "repositoryId"),
                       NIMBREL_FIELD(Titel), NIMBREL_FIELD(State))
};

// Described with NIMBREL_RECORD, which sends input names as declared: RepositoryId goes out with
// its capital and does not match the schema's repositoryId. The finding points to
// NIMBREL_INPUT_RECORD.
struct PlainNamesInput {
  ID RepositoryId;
  String Title;
  NIMBREL_RECORD(PlainNamesInput, NIMBREL_FIELD(RepositoryId), NIMBREL_FIELD(Title))
};

struct Subscribe {
  // The word struct is required: SearchQuery also has a data member called Viewer, which hides the
  // type of the same name.
  struct SearchQuery::Viewer Viewer;
  NIMBREL_RECORD(Subscribe, NIMBREL_FIELD(Viewer))
};

// Alternatives of a OneOf, under the names of the schema's types.
namespace alt {
// The record's unqualified name is what is compared with the schema's types and with __typename,
// so renaming one of these changes what it stands for. The namespace keeps the names apart from
// the other records.
struct Issue {
  String Title;
  NIMBREL_RECORD(Issue, NIMBREL_FIELD(Title))
};
struct Repository {
  String Name;
  NIMBREL_RECORD(Repository, NIMBREL_FIELD(Name))
};
struct User {
  String Login;
  NIMBREL_RECORD(User, NIMBREL_FIELD(Login))
};
// Names an interface. It serves as the record inside a Fallback, but as an alternative it could
// never match, since __typename gives the name of an object type.
struct Node {
  ID Id;
  NIMBREL_RECORD(Node, NIMBREL_FIELD(Id))
};
// Misspelt so that it matches no type of the schema, with Issue near enough to be suggested.
struct Issu {
  String Title;
  NIMBREL_RECORD(Issu, NIMBREL_FIELD(Title))
};
}  // namespace alt

// The search field returns a union, so the alternatives have to cover its members, Issue and
// Repository, or a Fallback must take the rest.
template <class... Alternatives>
struct UnionSearch {
  std::vector<OneOf<Alternatives...>> Search;
  NIMBREL_RECORD(UnionSearch, NIMBREL_FIELD(Search, "search(first: 3)"))
};

// The node field returns an interface; the objects to cover are those that implement it: User,
// Repository and Issue.
template <class... Alternatives>
struct InterfaceNode {
  std::optional<OneOf<Alternatives...>> Node;
  NIMBREL_RECORD(InterfaceNode, NIMBREL_FIELD(Node, "node(id: \"1\")"))
};

TEST(Check, OneOfAlternativesAgainstUnionsAndInterfaces) {
  // The extra parentheses keep the commas between template arguments from being read as separators
  // of the macro's arguments.
  EXPECT_EQ((CheckQuery<UnionSearch<alt::Issue, alt::Repository>>(schema()).size()), 0u);
  // Issue alone would leave Repository without an alternative, which is an error in the table
  // below; the empty Fallback takes it without selecting any fields.
  EXPECT_EQ((CheckQuery<UnionSearch<alt::Issue, Fallback<>>>(schema()).size()), 0u);
  EXPECT_EQ((CheckQuery<InterfaceNode<alt::Issue, alt::User, alt::Repository>>(schema()).size()),
            0u);
  // The Fallback may hold a record, whose fields are then checked against the interface itself: id
  // can be read on any Node.
  EXPECT_EQ((CheckQuery<InterfaceNode<alt::User, Fallback<alt::Node>>>(schema()).size()), 0u);
}

// One row of the table: a check to run and the finding it must contain. The string views refer to
// string literals, so they outlive the table.
struct Case {
  std::string_view name;
  // A callable, so that the check runs inside the loop, under the trace that names the case.
  std::function<std::vector<Finding>()> check;
  Severity severity;
  // Compared as an ending, so a row may leave out the outer scopes, as "Nodes::State" does.
  std::string_view member;
  // Compared in full, unlike member and text. It is the path in the response, and empty for a
  // finding about a variable or a whole record.
  std::string_view path;
  std::string_view text;
  // The line in the test schema's text that the finding points to, or 0 where it points to none.
  // Adding or removing lines in that schema shifts these numbers.
  std::size_t schemaLine;
};

TEST(Check, EachRuleNamesThePlaceAndWhatToDo) {
  const Schema& s = schema();
  // The lambdas below hold this and the schema by reference, which works because they are called
  // before the function ends.
  const Variables owner{{"owner", String()}};
  const Case cases[] = {
      {"unknown field", [&] { return CheckQuery<Misspelt>(s, owner); }, Severity::Error,
       "Misspelt::Repository::Stras", "repository.stras",
       "Repository has no field \"stras\"; did you mean \"stars\"?", 9},
      {"Int member of a String field", [&] { return CheckQuery<IntForString>(s, owner); },
       Severity::Error, "IntForString::Repository::Name", "repository.name",
       "the field is String!, the member Int, which cannot hold it", 11},
      {"String member of an Int field", [&] { return CheckQuery<StringForInt>(s, owner); },
       Severity::Error, "StringForInt::Repository::Stars", "repository.stars",
       "the field is Int!, the member String", 12},
      {"list member of a single field", [&] { return CheckQuery<ListForSingle>(s, owner); },
       Severity::Error, "ListForSingle::Repository::Name", "repository.name",
       "the field is a single String!, the member list of String", 11},
      {"record member of a scalar field", [&] { return CheckQuery<RecordForScalar>(s, owner); },
       Severity::Error, "RecordForScalar::Repository::Name", "repository.name",
       "the field is the scalar String, which has no selection set", 11},
      {"scalar member of an object field", [&] { return CheckQuery<ScalarForObject>(s, owner); },
       Severity::Error, "ScalarForObject::Repository::Owner", "repository.owner",
       "the field is the object type User, which needs a selection set", 14},
      {"nullable field into a plain member", [&] { return CheckQuery<NullIntoPlain>(s, owner); },
       Severity::Warning, "NullIntoPlain::Repository::Owner", "repository.owner",
       "the field User may be null", 14},
      {"deprecated field", [&] { return CheckQuery<Deprecated>(s, owner); }, Severity::Warning,
       "Deprecated::Repository::OldName", "repository.oldName",
       "Repository.oldName is deprecated: Use name.", 15},
      {"missing required argument", [&] { return CheckQuery<MissingArgument>(s, owner); },
       Severity::Error, "MissingArgument::Repository", "repository",
       "Query.repository requires the argument name (String!)", 2},
      {"unknown argument", [&] { return CheckQuery<UnknownArgument>(s, owner); }, Severity::Error,
       "UnknownArgument::Repository", "repository",
       "Query.repository has no argument \"nam\"; did you mean \"name\"?", 2},
      {"literal of the wrong type", [&] { return CheckQuery<LiteralOfWrongType>(s, owner); },
       Severity::Error, "LiteralOfWrongType::Repository", "repository",
       "Query.repository(name:) wants String!, not 5: a string is quoted", 2},
      {"undefined variable", [&] { return CheckQuery<UndefinedVariable>(s, owner); },
       Severity::Error, "UndefinedVariable::Repository", "repository",
       "uses the variable $login, which is not defined", 2},
      {"unused variable",
       [&] {
         // The two variables the record needs, plus x. The finding is about the variable list, so
         // its member is $x and its path is empty.
         return CheckQuery<RepoQuery>(s, {{"owner", String()}, {"n", Int()}, {"x", Int()}});
       },
       Severity::Error, "$x", "", "the variable $x is defined but no tag uses it", 0},
      {"variable of another type",
       [&] {
         // Just the type differs: ID() declares ID!, and a variable must match the argument's type
         // even though both are sent as strings.
         return CheckQuery<RepoQuery>(s, {{"owner", ID()}, {"n", Int()}});
       },
       Severity::Error, "RepoQuery::Repository", "repository",
       "the variable $owner is ID!, but Query.repository(owner:) wants String!", 2},
      {"nullable variable in a non-null place",
       [&] {
         // The optional holds a value, yet the variable is still declared as the nullable String:
         // the type decides, not what it holds at the time.
         return CheckQuery<RepoQuery>(
             s, {{"owner", std::optional<String>(String("o"))}, {"n", Int()}});
       },
       Severity::Error, "RepoQuery::Repository", "repository",
       "the variable $owner is String, but Query.repository(owner:) wants String!", 2},
      {"variable of a type the schema lacks",
       [&] {
         // Float() declares $n as Float!. The finding is placed at Issues, whose tag uses $n, and
         // not at the variable.
         return CheckQuery<RepoQuery>(s, {{"owner", std::string()}, {"n", Float()}});
       },
       Severity::Error, "RepoQuery::Repository::Issues", "repository.issues",
       "the variable $n is Float!, but Repository.issues(first:) wants Int!", 13},
      {"unknown directive", [&] { return CheckQuery<UnknownDirective>(s, owner); }, Severity::Error,
       "UnknownDirective::Repository::Name", "repository.name",
       "the schema has no directive @cached", 0},
      {"directive without its argument",
       [&] { return CheckQuery<DirectiveWithoutArgument>(s, owner); }, Severity::Error,
       "DirectiveWithoutArgument::Repository::Name", "repository.name",
       "@skip requires the argument if (Boolean!)", 0},
      {"tag that is no field", [&] { return CheckQuery<BadTag>(s, owner); }, Severity::Error,
       "BadTag::Repository::Name", "repository",
       "the tag \"name(first: )\" is no field: expected a value, found \")\"", 0},
      {"fragment on an impossible type",
       [&] { return CheckQuery<FragmentOnImpossibleType>(s, owner); }, Severity::Error,
       "FragmentOnImpossibleType::Repository::OnUser", "repository", "no Repository can be a User",
       19},
      {"fragment on an unknown type", [&] { return CheckQuery<FragmentOnUnknownType>(s, owner); },
       Severity::Error, "FragmentOnUnknownType::Repository::OnUser", "repository",
       "the fragment's type Usr is not in the schema; did you mean \"User\"?", 0},
      {"boolean literal of the wrong kind",
       [&] { return CheckQuery<EnumLiteralUnknown>(s, owner); }, Severity::Error,
       "EnumLiteralUnknown::Repository", "repository", "@include(if:) wants Boolean!, not yes", 0},
      {"Int literal outside 32 bits", [&] { return CheckQuery<IntOutOfRange>(s, owner); },
       Severity::Error, "IntOutOfRange::Repository::Issues", "repository.issues",
       "Repository.issues(first:) wants Int!, not 3000000000, outside 32 bits", 13},
      {"enum literal the schema lacks", [&] { return CheckQuery<EnumValueUnknown>(s, owner); },
       Severity::Error, "EnumValueUnknown::Repository::Issues", "repository.issues",
       "IssueState has no value MERGED", 21},
      {"enum lacking a server value", [&] { return CheckQuery<StateQuery<ShortState>>(s, owner); },
       Severity::Error, "Nodes::State", "repository.issues.nodes.state",
       "the enum IssueState lacks IssueState's values CLOSED: an answer with one fails", 21},
      {"enum lacking a value, with a fallback",
       [&] { return CheckQuery<StateQuery<OpenState>>(s, owner); }, Severity::Warning,
       "Nodes::State", "repository.issues.nodes.state",
       "lacks IssueState's values CLOSED, which decode as its UnknownNames value", 21},
      {"enum with a value the server lacks",
       [&] { return CheckQuery<StateQuery<WideState>>(s, owner); }, Severity::Warning,
       "Nodes::State", "repository.issues.nodes.state",
       "has the value MERGED, which IssueState lacks", 21},
      {"record that holds its own type", [&] { return CheckQuery<Recursive>(s); }, Severity::Error,
       "Recursive::Viewer::Friends", "viewer.friends",
       "the record User holds its own type here, so the document has no selection set", 19},
      {"array of records", [&] { return CheckQuery<ArrayOfRecords::R>(s); }, Severity::Error,
       "R::Search", "search", "a fixed-length array is written without a selection set", 4},
      {"input record missing a required field",
       [&] { return CheckInput<ShortInput>(s, "AddIssueInput"); }, Severity::Error, "ShortInput",
       "", "the input object AddIssueInput requires the field title (String!)", 23},
      {"input record member the input object lacks",
       [&] { return CheckInput<ShortInput>(s, "AddIssueInput"); }, Severity::Error,
       "ShortInput::Titel", "titel",
       "the input object AddIssueInput has no field \"titel\"; did you mean \"title\"?", 23},
      {"input enum value the server lacks",
       [&] { return CheckInput<ShortInput>(s, "AddIssueInput"); }, Severity::Error,
       "ShortInput::State", "state",
       "has the value MERGED, which IssueState lacks: the server refuses it when it is sent", 21},
      {"input record of the declared names",
       [&] { return CheckInput<PlainNamesInput>(s, "AddIssueInput"); }, Severity::Error,
       "PlainNamesInput::RepositoryId", "RepositoryId",
       "(NIMBREL_INPUT_RECORD sends lowerCamel names)", 23},
      {"input record the schema lacks", [&] { return CheckInput<NestedInput>(s); }, Severity::Error,
       "NestedInput", "", "the schema has no input object \"NestedInput\"", 0},
      {"variable's input record against its input object",
       [&] {
         // Unlike CheckInput, a variable cannot be given another type name: it is declared after
         // its record, as ShortInput!, which the schema does not have.
         return CheckMutation<AddIssueMutation>(s, {{"input", ShortInput{}}});
       },
       Severity::Error, "$input", "",
       "the variable $input is declared ShortInput!, a type the schema lacks", 0},
      {"operation kind the schema lacks", [&] { return CheckSubscription<Subscribe>(s); },
       Severity::Error, "Subscribe", "",
       "the schema has no subscription type: it runs no subscriptions", 0},
      {"OneOf without an alternative for a possible type",
       [&] { return CheckQuery<UnionSearch<alt::Issue>>(s); }, Severity::Error,
       "UnionSearch::Search", "search",
       "an object of type Repository fails the decoding, since no alternative names it", 4},
      {"OneOf of an interface without all its objects",
       [&] { return CheckQuery<InterfaceNode<alt::User>>(s); }, Severity::Error,
       "InterfaceNode::Node", "node", "an object of type Repository, Issue fails the decoding", 3},
      {"OneOf alternative the union cannot be",
       [&] { return CheckQuery<UnionSearch<alt::Issue, alt::Repository, alt::User>>(s); },
       Severity::Error, "UnionSearch::Search::User", "search",
       "no SearchResult can be a User: the alternative's fragment never applies here", 19},
      {"OneOf alternative named after no type",
       [&] { return CheckQuery<UnionSearch<alt::Issu, Fallback<>>>(s); }, Severity::Error,
       "UnionSearch::Search::Issu", "search",
       "which is no object, interface or union type of the schema; did you mean \"Issue\"?", 0},
      {"OneOf alternative naming an interface",
       [&] { return CheckQuery<InterfaceNode<alt::Node, Fallback<>>>(s); }, Severity::Error,
       "InterfaceNode::Node::Node", "node",
       "the alternative Node is no object type, and __typename names object types only", 8},
      {"OneOf alternative's unknown field",
       [&] { return CheckQuery<UnionSearch<alt::User, Fallback<alt::Issue>>>(s); }, Severity::Error,
       "UnionSearch::Search::Issue::Title", "search.title", "SearchResult has no field \"title\"",
       20},
      {"mutation record run as a query",
       [&] {
         // The record is valid for a mutation; CheckQuery starts from the Query type, so its first
         // field is already unknown.
         return CheckQuery<AddIssueMutation>(s, {{"input", AddIssueInput{}}});
       },
       Severity::Error, "AddIssueMutation::AddIssue", "addIssue", "Query has no field \"addIssue\"",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Finding> findings = c.check();
    const Finding* match = nullptr;
    for (const Finding& f : findings) {
      // The first finding that contains the text is taken, and others are allowed beside it, since
      // several records here break more than one rule. The pointer stays valid because findings is
      // not changed afterwards.
      if (match == nullptr && f.text.find(c.text) != std::string::npos) match = &f;
    }
    // Gathers the formatted findings, so that a failed comparison shows what the checker did
    // report.
    std::string all;
    for (const Finding& f : findings) all += FormatFinding(f) + "\n";
    // Must be an ASSERT, since the lines below read through the pointer. It leaves the whole test,
    // so the cases after a missing finding do not run.
    ASSERT_NE(match, nullptr) << all;
    EXPECT_EQ(match->severity, c.severity) << all;
    EXPECT_TRUE(match->member.ends_with(c.member)) << match->member;
    EXPECT_EQ(match->path, c.path);
    EXPECT_EQ(match->schemaLine, c.schemaLine) << all;
    // Checked for errors alone: a warning row makes no claim about HasErrors, as its record may
    // draw other findings.
    if (c.severity == Severity::Error) {
      EXPECT_TRUE(HasErrors(findings));
    }
  }
}

// Unlike the table, this requires exactly one finding, so it also shows that a misspelt field does
// not set off further ones.
TEST(Check, FindingsNameTheRecordsDescription) {
  const auto findings = CheckQuery<Misspelt>(schema(), {{"owner", String()}});
  ASSERT_EQ(findings.size(), 1u);
  // Just the ending is compared, since the directory in front depends on how the build names its
  // sources.
  EXPECT_TRUE(findings[0].file.ends_with("check_test.cpp")) << findings[0].file;
  // Any line above zero will do, so edits to this file do not break the test.
  EXPECT_GT(findings[0].line, 0u);
  // Fixes the whole format: severity, member, path in parentheses, text, then the schema line.
  EXPECT_EQ(FormatFinding(findings[0]),
            "error: Misspelt::Repository::Stras (repository.stras): Repository has no field "
            "\"stras\"; did you mean \"stars\"? (schema line 9)");
}

TEST(Check, SeesTheDocumentTheBuilderWrites) {
  // The checker and the builder walk one description: what passes is what is sent.
  RepoQuery q;
  // The record is empty, with no repository and no nodes, yet the selection is complete: it comes
  // from the description and not from the values. The variables are expected as $n before $owner
  // although the list gives owner first, so the order written is not the order given.
  EXPECT_EQ(constructQuery(ref(q), kRepoVariables),
            "query($n:Int!$owner:String!){repository(owner: $owner, name: \"nimbrel\")"
            "{id,name,stars,issues(first: $n, states: [OPEN]){nodes{title,state,score},"
            "totalCount}}}");
}

}  // namespace
}  // namespace nimbrel::graphql
