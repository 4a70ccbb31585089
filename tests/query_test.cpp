#include "nimbrel/graphql/query.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/json/utf8.h"
#include "nimbrel/nimbrel.h"

namespace {

namespace gql = nimbrel::graphql;
using gql::Boolean;
using gql::Int;
using gql::String;
using gql::TypeInfo;

// ---- The service's result records ----

using nimbrel::CheckLoginStatusQuery;
using nimbrel::UserLoginMutation;
using LoginStatus = nimbrel::CheckLoginStatusQuery::LoginStatus;

// The token exchange's record is private to the client.
struct AccessTokenQuery {
  String AccessToken;
  NIMBREL_RECORD(AccessTokenQuery,
                 NIMBREL_FIELD(AccessToken,
                               "getAccessTokenByAppSecret(secret: $secret, clientId: $id)"))
};

TEST(ServiceDocuments, AreWrittenByteForByte) {
  AccessTokenQuery token;
  EXPECT_EQ(gql::constructQuery(gql::ref(token), {{"secret", String("s")}, {"id", String("c")}}),
            "query($id:String!$secret:String!)"
            "{getAccessTokenByAppSecret(secret: $secret, clientId: $id)}");

  UserLoginMutation login;
  const gql::Variables loginVariables{{"unionid", String("")},   {"email", String("a@b.c")},
                                      {"phone", String("")},     {"password", String("x")},
                                      {"lastIP", String("")},    {"registerInClient", String("c")},
                                      {"verifyCode", String("")}};
  EXPECT_EQ(gql::constructMutation(gql::ref(login), loginVariables),
            "mutation($email:String!$lastIP:String!$password:String!$phone:String!"
            "$registerInClient:String!$unionid:String!$verifyCode:String!)"
            "{login(unionid: $unionid, email: $email, phone: $phone, password: $password, "
            "lastIP: $lastIP, registerInClient: $registerInClient, verifyCode: $verifyCode)"
            "{_id,email,emailVerified,username,nickname,company,photo,browser,token,"
            "tokenExpiredAt,loginsCount,lastLogin,signedUp,blocked,isDeleted}}");

  CheckLoginStatusQuery status;
  EXPECT_EQ(gql::constructQuery(gql::ref(status), {{"token", String("")}}),
            "query($token:String!){checkLoginStatus(token: $token){message,code,status}}");
}

// ---- Field names ----

struct NameCase {
  std::string_view declared;
  std::string_view written;
};
// Shown in test listings in place of the bytes of the two views.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.declared << '"'; }

class LowerCamelName : public testing::TestWithParam<NameCase> {};

TEST_P(LowerCamelName, FollowsTheCaseRule) {
  EXPECT_EQ(gql::lowerCamelName(GetParam().declared), GetParam().written);
}

// The declared name as a case name: ASCII letters and digits as they are, "_" as "_", any
// other character as "U" and its code point in hex, a byte that is not UTF-8 as "x" and its
// value ("ÉtéÉlan" -> "U00C9tU00E9U00C9lan").
std::string declaredName(const testing::TestParamInfo<NameCase>& info) {
  const std::string_view s = info.param.declared;
  if (s.empty()) return "Empty";
  std::string name;
  char hex[16];
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      name += std::isalnum(c) != 0 || c == '_' ? s[i] : 'x';
      ++i;
      continue;
    }
    const std::size_t n = nimbrel::json::utf8SequenceLength(
        reinterpret_cast<const unsigned char*>(s.data() + i), s.size() - i);
    if (n == 0) {
      std::snprintf(hex, sizeof hex, "x%02X", c);
      ++i;
    } else {
      std::uint32_t cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      std::snprintf(hex, sizeof hex, "U%04X", static_cast<unsigned>(cp));
      i += n;
    }
    name += hex;
  }
  return name;
}

