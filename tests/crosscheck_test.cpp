// The checker against graphql-js's validate(): documents written from records over the
// public schema (sandbox/node_modules/@octokit/graphql-schema) and the tests' own schema,
// valid ones and ones with one seeded fault each. The checker refuses exactly the
// documents validate() refuses, and finds each seeded member fault that validate() cannot
// see, since the document it writes is valid.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/graphql/enum.h"
#include "nimbrel/graphql/one_of.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/json/writer.h"
#include "nimbrel/schema/check.h"
#include "nimbrel/schema/schema.h"
#include "tests/support/check_schema.h"

namespace nimbrel::graphql {
namespace {

// Read during static initialisation, before a test runs. The test checks its size before it builds
// the corpus, because the first schemaNamed call parses this text.
const std::string kPublicSdl = testing::publicSchemaText("graphql");

// The first call parses both schemas, whichever one is asked for, and later calls reuse them. The
// returned reference stays good until the program ends. Every name other than "public" gives the
// local schema, so a misspelt name is not reported.
const Schema& schemaNamed(std::string_view name) {
  static const auto parse = [](std::string_view text) {
    auto [s, err] = ParseSchema(text);
    // This check does not stop the run: after a parse error the schema that came back is still
    // used, so later mismatches may only be consequences of this failure.
    EXPECT_FALSE(err) << err.message();
    // A structured binding is not moved implicitly on return, so without std::move the whole
    // schema would be copied.
    return std::move(s);
  };
  static const Schema publicSchema = parse(kPublicSdl);
  static const Schema local = parse(testing::kCheckSchema);
  return name == "public" ? publicSchema : local;
}

// What the checker must report for a document. Document needs an error marked refused, and
// validate() must object too. Member needs an error that is not marked refused, and MemberWarning
// a warning with no error at all. DocumentUnjudged needs a refusal like Document, but validate()'s
// verdict is not compared. None forbids errors.
enum class Seeded { None, Document, Member, MemberWarning, DocumentUnjudged };

// One case of the corpus. The checker's findings are stored when the case is built; validate()'s
// verdict arrives later and is matched to the case by its index in the vector.
struct Doc {
  std::string name;
  std::string schema;  // "public" or "local"
  Seeded seeded;
  std::string document;
  std::vector<Finding> findings;
};

// Builds one case by writing the document from a default-constructed R and checking the type R
// with the same kind and variables, so both judges see the same operation.
template <class R>
Doc operation(std::string name, std::string schema, Seeded seeded, RootOperation kind,
              const Variables& vars = {}) {
  R r;
  Doc d{std::move(name), std::move(schema), seeded, {}, {}};
  // A kind that is neither Query nor Mutation is written as a subscription.
  d.document = kind == RootOperation::Query      ? constructQuery(ref(r), vars)
               : kind == RootOperation::Mutation ? constructMutation(ref(r), vars)
                                                 : constructSubscription(ref(r), vars);
  // Uses d.schema because the parameter was moved into d above and no longer holds the name.
  d.findings = Check(schemaNamed(d.schema), kind, typeOf<R>(), vars);
  return d;
}

template <class R>
Doc query(std::string name, std::string schema, Seeded seeded, const Variables& vars = {}) {
  return operation<R>(std::move(name), std::move(schema), seeded, RootOperation::Query, vars);
}

// One field of a record: `Name` holds `Member` of `Type`, written as `Tag`.
#define ONE_FIELD(Name, Type, Member, Tag)           \
  struct Name {                                      \
    Type Member;                                     \
    NIMBREL_RECORD(Name, NIMBREL_FIELD(Member, Tag)) \
  }

// A record under the repository field, which both schemas have.
template <class Inner>
struct InRepo {
  // Optional, because a plain member for a nullable field brings a warning of its own, and such a
  // warning would let a MemberWarning case pass without its seeded fault.
  std::optional<Inner> Repository;
  NIMBREL_RECORD(InRepo, NIMBREL_FIELD(Repository, "repository(owner: \"o\", name: \"n\")"))
};

// This enum and the two after it all claim the GraphQL name IssueState, so each is held against
// the same schema enum. This one matches it, HalfState lacks CLOSED and MoreState adds MERGED.
enum class IssueState { Closed, Open };
NIMBREL_ENUM(IssueState, "IssueState", {IssueState::Closed, "CLOSED"}, {IssueState::Open, "OPEN"})
enum class HalfState { Open };
NIMBREL_ENUM(HalfState, "IssueState", {HalfState::Open, "OPEN"})
enum class MoreState { Closed, Open, Merged };
NIMBREL_ENUM(MoreState, "IssueState", {MoreState::Closed, "CLOSED"}, {MoreState::Open, "OPEN"},
             {MoreState::Merged, "MERGED"})

// A scalar whose GraphQL name neither schema has.
struct Nope {
  // The marshalling functions only make the type usable as a scalar: reading accepts any input and
  // writing gives an empty JSON string. What the test needs is the name below, which ends up as
  // the type of a variable.
  std::string text;
  Error UnmarshalJSON(std::string_view) { return {}; }
  Error MarshalJSON(std::string& out) const {
    out += "\"\"";
    return {};
  }
  static constexpr std::string_view graphqlName = "Nope";
};

// Valid records.
struct PublicRepo {
  // Members may sit several levels down and still use the operation's variables: $n in the issues
  // tag below is supplied by kPublicRepoVars, just like $owner and $name on the root field.
  struct Repository {
    String Name;
    Int StargazerCount;
    struct Issues {
      struct Node {
        String Title;
        Int Number;
        IssueState State;
        struct Author {
          String Login;
          NIMBREL_RECORD(Author, NIMBREL_FIELD(Login))
        };
        std::optional<Author> Author;
        NIMBREL_RECORD(Node, NIMBREL_FIELD(Title), NIMBREL_FIELD(Number), NIMBREL_FIELD(State),
                       NIMBREL_FIELD(Author))
      };
      std::vector<std::optional<Node>> Nodes;
      Int TotalCount;
      NIMBREL_RECORD(Issues, NIMBREL_FIELD(Nodes), NIMBREL_FIELD(TotalCount))
    } Issues;
    NIMBREL_RECORD(Repository, NIMBREL_FIELD(Name), NIMBREL_FIELD(StargazerCount),
                   NIMBREL_FIELD(Issues, "issues(first: $n, states: [OPEN])"))
  };
  std::optional<Repository> Repository;
  NIMBREL_RECORD(PublicRepo, NIMBREL_FIELD(Repository, "repository(owner: $owner, name: $name)"))
};
// The C++ type of each value decides the declared variable type, and the values themselves stay at
// their defaults. A plain String() declares a non-null variable; the std::optional<String>() used
// further down for the same owner argument declares a nullable one, which is a fault there.
const Variables kPublicRepoVars{{"owner", String()}, {"name", String()}, {"n", Int()}};

struct PublicSearch {
  struct Search {
    Int IssueCount;
    struct Node {
      String Typename;
      // ONE_FIELD expands to a struct without the closing semicolon, so a member can be declared
      // right behind it. Here that defines OnIssue and the member Issue in one go.
      ONE_FIELD(OnIssue, String, Title, "title") Issue;
      ONE_FIELD(OnPull, String, Title, "title") Pull;
      NIMBREL_RECORD(Node, NIMBREL_FIELD(Typename, "__typename"),
                     NIMBREL_FIELD(Issue, "... on Issue"),
                     NIMBREL_FIELD(Pull, "... on PullRequest"))
    };
    std::vector<std::optional<Node>> Nodes;
    NIMBREL_RECORD(Search, NIMBREL_FIELD(IssueCount), NIMBREL_FIELD(Nodes))
  } Search;
  NIMBREL_RECORD(PublicSearch, NIMBREL_FIELD(Search, "search(query: $q, type: ISSUE, first: 10)"))
};

struct PublicViewer {
  struct Viewer {
    String Login;
    std::optional<String> Bio;
    ONE_FIELD(Repos, Int, TotalCount, "totalCount") Repositories;
    NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login), NIMBREL_FIELD(Bio),
                   NIMBREL_FIELD(Repositories, "repositories(first: 5, isFork: false)"))
  } Viewer;
  // The directive is part of the tag and so goes into the document with the field; its $show has
  // to come from the variables passed with this record.
  NIMBREL_RECORD(PublicViewer, NIMBREL_FIELD(Viewer, "viewer @include(if: $show)"))
};

