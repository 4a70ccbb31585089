#include "nimbrel/graphql/internal/jsonutil/graphql.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/graphql/internal/keys.h"
#include "nimbrel/graphql/scalar.h"

namespace nimbrel::graphql::jsonutil {
namespace {

// The record of the worked example: a user with a list of groups and an inline fragment.
struct Group {
  String Name;
  NIMBREL_RECORD(Group, NIMBREL_FIELD(Name))
};
struct AdminPart {
  Int Level;
  NIMBREL_RECORD(AdminPart, NIMBREL_FIELD(Level))
};
struct User {
  String Username;
  std::vector<Group> Groups;
  AdminPart Admin;
  NIMBREL_RECORD(User, NIMBREL_FIELD(Username), NIMBREL_FIELD(Groups, "groups(first: 2)"),
                 NIMBREL_FIELD(Admin, "... on Admin"))
};
struct R {
  User U;
  NIMBREL_RECORD(R, NIMBREL_FIELD(U, "user"))
};

TEST(Decoder, WorkedExample) {
  R r;
  const Error err =
      UnmarshalGraphQL(R"({"user":{"username":"ann","groups":[{"name":"a"}],"level":3}})", ref(r));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.U.Username.value, "ann");
  ASSERT_EQ(r.U.Groups.size(), 1U);
  EXPECT_EQ(r.U.Groups[0].Name.value, "a");
  EXPECT_EQ(r.U.Admin.Level.value, 3);
}

// A record that exercises every kind of place.
struct Common {
  String Kind;
  NIMBREL_RECORD(Common, NIMBREL_FIELD(Kind))
};
struct Item : Common {
  String ID;
  Int Count;
  Boolean On;
  std::string Plain;
  std::optional<Group> Maybe;
  std::optional<std::vector<Int>> MaybeList;
  std::vector<std::vector<Int>> Grid;
  std::array<Int, 2> Pair;
  std::optional<AdminPart> MaybeAdmin;
  String First;
  String Second;
  NIMBREL_RECORD(Item, NIMBREL_FIELD(ID, "_id"), NIMBREL_EMBED(Common), NIMBREL_FIELD(Count),
                 NIMBREL_FIELD(On), NIMBREL_FIELD(Plain), NIMBREL_FIELD(Maybe),
                 NIMBREL_FIELD(MaybeList), NIMBREL_FIELD(Grid), NIMBREL_FIELD(Pair),
                 NIMBREL_FIELD(MaybeAdmin, "...on Admin"), NIMBREL_FIELD(First, " dup "),
                 NIMBREL_FIELD(Second, "alias: dup(x: 1)"))
};

Item decoded(std::string_view json, Error* err = nullptr) {
  Item item;
  item.Count = 7;
  item.Plain = "keep";
  item.Grid = {{Int(9)}};
  item.Pair = {Int(1), Int(2)};
  const Error e = UnmarshalGraphQL(json, ref(item));
  if (err != nullptr) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << json << ": " << e.message();
  }
  return item;
}

TEST(Decoder, Names) {
  // A tagged field answers to its derived key only; an untagged one in any letter case;
  // escapes are resolved before keys are compared.
  Item a = decoded(R"({"_id":"x","COUNT":2,"on":true,"kind":"k","pl\u0061in":"p"})");
  EXPECT_EQ(a.ID.value, "x");
  EXPECT_EQ(a.Count.value, 2);
  EXPECT_TRUE(a.On.value);
  EXPECT_EQ(a.Kind.value, "k");
  EXPECT_EQ(a.Plain, "p");

  Error err;
  decoded(R"({"id":"x"})", &err);
  EXPECT_EQ(err.message(), "struct field for id doesn't exist in any of 3 places to unmarshal");

  // "dup" answers to the trimmed plain name of First; Second answers to its alias only.
  Item b = decoded(R"({"dup":"1","alias":"2"})");
  EXPECT_EQ(b.First.value, "1");
  EXPECT_EQ(b.Second.value, "2");
}