// Fields of the service's records, then the rule at its edges.
INSTANTIATE_TEST_SUITE_P(
    WorkedNames, LowerCamelName,
    testing::Values(NameCase{"ID", "id"}, NameCase{"Email", "email"},
                    NameCase{"EmailVerified", "emailVerified"}, NameCase{"Username", "username"},
                    NameCase{"Nickname", "nickname"}, NameCase{"Company", "company"},
                    NameCase{"Photo", "photo"}, NameCase{"Browser", "browser"},
                    NameCase{"Token", "token"}, NameCase{"TokenExpiredAt", "tokenExpiredAt"},
                    NameCase{"LoginsCount", "loginsCount"}, NameCase{"LastLogin", "lastLogin"},
                    NameCase{"SignedUp", "signedUp"}, NameCase{"Blocked", "blocked"},
                    NameCase{"IsDeleted", "isDeleted"}, NameCase{"Message", "message"},
                    NameCase{"Code", "code"}, NameCase{"Status", "status"},
                    NameCase{"GetAccessTokenByAppSecret", "getAccessTokenByAppSecret"},
                    NameCase{"URLPath", "urlPath"}, NameCase{"UserID", "userId"},
                    NameCase{"UserIDs", "userIds"}, NameCase{"UUIDs", "uuids"},
                    NameCase{"APIKey", "apiKey"}, NameCase{"MyAPI", "myApi"},
                    NameCase{"TCPIP", "tcpIp"}, NameCase{"JSONAPIRequest", "jsonApiRequest"},
                    NameCase{"Jsonrpc", "jsonRpc"}, NameCase{"TTLs", "ttLs"},
                    NameCase{"ABc", "aBc"}, NameCase{"IPv6Addr", "iPv6addr"},
                    NameCase{"Step2Done", "step2done"}),
    declaredName);

INSTANTIATE_TEST_SUITE_P(
    Edges, LowerCamelName,
    testing::Values(
        NameCase{"", ""}, NameCase{"x", "x"}, NameCase{"lowerStart", "lowerStart"},
        // "_" and digits are neither letter, so they never end a word.
        NameCase{"My_Field", "my_field"}, NameCase{"HTTP2Server", "http2server"},
        // A word never ends at the "I" of "IDs", wherever the three stand; elsewhere it does.
        NameCase{"IDsFor", "idsFor"}, NameCase{"XIDs", "xids"}, NameCase{"IDS", "ids"},
        NameCase{"XDs", "xDs"},
        // A cut leaves at least two characters in its second piece, and the first cut wins.
        NameCase{"Ipid", "ipId"}, NameCase{"Idi", "idi"}, NameCase{"Uiid", "uiId"},
        NameCase{"Httpsid", "httpsId"}, NameCase{"Idurl", "idUrl"},
        // The table holds upper-case entries only: no three-piece cuts.
        NameCase{"Ipipip", "ipipip"}),
    declaredName);

// Letters are classed by their Unicode general category and cased by the simple mappings.
INSTANTIATE_TEST_SUITE_P(
    Unicode, LowerCamelName,
    testing::Values(NameCase{"ÉtéÉlan", "étéÉlan"}, NameCase{"ΑβΓδ", "αβΓδ"},
                    // Simple lower case of U+0130 is plain "i", without a combining dot.
                    NameCase{"İstanbul", "istanbul"},
                    // Dotless i upper-cases to "I": the word matches the entry UID.
                    NameCase{"Uıd", "uid"}, NameCase{"MyUıd", "myUid"},
                    NameCase{"Uıdurl", "uidUrl"}, NameCase{"ẞtraße", "ßtraße"},
                    // Titlecase (Lt) is neither upper nor lower: no word ends before or after it.
                    NameCase{"ABǅx", "abǆx"}, NameCase{"aǅB", "aǆb"},
                    // Letters outside the Basic Multilingual Plane.
                    NameCase{"𐐀bc", "𐐨bc"}, NameCase{"a𐐀b", "a𐐀b"}, NameCase{"x𝐀y", "x𝐀y"},
                    // Bytes that are not UTF-8 pass through unchanged and are no letters.
                    NameCase{"A\xff"
                             "B",
                             "a\xff"
                             "b"},
                    NameCase{"ab\xc3", "ab\xc3"}),
    declaredName);

