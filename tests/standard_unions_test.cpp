// Unions and interfaces against a standard GraphQL server (graphql-js behind graphql-http),
// over HTTP/1.1 and over HTTP/2: OneOf members filled by each object's __typename, in
// lists, nested, with a type the client does not know, and beside inline fragment members.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/one_of.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"
#include "tests/support/graphql_server.h"

namespace nimbrel::graphql {
namespace {

// The record's name becomes the type condition of its fragment and each member's name, first
// letter lowered, its field: this one is asked for as "... on Comment{body}". Renaming either
// changes the document sent.
struct Comment {
  String Body;
  NIMBREL_RECORD(Comment, NIMBREL_FIELD(Body))
};
struct ClosedEvent {
  String Actor;
  NIMBREL_RECORD(ClosedEvent, NIMBREL_FIELD(Actor))
};
struct Issue {
  ID Id;
  String Title;
  Int Number;
  // With no Fallback here, the list admits these two types alone; StrictSearch below shows what
  // another type leads to.
  std::vector<OneOf<Comment, ClosedEvent>> Timeline;
  NIMBREL_RECORD(Issue, NIMBREL_FIELD(Id), NIMBREL_FIELD(Title), NIMBREL_FIELD(Number),
                 NIMBREL_FIELD(Timeline))
};
struct PullRequest {
  // The issue a pull request fixes, as a record of its own named for the type.
  struct Issue {
    Int Number;
    NIMBREL_RECORD(Issue, NIMBREL_FIELD(Number))
  };
  ID Id;
  String Title;
  Boolean Merged;
  // Issue here means the nested record, which must therefore stay declared above this member: the
  // document then asks for "number" alone. The optional stays empty for a pull request that fixes
  // nothing, such as P2.
  std::optional<OneOf<Issue, Fallback<>>> Fixes;
  NIMBREL_RECORD(PullRequest, NIMBREL_FIELD(Id), NIMBREL_FIELD(Title), NIMBREL_FIELD(Merged),
                 NIMBREL_FIELD(Fixes))
};

struct StrictSearch {
  std::vector<OneOf<Issue, PullRequest>> Search;
  NIMBREL_RECORD(StrictSearch, NIMBREL_FIELD(Search, "search(text: $text)"))
};
struct SearchQuery {
  // Fallback<> adds no fragment to the document, so an object of another type answers with its
  // __typename alone, which is kept as an OtherType.
  std::vector<OneOf<Issue, PullRequest, Fallback<>>> Search;
  NIMBREL_RECORD(SearchQuery, NIMBREL_FIELD(Search, "search(text: $text)"))
};

// The fields of the Node interface, for a node of a type no other alternative names; its
// __typename after its id, so the answer brings the type name second.
struct AnyNode {
  ID Id;
  String Kind;
  NIMBREL_RECORD(AnyNode, NIMBREL_FIELD(Id), NIMBREL_FIELD(Kind, "__typename"))
};
using Node = OneOf<Issue, PullRequest, Fallback<AnyNode>>;
struct NodesQuery {
  std::optional<Node> One;
  // The elements are optional because an id that names no node is answered with null in its place
  // in the list.
  std::vector<std::optional<Node>> Many;
  NIMBREL_RECORD(NodesQuery, NIMBREL_FIELD(One, "one: node(id: $id)"),
                 NIMBREL_FIELD(Many, "many: nodes(ids: $ids)"))
};

std::string show(const Comment& c) { return "Comment " + c.Body.value; }
std::string show(const ClosedEvent& e) { return "ClosedEvent " + e.Actor.value; }
std::string show(const OtherType& o) { return "other " + o.TypeName.value; }
std::string show(const AnyNode& n) { return "node " + n.Id.value + " " + n.Kind.value; }
// A type distinct from the outer Issue, so overload resolution keeps "fixes #1" apart from an
// issue's full line.
std::string show(const PullRequest::Issue& i) { return "fixes #" + std::to_string(i.Number.value); }
template <class... Ts>
std::string show(const OneOf<Ts...>& o) {
  // The visitor is generic, so show(a) is resolved for each alternative when instantiated. The
  // Issue and PullRequest overloads, declared further down, are then found through their
  // arguments' namespace.
  return std::visit([](const auto& a) { return show(a); }, o.value);
}
std::string show(const Issue& i) {
  std::string s =
      "Issue " + i.Id.value + " #" + std::to_string(i.Number.value) + " " + i.Title.value;
  // Each entry goes through the OneOf overload to that of the record it holds; an empty timeline
  // adds nothing, hence "Issue I2 #2 Slow search".
  for (const auto& t : i.Timeline) s += " [" + show(t) + "]";
  return s;
}
std::string show(const PullRequest& p) {
  std::string s =
      "PullRequest " + p.Id.value + " " + p.Title.value + (p.Merged.value ? " merged" : " open");
  if (p.Fixes) s += " [" + show(*p.Fixes) + "]";
  return s;
}
// One string per element, in order, so a single comparison checks count, order, type and fields.
// The elements need a show overload, which optional ones lack; NodesQuery's Many is therefore
// checked element by element.
template <class List>
std::vector<std::string> shown(const List& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(show(item));
  return out;
}

class StandardUnions : public nimbrel::testing::StandardServerTest {
 protected:
  // Initialised while the fixture is constructed, before SetUp runs, so server() has to be usable
  // by then. Each test gets a client of its own.
  Client client = server().NewClient();
  Context ctx = Context::Background();
};

TEST_P(StandardUnions, EachObjectFillsTheRecordItsTypeNames) {
  SearchQuery s;
  // Shows that the document is one the server accepts, as it stands.
  EXPECT_EQ(constructQuery(ref(s), {{"text", String("")}}),
            "query($text:String!){search(text: $text){__typename,"
            "... on Issue{id,title,number,timeline{__typename,... on Comment{body},"
            "... on ClosedEvent{actor}}},"
            "... on PullRequest{id,title,merged,fixes{__typename,... on Issue{number}}}}}");
  const Error err = client.Query(ctx, s, {{"text", String("")}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(shown(s.Search),
            (std::vector<std::string>{
                "Issue I1 #1 Crash on start [Comment Seen on 2.0 too] [ClosedEvent ada]",
                "PullRequest P1 Fix the crash on start merged [fixes #1]",
                "other Discussion",
                "Issue I2 #2 Slow search",
                "PullRequest P2 Faster search open",
            }));
}

TEST_P(StandardUnions, ATypeTheRecordDoesNotKnow) {
  StrictSearch s;
  // "Crash" brings a Discussion, which neither alternative names and no fallback takes, so the
  // query ends in a decoding error.
  const Error err = client.Query(ctx, s, {{"text", String("Crash")}});
  EXPECT_EQ(err.kind(), ErrorKind::ResponseDecoding);
  EXPECT_NE(err.message().find("__typename Discussion names none of one of Issue, PullRequest"),
            std::string::npos)
      << err.message();

  // Without that type among the answers, the same record is filled.
  StrictSearch t;
  ASSERT_FALSE(client.Query(ctx, t, {{"text", String("search")}}));
  EXPECT_EQ(shown(t.Search), (std::vector<std::string>{"Issue I2 #2 Slow search",
                                                       "PullRequest P2 Faster search open"}));
}

TEST_P(StandardUnions, AnInterfaceWithAFallbackOfItsFields) {
  NodesQuery q;
  // The variables' types shape the document, not their values: an empty vector of ID still
  // declares $ids as [ID!]!. AnyNode asks for __typename itself, so it appears once, after id.
  EXPECT_EQ(constructQuery(ref(q), {{"id", ID("P1")}, {"ids", std::vector<ID>{}}}),
            "query($id:ID!$ids:[ID!]!){one: node(id: $id){id,__typename,"
            "... on Issue{id,title,number,timeline{__typename,... on Comment{body},"
            "... on ClosedEvent{actor}}},"
            "... on PullRequest{id,title,merged,fixes{__typename,... on Issue{number}}}},"
            "many: nodes(ids: $ids){id,__typename,"
            "... on Issue{id,title,number,timeline{__typename,... on Comment{body},"
            "... on ClosedEvent{actor}}},"
            "... on PullRequest{id,title,merged,fixes{__typename,... on Issue{number}}}}}");
  // Four ids of which "nope" names no node: the answer keeps four places, the second null, and
  // that null is no error.
  const Error err = client.Query(
      ctx, q,
      {{"id", ID("P1")}, {"ids", std::vector<ID>{ID("C1"), ID("nope"), ID("I2"), ID("E1")}}});
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(q.One.has_value());
  EXPECT_EQ(show(*q.One), "PullRequest P1 Fix the crash on start merged [fixes #1]");
  ASSERT_EQ(q.Many.size(), 4U);
  ASSERT_TRUE(q.Many[0].has_value());
  // C1 is a Comment, which has a record in this file but is no alternative of Node, so the
  // fallback takes it.
  EXPECT_EQ(show(*q.Many[0]), "node C1 Comment");
  EXPECT_FALSE(q.Many[1].has_value());
  ASSERT_TRUE(q.Many[2].has_value());
  EXPECT_EQ(show(*q.Many[2]), "Issue I2 #2 Slow search");
  ASSERT_TRUE(q.Many[3].has_value());
  EXPECT_EQ(show(*q.Many[3]), "node E1 ClosedEvent");

  NodesQuery none;
  // Filled beforehand so that the null answer has to clear it; an optional empty from the start
  // would pass the check below even if null were ignored.
  none.One.emplace();
  ASSERT_FALSE(client.Query(ctx, none, {{"id", ID("nope")}, {"ids", std::vector<ID>{}}}));
  EXPECT_FALSE(none.One.has_value());
  EXPECT_TRUE(none.Many.empty());
}

// Inline fragment members keep filling from every object: the pull request's title reaches
// the Issue fragment too, where a OneOf holds the pull request alone.
TEST_P(StandardUnions, InlineFragmentsFillWhateverTheType) {
  struct Titled {
    String Title;
    NIMBREL_RECORD(Titled, NIMBREL_FIELD(Title))
  };
  // A fragment's fields arrive directly in the object, not under the fragment, so both members
  // read the same "title" key.
  struct Item {
    Titled AsIssue;
    Titled AsPullRequest;
    NIMBREL_RECORD(Item, NIMBREL_FIELD(AsIssue, "... on Issue"),
                   NIMBREL_FIELD(AsPullRequest, "... on PullRequest"))
  };
  struct Fragments {
    std::vector<Item> Search;
    NIMBREL_RECORD(Fragments, NIMBREL_FIELD(Search, "search(text: $text)"))
  };
  Fragments f;
  ASSERT_FALSE(client.Query(ctx, f, {{"text", String("Faster")}}));
  ASSERT_EQ(f.Search.size(), 1U);
  EXPECT_EQ(f.Search[0].AsIssue.Title.value, "Faster search");
  EXPECT_EQ(f.Search[0].AsPullRequest.Title.value, "Faster search");

  // The nested records hide the file's Issue and PullRequest yet keep their names, so the type
  // conditions stay the same while only the title is asked for.
  struct OnlyTitles {
    struct Issue {
      String Title;
      NIMBREL_RECORD(Issue, NIMBREL_FIELD(Title))
    };
    struct PullRequest {
      String Title;
      NIMBREL_RECORD(PullRequest, NIMBREL_FIELD(Title))
    };
    std::vector<OneOf<Issue, PullRequest>> Search;
    NIMBREL_RECORD(OnlyTitles, NIMBREL_FIELD(Search, "search(text: $text)"))
  };
  OnlyTitles o;
  ASSERT_FALSE(client.Query(ctx, o, {{"text", String("Faster")}}));
  ASSERT_EQ(o.Search.size(), 1U);
  // as gives null for an alternative not held, which shows that the title reached the pull request
  // alone.
  EXPECT_EQ(o.Search[0].as<OnlyTitles::Issue>(), nullptr);
  ASSERT_NE(o.Search[0].as<OnlyTitles::PullRequest>(), nullptr);
  EXPECT_EQ(o.Search[0].as<OnlyTitles::PullRequest>()->Title.value, "Faster search");
}

// TEST_P cases run only once their suite is instantiated; without this line the tests above would
// not run.
NIMBREL_STANDARD_SERVER_SUITE(StandardUnions);

}  // namespace
}  // namespace nimbrel::graphql