// An input record is matched to the schema's input object by its struct name. That is why the
// faulty versions below live in namespaces of their own instead of having different names.
struct AddStarInput {
  ID StarrableID;
  std::optional<String> ClientMutationID;
  NIMBREL_INPUT_RECORD(AddStarInput, NIMBREL_FIELD(StarrableID, "starrableId"),
                       NIMBREL_FIELD(ClientMutationID, "clientMutationId"))
};
struct PublicStar {
  struct AddStar {
    struct Starrable {
      Int StargazerCount;
      Boolean ViewerHasStarred;
      NIMBREL_RECORD(Starrable, NIMBREL_FIELD(StargazerCount), NIMBREL_FIELD(ViewerHasStarred))
    };
    std::optional<Starrable> Starrable;
    NIMBREL_RECORD(AddStar, NIMBREL_FIELD(Starrable))
  };
  std::optional<AddStar> AddStar;
  NIMBREL_RECORD(PublicStar, NIMBREL_FIELD(AddStar, "addStar(input: $input)"))
};
// Input records under the input objects' names, each with one fault.
namespace missing {
// Leaves out starrableId, which the input object requires. The document names only the variable's
// type and not the record's members, so it stays valid and only the checker can notice.
struct AddStarInput {
  String ClientMutationID;
  NIMBREL_INPUT_RECORD(AddStarInput, NIMBREL_FIELD(ClientMutationID, "clientMutationId"))
};
// Leaves out title, which the matching AddIssueInput further down does have.
struct AddIssueInput {
  ID RepositoryID;
  NIMBREL_INPUT_RECORD(AddIssueInput, NIMBREL_FIELD(RepositoryID, "repositoryId"))
};
}  // namespace missing
namespace unknown {
// Has the required starrableId, so its only fault is Note, a member the input object does not
// know.
struct AddStarInput {
  ID StarrableID;
  String Note;
  NIMBREL_INPUT_RECORD(AddStarInput, NIMBREL_FIELD(StarrableID, "starrableId"), NIMBREL_FIELD(Note))
};
}  // namespace unknown