// ASCII is classed and cased without utf8proc, which must change nothing: only A-Z and a-z
// are letters, and their simple mappings are the plain ones. Every pair of ASCII characters
// (two words only at a lower-to-upper step), and "x" c "Id", which shows whether a
// character that has no case counts as a letter: a letter ends the word before "Id".
TEST(LowerCamelNameAscii, EveryCharacterIsClassedAndCasedAsByUnicode) {
  const auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto lower = [&](char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; };
  for (int i = 0; i < 0x80; ++i) {
    const char a = static_cast<char>(i);
    for (int j = 0; j < 0x80; ++j) {
      const char b = static_cast<char>(j);
      const std::string want{lower(a), isLower(a) && isUpper(b) ? b : lower(b)};
      ASSERT_EQ(gql::lowerCamelName(std::string{a, b}), want) << "characters " << i << ", " << j;
    }
    const std::string probe{'x', a, 'I', 'd'};
    const std::string probeWant{'x', a, isUpper(a) || isLower(a) ? 'I' : 'i', 'd'};
    EXPECT_EQ(gql::lowerCamelName(probe), probeWant) << "character " << i;
  }
}

// Each table entry is found as the first piece of a two-piece cut ("Aclid" -> ACL, ID);
// names that are no entries stay one word.
TEST(LowerCamelNameTable, HoldsExactlyTheInitialisms) {
  const std::vector<std::string_view> entries{
      "ACL",   "API", "ASCII", "CPU",  "CSS", "DNS",  "EOF",  "GUID", "HTML", "HTTP",
      "HTTPS", "ID",  "IP",    "JSON", "LHS", "QPS",  "RAM",  "RHS",  "RPC",  "SLA",
      "SMTP",  "SQL", "SSH",   "TCP",  "TLS", "TTL",  "UDP",  "UI",   "UID",  "UUID",
      "URI",   "URL", "UTF8",  "VM",   "XML", "XMPP", "XSRF", "XSS",  "RSS"};
  ASSERT_EQ(entries.size(), 39u);
  for (std::string_view entry : entries) {
    std::string lower;
    for (char c : entry) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string declared = lower + "id";
    declared[0] = static_cast<char>(declared[0] - 'a' + 'A');
    EXPECT_EQ(gql::lowerCamelName(declared), lower + "Id") << declared;
  }
  // Near misses: no piece of these is an entry.
  for (std::string_view declared : {"Abcid", "Htmid", "Asciid", "Xmppsid", "Utf16id"}) {
    std::string lower(declared);
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    EXPECT_EQ(gql::lowerCamelName(declared), lower) << declared;
  }
}

// A byte that is not UTF-8 is no letter, as an underscore is, but takes a name off the ASCII
// path: every short name over letters that make words and initialisms is joined the same
// way on both paths.
TEST(LowerCamelNameAscii, JoinsAsTheGeneralPathDoes) {
  const std::string_view letters = "aADIsUL_";
  std::vector<std::string> names{""};
  for (int length = 0; length < 5; ++length) {
    std::vector<std::string> longer;
    for (const std::string& name : names) {
      for (char c : letters) longer.push_back(name + c);
    }
    for (const std::string& name : longer) {
      std::string general = gql::lowerCamelName(name + "\xff");
      ASSERT_EQ(general.back(), '\xff') << name;
      general.back() = '_';
      ASSERT_EQ(gql::lowerCamelName(name + "_"), general) << name;
    }
    names = std::move(longer);
  }
}

// ---- Variable types ----

struct Timestamp {
  static constexpr std::string_view graphqlName = "Time";
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): scalar hooks are members
  nimbrel::Error UnmarshalJSON(std::string_view /*json*/) { return {}; }
};

struct Leaf {
  String B;
  String C;
  NIMBREL_RECORD(Leaf, NIMBREL_FIELD(B), NIMBREL_FIELD(C))
};

const TypeInfo& unnamedRecord() {
  static const TypeInfo t = gql::recordType("", {});
  return t;
}

struct ArgumentCase {
  const char* what;
  const TypeInfo& (*type)();
  bool required;
  std::string_view written;
};
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.what; }