TEST(Decoder, OptionalsListsArrays) {
  Item a = decoded(R"({"maybe":{"name":"n"},"maybeList":[],"grid":[[1,2],[],[3]],"pair":[]})");
  ASSERT_TRUE(a.Maybe.has_value());
  EXPECT_EQ(a.Maybe->Name.value, "n");
  EXPECT_FALSE(a.MaybeList.has_value());  // [] into an absent optional list stays absent
  ASSERT_EQ(a.Grid.size(), 3U);           // the old element is gone
  EXPECT_EQ(a.Grid[0], (std::vector<Int>{1, 2}));
  EXPECT_TRUE(a.Grid[1].empty());
  EXPECT_EQ(a.Grid[2], (std::vector<Int>{3}));
  EXPECT_EQ(a.Pair[1].value, 2);  // [] leaves an array as it was

  Item b = decoded(R"({"maybe":{},"grid":null})");
  ASSERT_TRUE(b.Maybe.has_value());
  EXPECT_EQ(b.Maybe->Name.value, "");
  EXPECT_TRUE(b.Grid.empty());

  Item c = decoded(R"({"maybe":null,"count":null,"plain":null})");
  EXPECT_FALSE(c.Maybe.has_value());
  EXPECT_EQ(c.Count.value, 7);
  EXPECT_EQ(c.Plain, "keep");

  // As it leaves a String and a Boolean, beside other places and in a record of its own.
  Item d;
  d.ID.value = "i";
  d.On.value = true;
  ASSERT_FALSE(UnmarshalGraphQL(R"({"_id":null,"on":null})", ref(d)));
  EXPECT_EQ(d.ID.value, "i");
  EXPECT_TRUE(d.On.value);
  Group g;
  g.Name.value = "n";
  ASSERT_FALSE(UnmarshalGraphQL(R"({"name":null})", ref(g)));
  EXPECT_EQ(g.Name.value, "n");
}

TEST(Decoder, FragmentsAndEmbedded) {
  // An absent optional fragment never receives values.
  Error err;
  decoded(R"({"level":1})", &err);
  EXPECT_EQ(err.message(), "struct field for level doesn't exist in any of 3 places to unmarshal");

  // The embedded record's fields and the embedded field's own name both answer.
  Item a = decoded(R"({"kind":"k","common":{"kind":"j"}})");
  EXPECT_EQ(a.Kind.value, "j");
}

TEST(Decoder, LaterValueWinsAndPartialFill) {
  Item a = decoded(R"({"count":1,"count":2})");
  EXPECT_EQ(a.Count.value, 2);

  Error err;
  Item b = decoded(R"({"_id":"x","count":1.5,"on":true})", &err);
  EXPECT_EQ(err.message(), "cannot decode JSON number 1.5 into Int");
  EXPECT_EQ(b.ID.value, "x");
  EXPECT_EQ(b.Count.value, 7);
  EXPECT_FALSE(b.On.value);
}

// A record decoded again holds what decoding into the record as it was, with every list
// the answer names emptied at its "[", gives: elements are reused, never their old values.
TEST(Decoder, ListsDecodedAgain) {
  struct Case {
    const char* name;
    const char* second;
    std::vector<std::string> names;  // of the groups after it
    const char* error = nullptr;
  };
  const char* const first =
      R"({"user":{"username":"ann","groups":[{"name":"a"},{"name":"b"},{"name":"c"}]}})";
  const Case kCases[] = {
      {"fewer", R"({"user":{"groups":[{"name":"x"}]}})", {"x"}},
      {"more",
       R"({"user":{"groups":[{"name":"w"},{"name":"x"},{"name":"y"},{"name":"z"}]}})",
       {"w", "x", "y", "z"}},
      {"an element without the key", R"({"user":{"groups":[{},{"name":"y"}]}})", {"", "y"}},
      {"empty", R"({"user":{"groups":[]}})", {}},
      {"not named", R"({"user":{"username":"bob"}})", {"a", "b", "c"}},
      {"failing part-way",
       R"({"user":{"groups":[{"name":"x"},{"name":1}]}})",
       {"x", ""},
       "cannot decode JSON number 1 into String"},
      {"cut off", R"({"user":{"groups":[{"name":"x"},)", {"x"}, "unexpected end of JSON input"},
  };
  for (const Case& c : kCases) {
    R r;
    ASSERT_FALSE(UnmarshalGraphQL(first, ref(r)));
    const Error err = UnmarshalGraphQL(c.second, ref(r));
    EXPECT_EQ(err.message(), c.error != nullptr ? c.error : "") << c.name;
    std::vector<std::string> names;
    for (const Group& g : r.U.Groups) names.push_back(g.Name.value);
    EXPECT_EQ(names, c.names) << c.name;
  }

  // Lists in lists, and a list in an element.
  Item item = decoded(R"({"grid":[[1,2,3],[4],[5]]})");
  ASSERT_FALSE(UnmarshalGraphQL(R"({"grid":[[6],[]]})", ref(item)));
  EXPECT_EQ(item.Grid, (std::vector<std::vector<Int>>{{6}, {}}));
}