struct LocalRepo {
  struct Repository {
    ID Id;
    String Name;
    Int Stars;
    // Here ONE_FIELD is closed at once and defines only the type, since the member needs it
    // wrapped in std::optional and NullIntoPlainLocal uses the same type again.
    ONE_FIELD(OwnerLogin, String, Login, "login");
    std::optional<OwnerLogin> Owner;
    NIMBREL_RECORD(Repository, NIMBREL_FIELD(Id), NIMBREL_FIELD(Name), NIMBREL_FIELD(Stars),
                   NIMBREL_FIELD(Owner))
  };
  std::optional<Repository> Repository;
  NIMBREL_RECORD(LocalRepo, NIMBREL_FIELD(Repository, "repository(owner: $owner, name: \"x\")"))
};

struct LocalAdd {
  ONE_FIELD(Issue, ID, Id, "id");
  std::optional<Issue> AddIssue;
  NIMBREL_RECORD(LocalAdd, NIMBREL_FIELD(AddIssue, "addIssue(input: $input)"))
};
struct AddIssueInput {
  ID RepositoryID;
  String Title;
  NIMBREL_INPUT_RECORD(AddIssueInput, NIMBREL_FIELD(RepositoryID, "repositoryId"),
                       NIMBREL_FIELD(Title))
};
namespace wrong {
// Complete apart from State, whose enum can hold MERGED. In an input record that is an error,
// because the client could send a value the server does not accept; the same enum in a result is
// only a warning.
struct AddIssueInput {
  ID RepositoryID;
  String Title;
  MoreState State;
  NIMBREL_INPUT_RECORD(AddIssueInput, NIMBREL_FIELD(RepositoryID, "repositoryId"),
                       NIMBREL_FIELD(Title), NIMBREL_FIELD(State))
};
}  // namespace wrong

struct LocalSearch {
  struct Result {
    String Typename;
    ONE_FIELD(OnIssue, String, Title, "title") Issue;
    ONE_FIELD(OnRepo, String, Name, "name") Repo;
    NIMBREL_RECORD(Result, NIMBREL_FIELD(Typename, "__typename"),
                   NIMBREL_FIELD(Issue, "... on Issue"), NIMBREL_FIELD(Repo, "... on Repository"))
  };
  std::vector<Result> Search;
  NIMBREL_RECORD(LocalSearch, NIMBREL_FIELD(Search, "search(first: 3)"))
};