class WriteArgumentType : public testing::TestWithParam<ArgumentCase> {};

TEST_P(WriteArgumentType, WritesTheTypeText) {
  std::string w = "$v:";
  gql::writeArgumentType(w, GetParam().type(), GetParam().required);
  EXPECT_EQ(w, "$v:" + std::string(GetParam().written));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WriteArgumentType,
    testing::Values(
        ArgumentCase{"String", &gql::typeOf<String>, true, "String!"},
        ArgumentCase{"Int", &gql::typeOf<Int>, true, "Int!"},
        ArgumentCase{"Boolean", &gql::typeOf<Boolean>, true, "Boolean!"},
        ArgumentCase{"plain text", &gql::typeOf<std::string>, true, "ID!"},
        ArgumentCase{"Float", &gql::typeOf<gql::Float>, true, "Float!"},
        ArgumentCase{"ID", &gql::typeOf<gql::ID>, true, "ID!"},
        ArgumentCase{"int", &gql::typeOf<int>, true, "Int!"},
        ArgumentCase{"short", &gql::typeOf<short>, true, "Int!"},
        ArgumentCase{"unsigned long long", &gql::typeOf<unsigned long long>, true, "Int!"},
        ArgumentCase{"double", &gql::typeOf<double>, true, "Float!"},
        ArgumentCase{"float", &gql::typeOf<float>, true, "Float!"},
        ArgumentCase{"bool", &gql::typeOf<bool>, true, "Boolean!"},
        ArgumentCase{"optional long", &gql::typeOf<std::optional<long>>, true, "Int"},
        ArgumentCase{"list of double", &gql::typeOf<std::vector<double>>, true, "[Float!]!"},
        ArgumentCase{"optional String", &gql::typeOf<std::optional<String>>, true, "String"},
        ArgumentCase{"list of String", &gql::typeOf<std::vector<String>>, true, "[String!]!"},
        ArgumentCase{"list of optional", &gql::typeOf<std::vector<std::optional<String>>>, true,
                     "[String]!"},
        ArgumentCase{"optional list of Int", &gql::typeOf<std::optional<std::vector<Int>>>, true,
                     "[Int!]"},
        ArgumentCase{"array of Boolean", &gql::typeOf<std::array<Boolean, 3>>, true, "[Boolean!]!"},
        ArgumentCase{"named record", &gql::typeOf<Leaf>, true, "Leaf!"},
        ArgumentCase{"unnamed record", &unnamedRecord, true, "!"},
        ArgumentCase{"custom scalar", &gql::typeOf<Timestamp>, true, "Time!"},
        ArgumentCase{"not required", &gql::typeOf<String>, false, "String"},
        ArgumentCase{"list not required", &gql::typeOf<std::vector<String>>, false, "[String!]"},
        ArgumentCase{"optional twice", &gql::typeOf<std::optional<std::optional<Int>>>, true,
                     "Int"},
        ArgumentCase{"list of lists", &gql::typeOf<std::vector<std::vector<std::optional<Int>>>>,
                     true, "[[Int]!]!"}),
    [](const testing::TestParamInfo<ArgumentCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (*p != ' ') name += *p;
      }
      return name;
    });

TEST(QueryArguments, FollowByteOrderWithoutSeparators) {
  EXPECT_EQ(gql::queryArguments({{"b", Int(1)}, {"a", Int(2)}, {"B", Int(3)}}),
            "$B:Int!$a:Int!$b:Int!");
  // Bytes compare unsigned: a key starting with a non-ASCII letter sorts after "z".
  EXPECT_EQ(gql::queryArguments({{"\xc3\xa9t\xc3\xa9", String("")}, {"z", String("")}}),
            "$z:String!$\xc3\xa9t\xc3\xa9:String!");
  EXPECT_EQ(gql::queryArguments({{"ids", std::vector<std::optional<std::string>>{}},
                                 {"first", std::optional<Int>{}}}),
            "$first:Int$ids:[ID]!");
  EXPECT_EQ(gql::queryArguments({}), "");
}