// Texts decoded again into the same record: each holds exactly the new text, whatever the
// old one was, and one that fits the room the old one left keeps that room.
TEST(Decoder, TextsDecodedAgain) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;  // JSON of the string
    std::string want;
  };
  const std::string longText(40, 'x');
  const Case kCases[] = {
      {"shorter", longText, R"("ab")", "ab"},
      {"longer", "ab", '"' + longText + "yy\"", longText + "yy"},
      {"as long", longText, '"' + std::string(40, 'z') + '"', std::string(40, 'z')},
      {"empty", longText, R"("")", ""},
      {"into empty", "", R"("abc")", "abc"},
      {"escaped", longText, R"("a\"b\u00e9")", "a\"b\xC3\xA9"},
      {"cut UTF-8", longText, "\"a\xC3\"", "a\xEF\xBF\xBD"},
      {"null keeps", longText, "null", longText},
  };
  for (const Case& c : kCases) {
    Item item;
    ASSERT_FALSE(
        UnmarshalGraphQL(R"({"_id":")" + c.first + R"(","plain":")" + c.first + "\"}", ref(item)))
        << c.name;
    const char* idRoom = item.ID.value.data();
    const char* plainRoom = item.Plain.data();
    const Error err =
        UnmarshalGraphQL(R"({"_id":)" + c.second + R"(,"plain":)" + c.second + "}", ref(item));
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(item.ID.value, c.want) << c.name;
    EXPECT_EQ(item.Plain, c.want) << c.name;
    if (c.want.size() <= c.first.size()) {
      EXPECT_EQ(item.ID.value.data(), idRoom) << c.name;
      EXPECT_EQ(item.Plain.data(), plainRoom) << c.name;
    }
  }
}

// A list decoded again renews each element it holds as a new one, keeping the room of its
// texts and lists: the new answer's values exactly, a new element's where it names none.
struct Shelf {
  String Title;
  std::vector<Int> Marks;
  Int Limit = 10;
  std::optional<Group> Tag;
  NIMBREL_RECORD(Shelf, NIMBREL_FIELD(Title), NIMBREL_FIELD(Marks), NIMBREL_FIELD(Limit),
                 NIMBREL_FIELD(Tag))
};
struct Shelves {
  std::vector<Shelf> Items;
  NIMBREL_RECORD(Shelves, NIMBREL_FIELD(Items))
};

TEST(Decoder, ListElementsDecodedAgainKeepTheirRoom) {
  const std::string longTitle(40, 't');
  const std::string element = R"({"title":")" + longTitle +
                              R"(","marks":[1,2,3,4,5,6,7,8,9],"limit":3,"tag":{"name":"old"}})";
  const std::string first = R"({"items":[)" + element + "," + element + "]}";
  struct Case {
    const char* name;
    std::string items;  // the second answer's list
    std::string title;
    std::vector<Int> marks;
    std::int32_t limit;
    std::optional<std::string> tag;
  };
  const Case kCases[] = {
      {"every field",
       R"([{"title":"short","marks":[5],"limit":4,"tag":{"name":"new"}}])",
       "short",
       {Int(5)},
       4,
       "new"},
      {"no field", "[{}]", "", {}, 10, std::nullopt},
      {"some fields", R"([{"marks":[],"tag":null},{"title":"b"}])", "", {}, 10, std::nullopt},
      {"nulls", R"([{"title":null,"marks":null,"limit":null}])", "", {}, 10, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Shelves shelves;
    ASSERT_FALSE(UnmarshalGraphQL(first, ref(shelves)));
    const char* titleRoom = shelves.Items[0].Title.value.data();
    const Error err = UnmarshalGraphQL(R"({"items":)" + c.items + "}", ref(shelves));
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(shelves.Items.empty());
    const Shelf& s = shelves.Items[0];
    EXPECT_EQ(s.Title.value, c.title);
    EXPECT_EQ(s.Title.value.data(), titleRoom);
    EXPECT_EQ(s.Marks, c.marks);
    EXPECT_GE(s.Marks.capacity(), 9U);
    EXPECT_EQ(s.Limit.value, c.limit);
    EXPECT_EQ(s.Tag ? std::optional<std::string>(s.Tag->Name.value) : std::nullopt, c.tag);
  }
}