// Seeded document faults, each in one field under the repository.
ONE_FIELD(UnknownPublic, String, Nam, "nam");
ONE_FIELD(UnknownLocal, Int, Stras, "stras");
ONE_FIELD(ArgumentPublic, String, Name, "name(first: 1)");
ONE_FIELD(ArgumentLocal, Int, Stars, "stars(first: 1)");
// A well-formed selection for the issues field, shared by the records below so that the only fault
// in each is in its arguments or variables.
ONE_FIELD(Counted, Int, TotalCount, "totalCount");
ONE_FIELD(LiteralPublic, Counted, Issues, "issues(first: \"ten\")");
ONE_FIELD(LiteralLocal, Counted, Issues, "issues(first: 1.5)");
ONE_FIELD(RangePublic, Counted, Issues, "issues(first: 3000000000)");
// The largest Int is 2147483647, so 2147483648 is the first value past the 32-bit range. The
// public variant is well beyond it with 3000000000.
ONE_FIELD(RangeLocal, Counted, Issues, "issues(first: 2147483648)");
ONE_FIELD(EnumPublic, Counted, Issues, "issues(first: 1, states: [MERGED])");
ONE_FIELD(EnumLocal, Counted, Issues, "issues(first: 1, states: [OPEN, MERGED])");
// Enum literals are written bare in GraphQL, so the quoted "OPEN" is a string and is refused even
// though the enum has a value of that name.
ONE_FIELD(EnumAsString, Counted, Issues, "issues(first: 1, states: [\"OPEN\"])");
// The record itself is sound. The corpus reuses it with different variables, and the fault lies in
// the type given to $n or in an extra variable.
ONE_FIELD(VariableIssues, Counted, Issues, "issues(first: $n)");
// Uses $m, while the corpus passes no variables at all with this record; the local variant does
// the same with $s.
ONE_FIELD(UndefinedPublic, Counted, Issues, "issues(first: $m)");
ONE_FIELD(UndefinedLocal, Counted, Issues, "issues(first: 1, states: $s)");
ONE_FIELD(NameRecord, String, X, "x");
// A record as the member makes the writer add a selection set, which the scalar field name cannot
// have. ObjectPublic is the reverse: a scalar member leaves the object field owner without one.
ONE_FIELD(LeafPublic, NameRecord, Name, "name");
ONE_FIELD(LeafLocal, NameRecord, Stars, "stars");
ONE_FIELD(ObjectPublic, String, Owner, "owner");
ONE_FIELD(ObjectLocal, Int, Issues, "issues(first: 1)");
ONE_FIELD(LoginOnly, String, Login, "login");
// The type exists, but a repository can never be a User, so the fragment could never apply.
// UnknownTypePublic below instead names a type that does not exist.
ONE_FIELD(ImpossiblePublic, LoginOnly, OnUser, "... on User");
ONE_FIELD(ImpossibleLocal, LoginOnly, OnIssue, "... on Issue");
ONE_FIELD(UnknownTypePublic, LoginOnly, OnUser, "... on Usr");
ONE_FIELD(UnknownTypeLocal, LoginOnly, OnUser, "... on Issu");
ONE_FIELD(DirectivePublic, String, Name, "name @cached");
ONE_FIELD(DirectiveLocal, String, Name, "name @live(every: 1)");
// The directive is defined by GraphQL itself but belongs in schema definitions, not on a field of
// a query. The same goes for specifiedBy in the next record.
ONE_FIELD(LocationPublic, String, Name, "name @deprecated");
ONE_FIELD(LocationLocal, String, Name, "name @specifiedBy(url: \"x\")");
// Lacks the required if argument. The local variant gives one, but with the Int 1 where a Boolean
// is needed.
ONE_FIELD(DirectiveArgPublic, String, Name, "name @include");
ONE_FIELD(DirectiveArgLocal, String, Name, "name @skip(if: 1)");
// Both fields are aliased to n, so two different fields would have to share one key of the
// response.
struct KeysPublic {
  String A;
  std::optional<String> B;
  NIMBREL_RECORD(KeysPublic, NIMBREL_FIELD(A, "n: name"), NIMBREL_FIELD(B, "n: description"))
};
// Both members ask for issues without an alias but with first: 1 and first: 2, so the results
// cannot be merged under the key issues.
struct KeysLocal {
  String A;
  Counted B;
  Counted C;
  NIMBREL_RECORD(KeysLocal, NIMBREL_FIELD(A, "name"), NIMBREL_FIELD(B, "issues(first: 1)"),
                 NIMBREL_FIELD(C, "issues(first: 2)"))
};
ONE_FIELD(TitleOnly, String, Title, "title");
// A fixed-size array of records where a std::vector would be accepted, as in PublicRepo. Both
// judges are expected to refuse the resulting document.
struct ArrayNodes {
  std::array<TitleOnly, 2> Nodes;
  NIMBREL_RECORD(ArrayNodes, NIMBREL_FIELD(Nodes))
};
ONE_FIELD(ArrayIssues, ArrayNodes, Issues, "issues(first: 2)");
// std::vector may be declared with a type that is still incomplete, which lets the record hold
// itself. Such a type has no finite selection set, so the checker has to refuse it rather than
// follow it down.
struct SelfPublic {
  String Login;
  std::vector<SelfPublic> Following;
  NIMBREL_RECORD(SelfPublic, NIMBREL_FIELD(Login), NIMBREL_FIELD(Following, "... on User"))
};
ONE_FIELD(SelfPublicQuery, SelfPublic, Viewer, "viewer");
struct SelfLocal {
  String Login;
  std::vector<SelfLocal> Friends;
  NIMBREL_RECORD(SelfLocal, NIMBREL_FIELD(Login), NIMBREL_FIELD(Friends))
};
ONE_FIELD(SelfLocalQuery, SelfLocal, Viewer, "viewer");
// The inner ONE_FIELD works as an argument because the preprocessor expands arguments fully before
// it substitutes them, so the commas inside do not split it again. The seeded fault is that node
// is asked for without its required id.
ONE_FIELD(NodeNoID, ONE_FIELD(N, ID, Id, "id"), Node, "node");
ONE_FIELD(UserNoLogin, LoginOnly, User, "user");