TEST(QueryArguments, AbsentValueWritesNoType) {
  EXPECT_EQ(gql::queryArguments({{"a", gql::TypedValue()}, {"b", String("")}}), "$a:$b:String!");
}

// ---- Selection sets ----

struct Empty {
  NIMBREL_RECORD(Empty)
};

struct SelfDecodingRecord {
  String Raw;
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): scalar hooks are members
  nimbrel::Error UnmarshalJSON(std::string_view /*json*/) { return {}; }
  NIMBREL_RECORD(SelfDecodingRecord, NIMBREL_FIELD(Raw))
};

struct Shapes {
  std::vector<Leaf> Items;
  std::optional<std::vector<std::optional<Leaf>>> MaybeItems;
  std::array<Leaf, 2> Pair;
  Int Count;
  std::string Text;
  Timestamp At;
  SelfDecodingRecord Custom;
  Empty Nothing;
  std::optional<String> Note;
  NIMBREL_RECORD(Shapes, NIMBREL_FIELD(Items), NIMBREL_FIELD(MaybeItems), NIMBREL_FIELD(Pair),
                 NIMBREL_FIELD(Count), NIMBREL_FIELD(Text), NIMBREL_FIELD(At),
                 NIMBREL_FIELD(Custom), NIMBREL_FIELD(Nothing), NIMBREL_FIELD(Note))
};

struct Middle : Leaf {
  String A;
  String D;
  NIMBREL_RECORD(Middle, NIMBREL_FIELD(A), NIMBREL_EMBED(Leaf), NIMBREL_FIELD(D))
};

struct OnlyB {
  String B;
  NIMBREL_RECORD(OnlyB, NIMBREL_FIELD(B))
};

struct EmbeddedFirst : OnlyB {
  String A;
  NIMBREL_RECORD(EmbeddedFirst, NIMBREL_EMBED(OnlyB), NIMBREL_FIELD(A))
};

struct Deep : Middle {
  String E;
  NIMBREL_RECORD(Deep, NIMBREL_EMBED(Middle), NIMBREL_FIELD(E))
};

struct HoldsEmbedding {
  Middle M;
  std::vector<EmbeddedFirst> Rows;
  NIMBREL_RECORD(HoldsEmbedding, NIMBREL_FIELD(M), NIMBREL_FIELD(Rows))
};

struct TaggedEmbedded : Leaf {
  String A;
  NIMBREL_RECORD(TaggedEmbedded, NIMBREL_FIELD(A), NIMBREL_EMBED(Leaf, "leaf(first: 1)"))
};

struct EmptyEmbedded : Empty {
  String A;
  String D;
  NIMBREL_RECORD(EmptyEmbedded, NIMBREL_FIELD(A), NIMBREL_EMBED(Empty), NIMBREL_FIELD(D))
};

struct Tags {
  Leaf AsUser;
  String Plain;
  String Spaced;
  Leaf Aliased;
  String LastIP;
  NIMBREL_RECORD(Tags, NIMBREL_FIELD(AsUser, "... on User"), NIMBREL_FIELD(Plain, ""),
                 NIMBREL_FIELD_TAG(Spaced, R"(json:"spaced" graphql:"  spaced  ")"),
                 NIMBREL_FIELD(Aliased, "me: viewer"),
                 NIMBREL_FIELD_TAG(LastIP, R"(json:"lastIP,omitempty")"))
};

struct EmptyTagRecord {
  Leaf Unnamed;
  NIMBREL_RECORD(EmptyTagRecord, NIMBREL_FIELD(Unnamed, ""))
};

// An untagged embedded field reached through an Optional or a List cannot be declared with
// NIMBREL_EMBED (an embedded record is a base class), so it is described by hand.
struct Wrapped {
  String A;
  std::optional<Leaf> MaybeLeaf;
  std::vector<Leaf> Leaves;
  std::optional<Leaf> TaggedLeaf;
};