// A list whose elements come to more than 16 MiB takes room for exactly what its answer
// holds once it is that large, however its elements are spelled; one that is cut off holds
// what was read of it.
struct Large {
  std::vector<Int> Numbers;
  std::vector<String> Texts;
  std::vector<std::vector<Int>> Rows;
  NIMBREL_RECORD(Large, NIMBREL_FIELD(Numbers), NIMBREL_FIELD(Texts), NIMBREL_FIELD(Rows))
};

TEST(Decoder, LargeListsTakeTheRoomTheirAnswerNeeds) {
  struct Case {
    const char* name;
    std::string element;    // JSON of element i, which is i % 10 (or holds it)
    std::size_t count;      // elements, above 16 MiB of them
    const char* separator;  // between elements
    bool cut = false;       // the answer ends after the last element's separator
  };
  // Past the first doubled room of at least 16 MiB, which the list would grow beyond.
  const auto past = [](std::size_t size) {
    return std::bit_ceil((std::size_t{16} << 20) / size) + 1000;
  };
  const std::size_t kInts = past(sizeof(Int));
  const std::size_t kTexts = past(sizeof(String));
  const std::size_t kRows = past(sizeof(std::vector<Int>));
  const Case kCases[] = {
      {"numbers", "numbers", kInts, ","},
      {"numbers with blanks", "numbers", kInts, " ,\n "},
      {"texts holding separators", "texts", kTexts, ","},
      {"nested lists", "rows", kRows, ","},
      {"cut off", "numbers", kInts, ",", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string field = c.element;
    std::string json = "{\"" + field + "\":[";
    for (std::size_t i = 0; i < c.count; ++i) {
      if (i > 0) json += c.separator;
      const char digit = static_cast<char>('0' + i % 10);
      if (field == "numbers") json += digit;
      if (field == "texts") json += std::string(R"("],{\")") + digit + '"';
      if (field == "rows") json += std::string("[") + digit + ',' + digit + ']';
    }
    if (c.cut) {
      json += c.separator;
    } else {
      json += "]}";
    }
    Large large;
    const Error err = UnmarshalGraphQL(json, ref(large));
    EXPECT_EQ(err.message(), c.cut ? "unexpected end of JSON input" : "");
    if (field == "numbers") {
      ASSERT_EQ(large.Numbers.size(), c.count);
      EXPECT_EQ(large.Numbers.capacity(), c.count);
      for (std::size_t i = 0; i < c.count; i += 997) EXPECT_EQ(large.Numbers[i].value, i % 10);
    } else if (field == "texts") {
      ASSERT_EQ(large.Texts.size(), c.count);
      EXPECT_EQ(large.Texts.capacity(), c.count);
      for (std::size_t i = 0; i < c.count; i += 997) {
        EXPECT_EQ(large.Texts[i].value, "],{\"" + std::string(1, static_cast<char>('0' + i % 10)));
      }
    } else {
      ASSERT_EQ(large.Rows.size(), c.count);
      EXPECT_EQ(large.Rows.capacity(), c.count);
      for (std::size_t i = 0; i < c.count; i += 997) {
        const Int digit(static_cast<std::int32_t>(i % 10));
        EXPECT_EQ(large.Rows[i], (std::vector<Int>{digit, digit}));
      }
    }
  }
}

struct ErrorCase {
  const char* json;
  const char* message;  // nullptr: only that it fails
};

TEST(Decoder, Errors) {
  const ErrorCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"count":1)", "unexpected end of JSON input"},
      {R"({"count":)", "unexpected end of JSON input"},
      {R"({"nope":1})", "struct field for nope doesn't exist in any of 3 places to unmarshal"},
      {R"({"pair":[1]})", "slice doesn't exist in any of 3 places to unmarshal"},
      {R"({"maybeList":[1]})", "slice doesn't exist in any of 3 places to unmarshal"},
      {R"({"count":"1"})", "cannot decode JSON string into Int"},
      {R"({"_id":1})", "cannot decode JSON number 1 into String"},
      {R"({"count":2147483648})", "cannot decode JSON number 2147483648 into Int"},
      {R"({"count":1e3})", "cannot decode JSON number 1e3 into Int"},
      {R"({"maybe":1})", "cannot decode JSON number 1 into Group"},
      {R"({"grid":1})", "cannot decode JSON number 1 into list of list of Int"},
      {R"({} {})", "invalid token '{' after top-level value"},
      {R"({} null)", "invalid token '<nil>' after top-level value"},
      {R"({} "s")", "invalid token 's' after top-level value"},
      {R"({"count":1,})", nullptr},
      {R"({} x)", nullptr},
  };
  for (const auto& c : cases) {
    Error err;
    decoded(c.json, &err);
    ASSERT_TRUE(err) << c.json;
    if (c.message != nullptr) {
      EXPECT_EQ(err.message(), c.message) << c.json;
    }
  }
}