// Seeded member faults: the document is valid, the member does not fit.
ONE_FIELD(IntForString, Int, Name, "name");
ONE_FIELD(StringForInt, String, Stars, "stargazerCount");
ONE_FIELD(LocalStringForInt, String, Stars, "stars");
ONE_FIELD(BoolForID, Boolean, Id, "id");
ONE_FIELD(ListForName, std::vector<String>, Name, "name");
// An optional single record for nodes, which is a list. The selection set is written the same
// either way, so the document does not show the fault.
ONE_FIELD(SingleNodes, std::optional<TitleOnly>, Nodes, "nodes");
ONE_FIELD(IssuesNodesSingle, SingleNodes, Issues, "issues(first: 1)");
struct StateNode {
  IssueState State;
  NIMBREL_RECORD(StateNode, NIMBREL_FIELD(State))
};
// One query shape for both faulty enums: E is the only thing that changes, so a different finding
// comes from the enum alone.
template <class E>
struct StateIssues {
  struct Node {
    E State;
    NIMBREL_RECORD(Node, NIMBREL_FIELD(State))
  };
  struct Issues {
    std::vector<std::optional<Node>> Nodes;
    NIMBREL_RECORD(Issues, NIMBREL_FIELD(Nodes))
  } Issues;
  NIMBREL_RECORD(StateIssues, NIMBREL_FIELD(Issues, "issues(first: 1)"))
};
ONE_FIELD(NullIntoPlainPublic, String, Description, "description");
ONE_FIELD(NullIntoPlainLocal, LocalRepo::Repository::OwnerLogin, Owner, "owner");
ONE_FIELD(DeprecatedPublic, Boolean, Squash, "squashPrTitleUsedAsDefault");
// Optional, so that the deprecation is the fault under test and not a null that a plain member
// could not hold.
ONE_FIELD(DeprecatedLocal, std::optional<String>, OldName, "oldName");
ONE_FIELD(NameOnly, String, Name, "name");

// A OneOf's alternatives under the names of the public schema's types.
namespace alt {
ONE_FIELD(Issue, String, Title, "title");
ONE_FIELD(PullRequest, String, Title, "title");
ONE_FIELD(Bot, String, Login, "login");
}  // namespace alt
// The alternatives decide the seeded fault. With Fallback<> a result of another type still has
// somewhere to go; without it, a union type not listed has none, which is a member error. An
// alternative outside the union, such as Bot, spoils the document itself.
template <class... Alternatives>
struct SearchOneOf {
  struct Search {
    std::vector<std::optional<OneOf<Alternatives...>>> Nodes;
    NIMBREL_RECORD(Search, NIMBREL_FIELD(Nodes))
  } Search;
  NIMBREL_RECORD(SearchOneOf, NIMBREL_FIELD(Search, "search(query: \"q\", type: ISSUE, first: 5)"))
};