const TypeInfo& wrappedEmbedding() {
  static const std::vector<gql::FieldInfo> fields = [] {
    const auto field = [](std::string_view name, std::string tag, gql::TypeGetter type,
                          void* (*address)(void*)) {
      return gql::FieldInfo(name, std::move(tag), type, false, address);
    };
    using gql::detail::memberAddress;
    std::vector<gql::FieldInfo> f;
    f.push_back(field("A", "", &gql::typeOf<String>, &memberAddress<Wrapped, &Wrapped::A>));
    f.push_back(field("MaybeLeaf", "", &gql::typeOf<std::optional<Leaf>>,
                      &memberAddress<Wrapped, &Wrapped::MaybeLeaf>));
    f.push_back(field("Leaves", "", &gql::typeOf<std::vector<Leaf>>,
                      &memberAddress<Wrapped, &Wrapped::Leaves>));
    f.push_back(field("TaggedLeaf", gql::graphqlTag("t"), &gql::typeOf<std::optional<Leaf>>,
                      &memberAddress<Wrapped, &Wrapped::TaggedLeaf>));
    for (std::size_t i = 1; i < f.size(); ++i) f[i].embedded = true;
    return f;
  }();
  static const TypeInfo t = gql::recordType("Wrapped", fields);
  return t;
}

// A record that holds its own type, and one that holds two of those.
struct Node {
  Int ID;
  std::vector<Node> Children;
  NIMBREL_RECORD(Node, NIMBREL_FIELD(ID), NIMBREL_FIELD(Children))
};
struct Forest {
  std::vector<Node> Trees;
  Node Root;
  NIMBREL_RECORD(Forest, NIMBREL_FIELD(Trees), NIMBREL_FIELD(Root))
};

struct SelectionCase {
  const char* what;
  const TypeInfo& (*type)();
  std::string_view written;
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.what; }

class SelectionSet : public testing::TestWithParam<SelectionCase> {};

TEST_P(SelectionSet, IsWrittenFromTheDescription) {
  std::string w;
  gql::writeQuery(w, GetParam().type(), false);
  EXPECT_EQ(w, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Records, SelectionSet,
    testing::Values(
        SelectionCase{"record without fields", &gql::typeOf<Empty>, "{}"},
        // Lists and optionals give one selection set of their record; arrays, scalars and
        // self-decoding types are leaves.
        SelectionCase{"shapes", &gql::typeOf<Shapes>,
                      "{items{b,c},maybeItems{b,c},pair,count,text,at,custom,nothing{},note}"},
        SelectionCase{"self-decoding record", &gql::typeOf<SelfDecodingRecord>, ""},
        SelectionCase{"list of records", &gql::typeOf<std::vector<Leaf>>, "{b,c}"},
        SelectionCase{"scalar", &gql::typeOf<String>, ""},
        SelectionCase{"embedded in the middle", &gql::typeOf<Middle>, "{a,b,c,d}"},
        SelectionCase{"embedded first", &gql::typeOf<EmbeddedFirst>, "{b,a}"},
        SelectionCase{"embedded twice over", &gql::typeOf<Deep>, "{a,b,c,d,e}"},
        SelectionCase{"embedding records as fields", &gql::typeOf<HoldsEmbedding>,
                      "{m{a,b,c,d},rows{b,a}}"},
        SelectionCase{"tagged embedded", &gql::typeOf<TaggedEmbedded>, "{a,leaf(first: 1){b,c}}"},
        // An embedded record without fields still takes its place in the list.
        SelectionCase{"embedded without fields", &gql::typeOf<EmptyEmbedded>, "{a,,d}"},
        // Tag texts are written verbatim: fragments, empty texts, blanks, aliases; other
        // keys are not read.
        SelectionCase{"tags", &gql::typeOf<Tags>,
                      "{... on User{b,c},,  spaced  ,me: viewer{b,c},lastIp}"},
        SelectionCase{"empty tag on a record", &gql::typeOf<EmptyTagRecord>, "{{b,c}}"},
        SelectionCase{"embedded through optional and list", &wrappedEmbedding,
                      "{a,b,c,b,c,t{b,c}}"},
        // A selection set that would have no end: the field leading back to a record
        // already being written stands bare; beside it the same type is written whole.
        SelectionCase{"record holding its own type", &gql::typeOf<Node>, "{id,children}"},
        SelectionCase{"records holding such records", &gql::typeOf<Forest>,
                      "{trees{id,children},root{id,children}}"}),
    [](const testing::TestParamInfo<SelectionCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        if (*p != ' ' && *p != '-') name += *p;
      }
      return name;
    });