TEST(Decoder, TopLevel) {
  Item a = decoded("null");  // leaves the result as it was
  EXPECT_EQ(a.Count.value, 7);
  decoded("{}  \n");  // trailing white space is fine

  Item item;
  EXPECT_EQ(UnmarshalGraphQL("{}", TypedValue()).message(), "cannot decode into non-pointer <nil>");
  EXPECT_EQ(UnmarshalGraphQL("{}", TypedValue(item)).message(),
            "cannot decode into non-pointer Item");
}

TEST(Decoder, IntRange) {
  Item a = decoded(R"({"count":-2147483648})");
  EXPECT_EQ(a.Count.value, -2147483648);
}

TEST(Decoder, TwoFieldsOneKey) {
  struct Twice {
    String A;
    String B;
    NIMBREL_RECORD(Twice, NIMBREL_FIELD(A, "x"), NIMBREL_FIELD(B, "x"))
  };
  Twice t;
  t.B = "b";
  ASSERT_FALSE(UnmarshalGraphQL(R"({"x":"a"})", ref(t)));
  EXPECT_EQ(t.A.value, "a");
  EXPECT_EQ(t.B.value, "b");
}

TEST(Decoder, KeyInRecordAndFragment) {
  struct Frag {
    String Name;
    NIMBREL_RECORD(Frag, NIMBREL_FIELD(Name))
  };
  struct Node {
    String Name;
    Frag OnUser;
    NIMBREL_RECORD(Node, NIMBREL_FIELD(Name), NIMBREL_FIELD(OnUser, "... on User"))
  };
  Node n;
  ASSERT_FALSE(UnmarshalGraphQL(R"({"name":"both"})", ref(n)));
  EXPECT_EQ(n.Name.value, "both");
  EXPECT_EQ(n.OnUser.Name.value, "both");
}

// A type that decodes itself receives each scalar's JSON text.
struct Stamp {
  std::string raw;
  Error UnmarshalJSON(std::string_view json) {
    raw = json;
    return {};
  }
};

TEST(Decoder, SelfDecodingScalarSeesJsonText) {
  struct Holder {
    Stamp When;
    NIMBREL_RECORD(Holder, NIMBREL_FIELD(When))
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"when":"a<b\u00e9"})", "\"a\\u003cb\xc3\xa9\""},
      {R"({"when":12.50})", "12.50"},
      {R"({"when":null})", "null"},
  };
  for (const auto& [json, want] : cases) {
    Holder h;
    ASSERT_FALSE(UnmarshalGraphQL(json, ref(h))) << json;
    EXPECT_EQ(h.When.raw, want) << json;
  }
}

}  // namespace
}  // namespace nimbrel::graphql::jsonutil