std::vector<Doc> corpus() {
  using S = Seeded;
  const Variables none;
  const Variables n{{"n", Int()}};
  std::vector<Doc> docs;
  const auto add = [&](Doc d) { docs.push_back(std::move(d)); };
  // Valid documents.
  add(query<PublicRepo>("valid: repository and issues", "public", S::None, kPublicRepoVars));
  add(query<PublicSearch>("valid: union fragments", "public", S::None, {{"q", String()}}));
  add(query<PublicViewer>("valid: directive on the root field", "public", S::None,
                          {{"show", Boolean()}}));
  add(operation<PublicStar>("valid: mutation with an input record", "public", S::None,
                            RootOperation::Mutation, {{"input", AddStarInput{}}}));
  add(query<LocalRepo>("valid: local repository", "local", S::None, {{"owner", String()}}));
  add(operation<LocalAdd>("valid: local mutation", "local", S::None, RootOperation::Mutation,
                          {{"input", AddIssueInput{}}}));
  add(query<LocalSearch>("valid: local union", "local", S::None));
  add(query<SearchOneOf<alt::Issue, alt::PullRequest, Fallback<>>>("valid: OneOf", "public",
                                                                   S::None));
  add(query<SearchOneOf<alt::Issue, alt::Bot, Fallback<>>>("OneOf alternative the union cannot be",
                                                           "public", S::Document));
  add(query<SearchOneOf<alt::Issue, alt::PullRequest>>("OneOf without every possible type",
                                                       "public", S::Member));
  // Document faults, two or more for each rule.
  for (const char* schema : {"public", "local"}) {
    // Where the two schemas have different fields, each fault has a public and a local record.
    // Both are compiled, but only the one for the current schema is built and checked.
    const bool pub = std::string_view(schema) == "public";
    add(pub ? query<InRepo<UnknownPublic>>("unknown field", schema, S::Document)
            : query<InRepo<UnknownLocal>>("unknown field", schema, S::Document));
    // One record serves both schemas, since a repository has no state field in either.
    add(query<InRepo<StateNode>>("unknown field of an enum member", schema, S::Document));
    add(pub ? query<InRepo<ArgumentPublic>>("unknown argument", schema, S::Document)
            : query<InRepo<ArgumentLocal>>("unknown argument", schema, S::Document));
    add(pub ? query<UserNoLogin>("missing required argument", schema, S::Document)
            : query<NodeNoID>("missing required argument", schema, S::Document));
    add(pub ? query<InRepo<LiteralPublic>>("literal of the wrong type", schema, S::Document)
            : query<InRepo<LiteralLocal>>("literal of the wrong type", schema, S::Document));
    add(pub ? query<InRepo<RangePublic>>("Int outside 32 bits", schema, S::Document)
            : query<InRepo<RangeLocal>>("Int outside 32 bits", schema, S::Document));
    add(pub ? query<InRepo<EnumPublic>>("enum literal the schema lacks", schema, S::Document)
            : query<InRepo<EnumLocal>>("enum literal the schema lacks", schema, S::Document));
    add(query<InRepo<EnumAsString>>("enum literal as a string", schema, S::Document));
    add(query<InRepo<VariableIssues>>("variable of another type", schema, S::Document,
                                      {{"n", String()}}));
    add(query<InRepo<VariableIssues>>("variable list for a single", schema, S::Document,
                                      {{"n", std::vector<Int>()}}));
    // The nullable variable must land on a non-null argument to be a fault: owner in the public
    // schema and first in the local one. The other two public variables stay correct.
    add(pub ? query<PublicRepo>(
                  "nullable variable in a non-null place", schema, S::Document,
                  {{"owner", std::optional<String>()}, {"name", String()}, {"n", Int()}})
            : query<InRepo<VariableIssues>>("nullable variable in a non-null place", schema,
                                            S::Document, {{"n", std::optional<Int>()}}));
    add(pub ? query<InRepo<UndefinedPublic>>("undefined variable", schema, S::Document)
            : query<InRepo<UndefinedLocal>>("undefined variable", schema, S::Document));
    add(query<InRepo<VariableIssues>>("unused variable", schema, S::Document,
                                      {{"n", Int()}, {"unused", Int()}}));
    add(query<InRepo<VariableIssues>>("variable of a type the schema lacks", schema, S::Document,
                                      {{"n", Nope()}}));
    add(pub ? query<InRepo<LeafPublic>>("selection set on a scalar", schema, S::Document)
            : query<InRepo<LeafLocal>>("selection set on a scalar", schema, S::Document));
    add(pub ? query<InRepo<ObjectPublic>>("object without a selection set", schema, S::Document)
            : query<InRepo<ObjectLocal>>("object without a selection set", schema, S::Document));
    add(pub ? query<InRepo<ImpossiblePublic>>("fragment on an impossible type", schema, S::Document)
            : query<InRepo<ImpossibleLocal>>("fragment on an impossible type", schema,
                                             S::Document));
    add(pub ? query<InRepo<UnknownTypePublic>>("fragment on an unknown type", schema, S::Document)
            : query<InRepo<UnknownTypeLocal>>("fragment on an unknown type", schema, S::Document));
    add(pub ? query<InRepo<DirectivePublic>>("unknown directive", schema, S::Document)
            : query<InRepo<DirectiveLocal>>("unknown directive", schema, S::Document));
    add(pub ? query<InRepo<LocationPublic>>("directive in the wrong location", schema, S::Document)
            : query<InRepo<LocationLocal>>("directive in the wrong location", schema, S::Document));
    add(pub ? query<InRepo<DirectiveArgPublic>>("directive argument", schema, S::Document)
            : query<InRepo<DirectiveArgLocal>>("directive argument", schema, S::Document));
    add(pub ? query<InRepo<KeysPublic>>("one key for two fields", schema, S::Document)
            : query<InRepo<KeysLocal>>("one key for two fields", schema, S::Document));
    add(query<InRepo<ArrayIssues>>("array of records", schema, S::Document));
    add(pub ? query<SelfPublicQuery>("record holding its own type", schema, S::Document)
            : query<SelfLocalQuery>("record holding its own type", schema, S::Document));
    // The checker must refuse an operation whose root type the schema does not define. validate()
    // gives no usable verdict on that, so this case is left out of the comparison.
    add(operation<InRepo<NameOnly>>("operation kind the schema lacks", schema, S::DocumentUnjudged,
                                    RootOperation::Subscription));
    // Here the root type exists, but the mutation type has no repository field, so validate() does
    // object.
    add(operation<InRepo<NameOnly>>("query record as a mutation", schema, S::Document,
                                    RootOperation::Mutation));
  }
  // Member faults the document does not show.
  add(query<InRepo<IntForString>>("Int member of a String field", "public", S::Member));
  add(query<InRepo<IntForString>>("Int member of a String field", "local", S::Member));
  add(query<InRepo<StringForInt>>("String member of an Int field", "public", S::Member));
  add(query<InRepo<LocalStringForInt>>("String member of an Int field", "local", S::Member));
  add(query<InRepo<BoolForID>>("Boolean member of an ID field", "local", S::Member));
  add(query<InRepo<ListForName>>("list member of a single field", "public", S::Member));
  add(query<InRepo<ListForName>>("list member of a single field", "local", S::Member));
  add(query<InRepo<IssuesNodesSingle>>("single member of a list field", "public", S::Member));
  add(query<InRepo<IssuesNodesSingle>>("single member of a list field", "local", S::Member));
  // The server may return CLOSED, which HalfState cannot hold, so this is an error. MoreState
  // below can hold everything the server sends and merely has one value that never arrives, hence
  // the warning.
  add(query<InRepo<StateIssues<HalfState>>>("enum lacking a value", "public", S::Member));
  add(query<InRepo<StateIssues<HalfState>>>("enum lacking a value", "local", S::Member));
  add(query<InRepo<StateIssues<MoreState>>>("enum with a value the server lacks", "public",
                                            S::MemberWarning));
  add(query<InRepo<StateIssues<MoreState>>>("enum with a value the server lacks", "local",
                                            S::MemberWarning));
  add(query<InRepo<NullIntoPlainPublic>>("nullable field into a plain member", "public",
                                         S::MemberWarning));
  add(query<InRepo<NullIntoPlainLocal>>("nullable field into a plain member", "local",
                                        S::MemberWarning));
  add(query<InRepo<DeprecatedPublic>>("deprecated field", "public", S::MemberWarning));
  add(query<InRepo<DeprecatedLocal>>("deprecated field", "local", S::MemberWarning));
  add(operation<PublicStar>("input record missing a required field", "public", S::Member,
                            RootOperation::Mutation, {{"input", missing::AddStarInput{}}}));
  add(operation<LocalAdd>("input record missing a required field", "local", S::Member,
                          RootOperation::Mutation, {{"input", missing::AddIssueInput{}}}));
  add(operation<PublicStar>("input record member the object lacks", "public", S::Member,
                            RootOperation::Mutation, {{"input", unknown::AddStarInput{}}}));
  add(operation<LocalAdd>("input enum value the server lacks", "local", S::Member,
                          RootOperation::Mutation, {{"input", wrong::AddIssueInput{}}}));
  return docs;
}