// A chain of distinct record types deeper than the builder compares one by one, whose
// last holds the first again: the field leading back is written bare, and a record
// written once, then closed, is written whole again beside it.
constexpr int kChain = 20;
template <int N>
struct Chain {
  Chain<N - 1> Next;
  NIMBREL_RECORD(Chain, NIMBREL_FIELD(Next))
};
template <>
struct Chain<0> {
  std::vector<Chain<kChain>> Back;
  String Leaf;
  NIMBREL_RECORD(Chain, NIMBREL_FIELD(Back), NIMBREL_FIELD(Leaf))
};
struct TwoChains {
  Chain<kChain> A;
  Chain<kChain> B;
  NIMBREL_RECORD(TwoChains, NIMBREL_FIELD(A), NIMBREL_FIELD(B))
};

TEST(SelectionSet, DeepChainsLeadingBackAreCutOnce) {
  std::string chain;
  for (int i = 0; i < kChain; ++i) chain += "{next";
  chain += "{back,leaf}";
  chain += std::string(kChain, '}');
  std::string w;
  gql::writeQuery(w, gql::typeOf<Chain<kChain>>(), false);
  EXPECT_EQ(w, chain);
  w.clear();
  gql::writeQuery(w, gql::typeOf<TwoChains>(), false);
  EXPECT_EQ(w, "{a" + chain + ",b" + chain + "}");
  // Started further down, the chain runs through the top type and back to its start:
  // Chain<2>'s field is the one cut.
  w.clear();
  gql::writeQuery(w, gql::typeOf<Chain<1>>(), false);
  std::string down = "{next{back";
  for (int i = kChain; i >= 2; --i) down += "{next";
  down += std::string(kChain - 1, '}') + ",leaf}}";
  EXPECT_EQ(w, down);
}

TEST(SelectionSet, InlineFlagStopsAtOptionalAndList) {
  std::string w;
  gql::writeQuery(w, gql::typeOf<std::optional<Leaf>>(), true);
  gql::writeQuery(w, gql::typeOf<std::vector<Leaf>>(), true);
  gql::writeQuery(w, gql::typeOf<Leaf>(), true);
  EXPECT_EQ(w, "{b,c}{b,c}b,c");
}

TEST(SelectionSet, AppendsToTheText) {
  std::string w = "x";
  gql::writeQuery(w, gql::typeOf<Leaf>(), false);
  EXPECT_EQ(w, "x{b,c}");
}

// ---- Documents ----

TEST(Documents, WithoutVariables) {
  LoginStatus status;
  const gql::TypedValue v = gql::ref(status);
  EXPECT_EQ(gql::query(v), "{message,code,status}");
  EXPECT_EQ(gql::constructQuery(v), "{message,code,status}");
  EXPECT_EQ(gql::constructMutation(v), "mutation{message,code,status}");
  // An empty map is the same as none.
  EXPECT_EQ(gql::constructQuery(v, gql::Variables{}), "{message,code,status}");
  EXPECT_EQ(gql::constructMutation(v, gql::Variables{}), "mutation{message,code,status}");

  Empty empty;
  EXPECT_EQ(gql::constructQuery(gql::ref(empty)), "{}");
  EXPECT_EQ(gql::constructMutation(gql::ref(empty)), "mutation{}");
}

TEST(Documents, WithVariables) {
  Empty empty;
  const gql::Variables variables{{"b", String("")}, {"a", Int(0)}, {"B", Boolean(false)}};
  EXPECT_EQ(gql::constructQuery(gql::ref(empty), variables),
            "query($B:Boolean!$a:Int!$b:String!){}");
  EXPECT_EQ(gql::constructMutation(gql::ref(empty), variables),
            "mutation($B:Boolean!$a:Int!$b:String!){}");
}

