// OneOf members: the document they write, the alternative an answer fills by its
// __typename, and the description a program walking the types reads.
#include "nimbrel/graphql/one_of.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"

namespace nimbrel::graphql {
namespace {

struct Comment {
  String Body;
  NIMBREL_RECORD(Comment, NIMBREL_FIELD(Body))
};
struct Commit {
  String Oid;
  NIMBREL_RECORD(Commit, NIMBREL_FIELD(Oid))
};
struct Author {
  String Login;
  NIMBREL_RECORD(Author, NIMBREL_FIELD(Login))
};
// Both alternatives have a title: only the one the object names may receive it.
struct Issue {
  String Title;
  Int Number;
  std::optional<Author> By;
  std::vector<OneOf<Comment, Commit>> Items;
  NIMBREL_RECORD(Issue, NIMBREL_FIELD(Title), NIMBREL_FIELD(Number), NIMBREL_FIELD(By, "author"),
                 NIMBREL_FIELD(Items))
};
struct PullRequest {
  String Title;
  Boolean Merged;
  String TypeName;
  NIMBREL_RECORD(PullRequest, NIMBREL_FIELD(Title), NIMBREL_FIELD(Merged),
                 NIMBREL_FIELD(TypeName, "__typename"))
};

using Strict = OneOf<Issue, PullRequest>;
using Lenient = OneOf<Issue, PullRequest, Fallback<>>;

template <class O>
struct Holder {
  O Item;
  NIMBREL_RECORD(Holder, NIMBREL_FIELD(Item))
};

std::string show(const Comment& c) { return "Comment{" + c.Body.value + "}"; }
std::string show(const Commit& c) { return "Commit{" + c.Oid.value + "}"; }
std::string show(const OtherType& o) { return "OtherType{" + o.TypeName.value + "}"; }
std::string show(const PullRequest& p) {
  return "PullRequest{" + p.Title.value + "," + (p.Merged.value ? "merged" : "open") + "," +
         p.TypeName.value + "}";
}
template <class... Ts>
std::string show(const OneOf<Ts...>& o) {
  return std::visit([](const auto& a) { return show(a); }, o.value);
}
std::string show(const Issue& i) {
  std::string s = "Issue{" + i.Title.value + "," + std::to_string(i.Number.value);
  if (i.By) s += ",by " + i.By->Login.value;
  for (const auto& item : i.Items) s += "," + show(item);
  return s + "}";
}

// The outcome of decoding `json` into a Holder<O>: the record it holds, or the error.
template <class O>
std::string decode(std::string_view json) {
  Holder<O> h;
  if (Error err = jsonutil::UnmarshalGraphQL(json, ref(h))) return "error: " + err.message();
  return show(h.Item);
}

struct Case {
  const char* json;
  const char* strict;   // into OneOf<Issue, PullRequest>
  const char* lenient;  // into OneOf<Issue, PullRequest, Fallback<>>; nullptr: as strict
};

TEST(OneOfDecoding, FillsTheAlternativeTheTypeNameNames) {
  const Case cases[] = {
      // Each alternative, its __typename first as the document asks, last, in the middle.
      {R"({"item":{"__typename":"Issue","title":"a","number":3}})", "Issue{a,3}", nullptr},
      {R"({"item":{"__typename":"PullRequest","title":"b","merged":true}})",
       "PullRequest{b,merged,PullRequest}", nullptr},
      {R"({"item":{"title":"b","merged":true,"__typename":"PullRequest"}})",
       "PullRequest{b,merged,PullRequest}", nullptr},
      {R"({"item":{"title":"a","author":{"login":"x"},"items":[{"body":"c","__typename":)"
       R"("Comment"}],"number":3,"__typename":"Issue"}})",
       "Issue{a,3,by x,Comment{c}}", nullptr},
      {R"({"item":{"author":{"login":"ann"},"__typename":"Issue","title":"a"}})",
       "Issue{a,0,by ann}", nullptr},
      {R"({"item":{"__typename":"Iss\u0075e","title":"a"}})", "Issue{a,0}", nullptr},
      // The other alternative's fields, which a fragment of an overlapping type may bring,
      // are passed over; a field no alternative has is not.
      {R"({"item":{"merged":true,"__typename":"Issue","title":"a"}})", "Issue{a,0}", nullptr},
      {R"({"item":{"__typename":"Issue","nope":1}})",
       "error: struct field for nope doesn't exist in any of 1 places to unmarshal", nullptr},
      // Nested, and in a list.
      {R"({"item":{"__typename":"Issue","title":"t","items":[{"__typename":"Commit","oid":"c1"},)"
       R"({"body":"hi","__typename":"Comment"},{"__typename":"Commit","oid":"c2"}]}})",
       "Issue{t,0,Commit{c1},Comment{hi},Commit{c2}}", nullptr},
      {R"({"item":{"__typename":"Issue","items":[{"__typename":"Issue"}]}})",
       "error: __typename Issue names none of one of Comment, Commit", nullptr},
      // Unknown, with and without a fallback.
      {R"({"item":{"__typename":"Discussion"}})",
       "error: __typename Discussion names none of one of Issue, PullRequest",
       "OtherType{Discussion}"},
      {R"({"item":{"title":"x","__typename":"Discussion"}})",
       "error: __typename Discussion names none of one of Issue, PullRequest",
       "OtherType{Discussion}"},
      // The fallback is not named by its record's own name.
      {R"({"item":{"__typename":"OtherType"}})",
       "error: __typename OtherType names none of one of Issue, PullRequest",
       "OtherType{OtherType}"},
      // Without __typename, or with one that is no name.
      {R"({"item":{"title":"a"}})",
       "error: no __typename in an object for one of Issue, PullRequest",
       "error: no __typename in an object for one of Issue, PullRequest, any other as "
       "OtherType"},
      {R"({"item":{}})", "error: no __typename in an object for one of Issue, PullRequest",
       "error: no __typename in an object for one of Issue, PullRequest, any other as "
       "OtherType"},
      {R"({"item":{"__typename":null,"title":"a"}})",
       "error: __typename <nil> is not a type name, in an object for one of Issue, PullRequest",
       "error: __typename <nil> is not a type name, in an object for one of Issue, "
       "PullRequest, any other as OtherType"},
      // A value that is no object.
      {R"({"item":"Issue"})", "error: cannot decode JSON string into one of Issue, PullRequest",
       "error: cannot decode JSON string into one of Issue, PullRequest, any other as OtherType"},
      {R"({"item":null})", "Issue{,0}", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode<Strict>(c.json), c.strict) << c.json;
    EXPECT_EQ(decode<Lenient>(c.json), c.lenient != nullptr ? c.lenient : c.strict) << c.json;
  }
}

// Bad syntax in an object read ahead for its __typename fails as it fails anywhere.
TEST(OneOfDecoding, BadSyntaxFailsAsElsewhere) {
  struct Plain {
    Issue Item;
    NIMBREL_RECORD(Plain, NIMBREL_FIELD(Item))
  };
  const char* cases[] = {
      R"({"item":{"title":"a" "__typename":"Issue"}})",
      R"({"item":{"title":"a","author":{"login":"x"],"__typename":"Issue"}})",
      R"({"item":{"title":"a","number":01,"__typename":"Issue"}})",
      R"({"item":{"title":"a")",
      R"({"item":{"title":)",
  };
  for (const char* json : cases) {
    Plain plain;
    const Error want = jsonutil::UnmarshalGraphQL(json, ref(plain));
    ASSERT_TRUE(want) << json;
    EXPECT_EQ(decode<Strict>(json), "error: " + want.message()) << json;
  }
}

TEST(OneOfDecoding, NullAndLists) {
  struct Lists {
    std::optional<Strict> Maybe;
    std::vector<Strict> All;
    std::vector<std::optional<Lenient>> Some;
    NIMBREL_RECORD(Lists, NIMBREL_FIELD(Maybe), NIMBREL_FIELD(All), NIMBREL_FIELD(Some))
  };
  Lists l;
  l.Maybe.emplace();
  ASSERT_FALSE(jsonutil::UnmarshalGraphQL(
      R"({"maybe":null,"all":[{"__typename":"PullRequest","merged":true},)"
      R"({"__typename":"Issue","number":2}],)"
      R"("some":[null,{"__typename":"Label"},{"__typename":"Issue","title":"i"}]})",
      ref(l)));
  EXPECT_FALSE(l.Maybe.has_value());
  ASSERT_EQ(l.All.size(), 2U);
  EXPECT_EQ(show(l.All[0]), "PullRequest{,merged,PullRequest}");
  EXPECT_EQ(show(l.All[1]), "Issue{,2}");
  ASSERT_EQ(l.Some.size(), 3U);
  EXPECT_FALSE(l.Some[0].has_value());
  ASSERT_TRUE(l.Some[1].has_value());
  EXPECT_EQ(show(*l.Some[1]), "OtherType{Label}");
  ASSERT_TRUE(l.Some[2].has_value());
  EXPECT_EQ(show(*l.Some[2]), "Issue{i,0}");

  // An object makes an absent optional present; decoding again into the alternative held
  // fills it in place, into another one starts that one afresh.
  Holder<Strict> h;
  ASSERT_FALSE(jsonutil::UnmarshalGraphQL(
      R"({"item":{"__typename":"PullRequest","title":"t","merged":true}})", ref(h)));
  ASSERT_FALSE(
      jsonutil::UnmarshalGraphQL(R"({"item":{"__typename":"PullRequest","title":"u"}})", ref(h)));
  EXPECT_EQ(show(h.Item), "PullRequest{u,merged,PullRequest}");
  ASSERT_FALSE(jsonutil::UnmarshalGraphQL(R"({"item":{"__typename":"Issue"}})", ref(h)));
  EXPECT_EQ(show(h.Item), "Issue{,0}");
  EXPECT_NE(h.Item.as<Issue>(), nullptr);
  EXPECT_EQ(h.Item.as<PullRequest>(), nullptr);
}

// A OneOf beside an inline fragment on one object: each stack gets its own keys, and keys
// the alternative lacks are passed over only where nothing else takes them.
TEST(OneOfDecoding, BesideAnInlineFragment) {
  struct Extra {
    Int Number;
    String Note;
    NIMBREL_RECORD(Extra, NIMBREL_FIELD(Number), NIMBREL_FIELD(Note))
  };
  struct Both {
    Strict Item;
    Extra OnIssue;
    NIMBREL_RECORD(Both, NIMBREL_FIELD(Item), NIMBREL_FIELD(OnIssue, "... on Issue"))
  };
  struct Outer {
    Both Node;
    NIMBREL_RECORD(Outer, NIMBREL_FIELD(Node))
  };
  // The record holds the OneOf under "item"; the same object carries the fragment's keys.
  Outer o;
  ASSERT_FALSE(jsonutil::UnmarshalGraphQL(
      R"({"node":{"note":"n","item":{"number":4,"__typename":"Issue","merged":false},"number":5}})",
      ref(o)));
  EXPECT_EQ(show(o.Node.Item), "Issue{,4}");
  EXPECT_EQ(o.Node.OnIssue.Number.value, 5);
  EXPECT_EQ(o.Node.OnIssue.Note.value, "n");

  // An alternative with an inline fragment of its own.
  struct Tagged {
    String Title;
    Extra More;
    NIMBREL_RECORD(Tagged, NIMBREL_FIELD(Title), NIMBREL_FIELD(More, "... on Issue"))
  };
  Holder<OneOf<Tagged, Comment>> t;
  ASSERT_FALSE(jsonutil::UnmarshalGraphQL(
      R"({"item":{"title":"x","body":"b","__typename":"Tagged","number":6}})", ref(t)));
  const Tagged* tagged = t.Item.as<Tagged>();
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->Title.value, "x");
  EXPECT_EQ(tagged->More.Number.value, 6);
  EXPECT_EQ(
      jsonutil::UnmarshalGraphQL(R"({"item":{"__typename":"Tagged","nope":1}})", ref(t)).message(),
      "struct field for nope doesn't exist in any of 2 places to unmarshal");
}

// A member tagged __typename takes the object's type name in any record.
TEST(OneOfDecoding, TypenameMemberAnywhere) {
  struct Named {
    String Name;
    String Kind;
    NIMBREL_RECORD(Named, NIMBREL_FIELD(Name), NIMBREL_FIELD(Kind, "__typename"))
  };
  struct Top {
    String Kind;
    std::vector<Named> List;
    Named AsUser;
    NIMBREL_RECORD(Top, NIMBREL_FIELD(Kind, "__typename"), NIMBREL_FIELD(List),
                   NIMBREL_FIELD(AsUser, "... on User"))
  };
  Top t;
  EXPECT_EQ(query(ref(t)), "{__typename,list{name,__typename},... on User{name,__typename}}");
  ASSERT_FALSE(jsonutil::UnmarshalGraphQL(
      R"({"list":[{"name":"a","__typename":"Group"}],"__typename":"User","name":"u"})", ref(t)));
  EXPECT_EQ(t.Kind.value, "User");
  EXPECT_EQ(t.AsUser.Kind.value, "User");
  EXPECT_EQ(t.AsUser.Name.value, "u");
  ASSERT_EQ(t.List.size(), 1U);
  EXPECT_EQ(t.List[0].Kind.value, "Group");
}

// The fields of interface records a fallback lends the document.
struct NodeFields {
  ID Id;
  String Kind;
  NIMBREL_RECORD(NodeFields, NIMBREL_FIELD(Id), NIMBREL_FIELD(Kind, "__typename"))
};
struct Bare {
  NIMBREL_RECORD(Bare)
};

template <class O>
std::string selection() {
  Holder<O> h;
  return query(ref(h));
}

TEST(OneOfDocument, TypeNameThenOneFragmentEach) {
  const std::pair<std::string, std::string> cases[] = {
      {selection<Strict>(),
       "{item{__typename,... on Issue{title,number,author{login},"
       "items{__typename,... on Comment{body},... on Commit{oid}}},"
       "... on PullRequest{title,merged,__typename}}}"},
      // A fallback's fields go unconditioned, its own __typename first when it has one.
      {selection<Lenient>(),
       "{item{__typename,... on Issue{title,number,author{login},"
       "items{__typename,... on Comment{body},... on Commit{oid}}},"
       "... on PullRequest{title,merged,__typename}}}"},
      {selection<OneOf<Comment, Fallback<NodeFields>>>(),
       "{item{id,__typename,... on Comment{body}}}"},
      {selection<OneOf<Comment, Fallback<Bare>>>(), "{item{__typename,... on Comment{body}}}"},
      {selection<std::vector<std::optional<OneOf<Commit>>>>(),
       "{item{__typename,... on Commit{oid}}}"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  Holder<Strict> h;
  EXPECT_EQ(constructQuery(ref(h), {{"n", Int(1)}}),
            "query($n:Int!){item{__typename,... on Issue{title,number,author{login},"
            "items{__typename,... on Comment{body},... on Commit{oid}}},"
            "... on PullRequest{title,merged,__typename}}}");
}

TEST(OneOfDescription, NamesItsAlternatives) {
  const TypeInfo& strict = typeOf<Strict>();
  EXPECT_EQ(strict.kind, Kind::OneOf);
  ASSERT_EQ(strict.oneOf.alternatives.size(), 2U);
  EXPECT_EQ(&strict.alternative(0), &typeOf<Issue>());
  EXPECT_EQ(strict.alternative(1).name, "PullRequest");
  EXPECT_FALSE(strict.oneOf.fallback);
  EXPECT_EQ(describeType(typeOf<std::vector<Strict>>()), "list of one of Issue, PullRequest");

  const TypeInfo& lenient = typeOf<Lenient>();
  ASSERT_EQ(lenient.oneOf.alternatives.size(), 3U);
  EXPECT_TRUE(lenient.oneOf.fallback);
  EXPECT_EQ(&lenient.alternative(2), &typeOf<OtherType>());

  // The alternative held, through the untyped operations.
  Lenient v;
  EXPECT_EQ(lenient.oneOf.index(&v), 0U);
  auto* other = static_cast<OtherType*>(lenient.oneOf.hold(&v, 2));
  other->TypeName = "Label";
  EXPECT_EQ(lenient.oneOf.index(&v), 2U);
  EXPECT_EQ(lenient.oneOf.constHeld(&v), other);
  EXPECT_EQ(lenient.oneOf.hold(&v, 2), other);  // held already: kept
  EXPECT_EQ(v.as<OtherType>()->TypeName.value, "Label");

  // A value's JSON is that of the record held.
  std::string out;
  ASSERT_FALSE(encodeValue(out, lenient, &v, false));
  EXPECT_EQ(out, R"({"TypeName":"Label"})");
}

}  // namespace
}  // namespace nimbrel::graphql