namespace nimbrel::graphql::jsonutil {
namespace {

using internal::KeyIndex;

// Records of one list answer keys in any order, letter case and repetition; each element
// must get exactly what its own keys say.
TEST(Decoder, ListElementsWithVaryingKeys) {
  struct Row {
    String ID;
    String Name;
    Int Size;
    String Alias;
    NIMBREL_RECORD(Row, NIMBREL_FIELD(ID, "_id"), NIMBREL_FIELD(Name), NIMBREL_FIELD(Size),
                   NIMBREL_FIELD(Alias, "name"))
  };
  struct Rows {
    std::vector<Row> List;
    NIMBREL_RECORD(Rows, NIMBREL_FIELD(List, "list"))
  };
  Rows rows;
  ASSERT_FALSE(UnmarshalGraphQL(R"({"list":[
      {"_id":"a","name":"n1","size":1},
      {"size":2,"NAME":"n2","_id":"b"},
      {"Name":"n3"},
      {"_id":"d","_id":"e","size":4,"size":5},
      {}]})",
                                ref(rows)));
  ASSERT_EQ(rows.List.size(), 5U);
  struct Want {
    const char* id;
    const char* name;
    int size;
    const char* alias;
  };
  // Untagged Name answers "name" first, so the tagged Alias never receives it.
  const Want want[] = {
      {"a", "n1", 1, ""}, {"b", "n2", 2, ""}, {"", "n3", 0, ""}, {"e", "", 5, ""}, {"", "", 0, ""}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rows.List[i].ID.value, want[i].id) << i;
    EXPECT_EQ(rows.List[i].Name.value, want[i].name) << i;
    EXPECT_EQ(rows.List[i].Size.value, want[i].size) << i;
    EXPECT_EQ(rows.List[i].Alias.value, want[i].alias) << i;
  }
}

// One record on one stack, its keys mostly in the order of its fields: a key where the
// next field's is expected is taken as it stands only when it is that key byte for byte
// (letter case aside); an escape, a blank, another key or a key that stands in JSON only
// escaped goes the usual way, with the same result.
TEST(Decoder, KeysWhereTheNextFieldIsExpected) {
  struct Row {
    String A;
    String B;
    Int C;
    String Q;
    NIMBREL_RECORD(Row, NIMBREL_FIELD(A), NIMBREL_FIELD(B), NIMBREL_FIELD(C),
                   NIMBREL_FIELD(Q, "q\"x"))
  };
  struct Case {
    const char* json;
    const char* b;
    int c;
    const char* q;
  };
  const Case cases[] = {
      {R"({"a":"1","B":"2","c":3,"q\"x":"4"})", "2", 3, "4"},
      {R"({"a":"1","\u0062":"2", "c":3})", "2", 3, ""},
      {R"({"a":"1","b":"2","c":3,"c":4,"b":"5"})", "5", 4, ""},
      {R"({"a":"1","c":3,"b":"2"})", "2", 3, ""},
  };
  for (const Case& c : cases) {
    Row row;
    ASSERT_FALSE(UnmarshalGraphQL(c.json, ref(row))) << c.json;
    EXPECT_EQ(row.A.value, "1") << c.json;
    EXPECT_EQ(row.B.value, c.b) << c.json;
    EXPECT_EQ(row.C.value, c.c) << c.json;
    EXPECT_EQ(row.Q.value, c.q) << c.json;
  }
  Row row;
  EXPECT_EQ(UnmarshalGraphQL(R"({"a":"1","bx":"2"})", ref(row)).message(),
            "struct field for bx doesn't exist in any of 1 places to unmarshal");
}

// Directives after a field's name, alias or arguments end its key as a blank does; the
// server leaves out a field it skipped, and the fields beside it fill as usual.
struct Directed {
  String Email;
  String Name;
  std::vector<Group> Groups;
  String Login;
  Int Count;
  String Bare;
  NIMBREL_RECORD(Directed, NIMBREL_FIELD(Email, "email @include(if: $withEmail)"),
                 NIMBREL_FIELD(Name, "n: name @skip(if: $noName)"),
                 NIMBREL_FIELD(Groups, "groups(first: 2) @include(if: $withGroups)"),
                 NIMBREL_FIELD(Login, "l:login(x: 1)@skip(if: $noLogin)"),
                 NIMBREL_FIELD(Count, "count@include(if:$withCount) @skip(if: $never)"),
                 NIMBREL_FIELD(Bare))
};