TEST(Documents, AppendFormsWriteTheSameDocumentsAfterTheText) {
  LoginStatus status;
  const gql::TypedValue v = gql::ref(status);
  for (const gql::Variables& variables : {gql::Variables{}, gql::Variables{{"t", String("")}}}) {
    std::string q = "x";
    gql::appendQuery(q, v, variables);
    EXPECT_EQ(q, "x" + gql::constructQuery(v, variables));
    std::string m = "x";
    gql::appendMutation(m, v, variables);
    EXPECT_EQ(m, "x" + gql::constructMutation(v, variables));
  }
}

// A record that names its operations, and a name given per call, which wins.
struct NamedStatus {
  static constexpr std::string_view graphqlOperationName = "Status";
  String Message;
  NIMBREL_RECORD(NamedStatus, NIMBREL_FIELD(Message))
};

TEST(Documents, OperationNames) {
  NamedStatus named;
  LoginStatus unnamed;
  const gql::Variables one{{"t", String("")}};
  struct Case {
    gql::TypedValue v;
    bool mutation;
    const gql::Variables* variables;
    std::string_view name;
    std::string_view sent;  // the name operationNameOf gives
    std::string_view document;
  };
  const gql::Variables none;
  const Case cases[] = {
      {gql::ref(named), false, &none, "", "Status", "query Status{message}"},
      {gql::ref(named), false, &one, "", "Status", "query Status($t:String!){message}"},
      {gql::ref(named), true, &none, "", "Status", "mutation Status{message}"},
      {gql::ref(named), true, &one, "", "Status", "mutation Status($t:String!){message}"},
      {gql::ref(named), false, &one, "Other", "Other", "query Other($t:String!){message}"},
      {gql::ref(unnamed), false, &none, "Check", "Check", "query Check{message,code,status}"},
      {gql::ref(unnamed), true, &none, "Check", "Check", "mutation Check{message,code,status}"},
      {gql::ref(unnamed), false, &none, "", "", "{message,code,status}"},
      {gql::ref(unnamed), false, &one, "", "", "query($t:String!){message,code,status}"},
  };
  for (const Case& c : cases) {
    std::string doc;
    if (c.mutation) {
      gql::appendMutation(doc, c.v, *c.variables, c.name);
    } else {
      gql::appendQuery(doc, c.v, *c.variables, c.name);
    }
    EXPECT_EQ(doc, c.document);
    EXPECT_EQ(gql::operationNameOf(c.v, c.name), c.sent);
    if (c.name.empty()) {
      EXPECT_EQ(c.mutation ? gql::constructMutation(c.v, *c.variables)
                           : gql::constructQuery(c.v, *c.variables),
                c.document);
    }
  }
  EXPECT_EQ(gql::operationNameOf(gql::TypedValue()), "");
}

TEST(Documents, SelfDecodingResultHasNoSelectionSet) {
  SelfDecodingRecord self;
  EXPECT_EQ(gql::constructQuery(gql::ref(self)), "");
  EXPECT_EQ(gql::constructQuery(gql::ref(self), {{"x", Int(1)}}), "query($x:Int!)");
}

TEST(Documents, AbsentResultReferenceWritesNoSelectionSet) {
  const gql::TypedValue absent;
  EXPECT_EQ(gql::query(absent), "");
  EXPECT_EQ(gql::constructQuery(absent), "");
  EXPECT_EQ(gql::constructMutation(absent, {{"x", Int(1)}}), "mutation($x:Int!)");
}

TEST(Documents, SubscriptionsAsMutationsWithTheirOwnKeyword) {
  LoginStatus status;
  const gql::TypedValue v = gql::ref(status);
  EXPECT_EQ(gql::constructSubscription(v), "subscription{message,code,status}");
  EXPECT_EQ(gql::constructSubscription(v, {{"b", String("")}, {"a", Int(0)}}),
            "subscription($a:Int!$b:String!){message,code,status}");
  std::string s = "x";
  gql::appendSubscription(s, v, {{"t", String("")}});
  EXPECT_EQ(s, "xsubscription($t:String!){message,code,status}");
}

}  // namespace