// Writes both schemas and all documents to one JSON file, has node print one line of verdict per
// document in the same order, then compares each line with the findings stored in the case.
TEST(CrossCheck, TheCheckerAgreesWithValidate) {
  ASSERT_GT(kPublicSdl.size(), 1000000u) << "npm ci in sandbox/ installs the public schema";
  std::vector<Doc> docs = corpus();
  // validate() over every document, in one run of node.
  const std::filesystem::path input =
      std::filesystem::temp_directory_path() / ("nimbrel-crosscheck-" + std::to_string(getpid()));
  {
    std::string json = "{\"schemas\":{\"public\":";
    json::writeString(json, kPublicSdl);
    json += ",\"local\":";
    json::writeString(json, testing::kCheckSchema);
    json += "},\"documents\":[";
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (i > 0) json += ',';
      // The schema name goes in unescaped because it is just "public" or "local"; SDL and
      // documents contain quotes and line breaks and must go through writeString.
      json += "{\"schema\":\"" + docs[i].schema + "\",\"document\":";
      json::writeString(json, docs[i].document);
      json += '}';
    }
    json += "]}";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it.
    std::ofstream(input) << json;
  }
  const std::string command =
      "node " NIMBREL_SOURCE_DIR "/tests/support/validate_documents.js " + input.string();
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::vector<std::string> verdicts;
  std::string line;
  // c is an int so that EOF stays distinct from every character. A verdict counts only once its
  // newline has been read; text left without one is dropped, and the size check below then fails.
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c == '\n') {
      verdicts.push_back(std::move(line));
      // A moved-from string has an unspecified value, so it is cleared before the next verdict is
      // collected.
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  ASSERT_EQ(pclose(out), 0) << "node and the sandbox's npm packages run validate()";
  std::filesystem::remove(input);
  // Verdicts are matched by index alone, so a missing or extra line would pair them with the wrong
  // documents or run past the end.
  ASSERT_EQ(verdicts.size(), docs.size());

  std::map<Seeded, int> counts;
  int agreed = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Doc& d = docs[i];
    SCOPED_TRACE(d.name + " (" + d.schema + "): " + d.document);
    std::string all;
    bool refused = false;
    bool errors = false;
    bool warnings = false;
    for (const Finding& f : d.findings) {
      all += FormatFinding(f) + "\n";
      // Only an error marked refused counts as a refusal of the document. Member errors leave it
      // false, which is what lets them agree with a validate() that finds nothing wrong.
      refused = refused || (f.refused && f.severity == Severity::Error);
      errors = errors || f.severity == Severity::Error;
      warnings = warnings || f.severity == Severity::Warning;
    }
    const bool judged = d.seeded != Seeded::DocumentUnjudged;
    // Each verdict line is a JSON list of validate()'s errors, so an empty list means the document
    // is valid.
    const bool invalid = verdicts[i] != "[]";
    ++counts[d.seeded];
    if (judged) {
      EXPECT_EQ(refused, invalid) << "validate(): " << verdicts[i] << "\nchecker:\n" << all;
      agreed += refused == invalid ? 1 : 0;
    }
    switch (d.seeded) {
      case Seeded::None:
        // Warnings are tolerated in a valid case; only errors fail it.
        EXPECT_FALSE(errors) << all;
        break;
      case Seeded::Document:
      case Seeded::DocumentUnjudged:
        EXPECT_TRUE(refused) << all;
        break;
      case Seeded::Member:
        EXPECT_TRUE(errors && !refused) << all;
        break;
      case Seeded::MemberWarning:
        EXPECT_TRUE(warnings && !errors) << all;
        break;
    }
  }
  // As the corpus stands it has 83 documents, two of them unjudged, so full agreement is reported
  // as 81.
  std::cout << "cross-check: " << docs.size() << " documents, " << counts[Seeded::None]
            << " valid, " << counts[Seeded::Document] << " with a document fault, "
            << counts[Seeded::DocumentUnjudged] << " that validate() cannot judge, "
            << counts[Seeded::Member] << " with a member error, " << counts[Seeded::MemberWarning]
            << " with a member warning; agreed on " << agreed << "\n";
}

}  // namespace
}  // namespace nimbrel::graphql