TEST(Decoder, DirectivesEndTheKey) {
  const auto& fields = typeOf<Directed>().fields;
  const char* keys[] = {"email", "n", "groups", "l", "count", ""};
  for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].graphqlKey, keys[i]);

  struct Case {
    const char* json;
    const char* email;
    const char* name;
    std::size_t groups;
    const char* login;
    int count;
  };
  const Case cases[] = {
      {R"({"email":"e","n":"a","groups":[{"name":"g"}],"l":"x","count":2,"bare":"b"})", "e", "a", 1,
       "x", 2},
      {R"({"n":"a","bare":"b"})", "", "a", 0, "", 0},
      {R"({"email":"e","groups":[],"count":3,"bare":"b"})", "e", "", 0, "", 3},
      {R"({"bare":"b","l":"x"})", "", "", 0, "x", 0},
  };
  for (const Case& c : cases) {
    Directed d;
    const Error err = UnmarshalGraphQL(c.json, ref(d));
    ASSERT_FALSE(err) << c.json << ": " << err.message();
    EXPECT_EQ(d.Email.value, c.email) << c.json;
    EXPECT_EQ(d.Name.value, c.name) << c.json;
    EXPECT_EQ(d.Groups.size(), c.groups) << c.json;
    EXPECT_EQ(d.Login.value, c.login) << c.json;
    EXPECT_EQ(d.Count.value, c.count) << c.json;
    EXPECT_EQ(d.Bare.value, "b") << c.json;
  }
  Directed d;
  EXPECT_EQ(UnmarshalGraphQL(R"({"email @include":"e"})", ref(d)).message(),
            "struct field for email @include doesn't exist in any of 1 places to unmarshal");
}

// The index that finds a key's field: the first declared field that answers wins, whether
// it is found by its own answer (the field a decoder expects next) or looked up; letter case
// folds for untagged names, also onto characters outside ASCII; fragments answer nothing.
TEST(KeyIndex, FirstDeclaredFieldWins) {
  void* (*const none)(void*) = [](void* p) { return p; };
  const auto field = [&](std::string_view name, std::string tag) {
    return FieldInfo(name, std::move(tag), &typeOf<Int>, false, none);
  };
  const std::vector<FieldInfo> fields{
      field("Email", ""),
      field("Email2", ""),
      field("EmailVerified", ""),                  // sent as its selection text, "emailVerified"
      field("X", R"(graphql:"email")"),            // shadowed by Email
      field("Frag", R"(graphql:"... on email")"),  // answers nothing
      field("\u212Aey", ""),                       // KELVIN SIGN, folds onto k
      field("key", ""),                            // shadowed by the one before
      field("Y", R"(graphql:"Key")"),              // shadowed too, through folding
      field("Z", R"x(graphql:"z(first: 2)")x"),
      field("Stra\xC3\x9F"
            "e",
            ""),
  };
  const KeyIndex index(fields);
  struct Case {
    const char* key;
    std::size_t want;
  };
  const Case cases[] = {
      {"email", 0},
      {"EMAIL", 0},
      {"eMaIl2", 1},
      {"X", KeyIndex::npos},
      {"on email", KeyIndex::npos},
      {"key", 5},
      {"KEY", 5},
      {"Key", 5},
      {"\u212Aey", 5},
      {"z", 8},
      {"Z", KeyIndex::npos},
      {"STRA\xC3\x9F"
       "E",
       9},
      {"", KeyIndex::npos},
      {"emai", KeyIndex::npos},
      {"emailVerified", 2},
      {"EmailVerified", 2},
      {"emailverifieD", 2},
      {"emailVerifie", KeyIndex::npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.find(c.key), c.want) << c.key;
    // A field taken on its own answer is the field the lookup finds.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (index.answeredBy(i, c.key)) {
        EXPECT_EQ(i, c.want) << c.key << " answered by " << i;
      }
    }
  }
  EXPECT_TRUE(index.answeredBy(0, "EMAIL"));
  EXPECT_TRUE(index.answeredBy(1, "EMAIL2"));
  EXPECT_FALSE(index.answeredBy(6, "key"));
  for (const char* key : {"emailVerified", "EMAILVERIFIED", "emailverified"}) {
    EXPECT_TRUE(index.answeredBy(2, key)) << key;
  }
}

// Records of many fields: the index's tables grow past their first size, and letter case
// still folds for every untagged field, exact names still hold for tagged ones, and of two
// fields that fold alike the first declared answers.
template <std::size_t I>
void* intAt(void* p) {
  return static_cast<Int*>(p) + I;
}
template <std::size_t... I>
constexpr std::array<void* (*)(void*), sizeof...(I)> intAddresses(std::index_sequence<I...>) {
  return {&intAt<I>...};
}

TEST(KeyIndex, CaseFoldsInRecordsOfManyFields) {
  constexpr std::size_t kFields = 40;
  constexpr auto addresses = intAddresses(std::make_index_sequence<kFields>());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFields; ++i) names.push_back("Field" + std::to_string(i) + "Name");
  names[30] = "field3name";         // folds onto field 3: never answers
  names[31] = "\xC3\x89t\xC3\xA9";  // "Été": folds outside ASCII
  std::vector<FieldInfo> fields;
  fields.reserve(kFields);
  for (std::size_t i = 0; i < kFields; ++i) {
    std::string tag = i % 10 == 9 ? R"(graphql:"tag)" + std::to_string(i) + R"(")" : "";
    fields.emplace_back(names[i], std::move(tag), &typeOf<Int>, false, addresses[i]);
  }
  const TypeInfo record = recordType("Many", fields);
  const KeyIndex& index = *record.keys;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (i == 30 || i == 31 || i % 10 == 9) continue;
    std::string lower = "field" + std::to_string(i) + "name";
    std::string upper = "FIELD" + std::to_string(i) + "NAME";
    for (const std::string& key : {names[i], lower, upper}) EXPECT_EQ(index.find(key), i) << key;
  }
  for (std::size_t i = 9; i < kFields; i += 10) {
    EXPECT_EQ(index.find("tag" + std::to_string(i)), i);
    EXPECT_EQ(index.find("TAG" + std::to_string(i)), KeyIndex::npos);
    EXPECT_EQ(index.find(names[i]), KeyIndex::npos);
  }
  EXPECT_EQ(index.find("FIELD3NAME"), 3U);
  EXPECT_EQ(index.find("\xC3\xA9T\xC3\x89"), 31U);
  EXPECT_EQ(index.find("Field40Name"), KeyIndex::npos);

  // Decoded, each value lands in its own field whatever the keys' case and order.
  std::array<Int, kFields> values{};
  std::string json = "{";
  for (std::size_t i = kFields; i-- > 0;) {
    if (i == 30) continue;
    std::string key = i % 10 == 9 ? "tag" + std::to_string(i) : names[i];
    if (i % 2 == 0 && i != 31) key = "FIELD" + std::to_string(i) + "NAME";
    if (json.size() > 1) json += ',';
    json += '"' + key + "\":" + std::to_string(i + 100);
  }
  json += '}';
  ASSERT_FALSE(UnmarshalInto(json, ValueRef(record, values.data()))) << json;
  for (std::size_t i = 0; i < kFields; ++i) {
    EXPECT_EQ(values[i].value, i == 30 ? 0 : static_cast<int>(i + 100)) << i;
  }
}

// A record that holds records of its own type, nested far deeper than the decoder keeps
// in itself: every level is filled, and a key that nothing answers at the bottom still
// names one place.
struct Tree {
  Int Depth;
  std::vector<Tree> Children;
  NIMBREL_RECORD(Tree, NIMBREL_FIELD(Depth), NIMBREL_FIELD(Children))
};

TEST(Decoder, DeepNesting) {
  constexpr int kLevels = 300;
  std::string json;
  for (int d = 0; d < kLevels; ++d) json += R"({"depth":)" + std::to_string(d) + R"(,"children":[)";
  json += R"({"depth":-1})";
  for (int d = 0; d < kLevels; ++d) json += "]}";
  Tree root;
  ASSERT_FALSE(UnmarshalGraphQL(json, ref(root)));
  const Tree* t = &root;
  for (int d = 0; d < kLevels; ++d) {
    ASSERT_EQ(t->Depth.value, d);
    ASSERT_EQ(t->Children.size(), 1U);
    t = &t->Children.front();
  }
  EXPECT_EQ(t->Depth.value, -1);

  const std::size_t bottom = json.find(R"({"depth":-1})");
  const std::string wrong = json.substr(0, bottom) + R"({"width":1})" + json.substr(bottom + 12);
  EXPECT_EQ(UnmarshalGraphQL(wrong, ref(root)).message(),
            "struct field for width doesn't exist in any of 1 places to unmarshal");
}

}  // namespace
}  // namespace nimbrel::graphql::jsonutil
