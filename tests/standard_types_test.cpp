// The client's types against a standard GraphQL server (graphql-js behind graphql-http),
// over HTTP/1.1 and over HTTP/2: the language's numbers and truth values, Float and ID,
// enums, a custom DateTime scalar, directives, operation names and input records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/graphql/enum.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "tests/support/graphql_server.h"

namespace nimbrel::graphql {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using std::chrono::sys_time;

// An instant in RFC 3339 form ("2024-05-06T07:08:09Z", "2024-05-06T09:08:09.250+02:00"),
// kept to the millisecond; sent in UTC.
struct DateTime {
  static constexpr std::string_view graphqlName = "DateTime";
  sys_time<milliseconds> at{};

  // Reads in three stages: the fixed date and time, an optional fraction, then a zone that must be
  // there. `at` is assigned only after every check has passed, so refused text leaves the earlier
  // value in place.
  Error UnmarshalJSON(std::string_view json) {
    if (json == "null") return {};  // leaves the value as it was
    auto [text, err] = ReadJSONString(json);
    if (err) return err;
    Error bad("not an RFC 3339 instant: " + text);
    int y = 0;  // year, month, day, hours, minutes, seconds
    int mo = 0;
    int d = 0;
    int h = 0;
    int mi = 0;
    int s = 0;
    int used = 0;
    // The widths are upper limits, so six conversions alone don't prove the full form:
    // "2024-5-06T07:08:09Z" converts all six but stops after 18 characters. `%n` records that
    // position, and anything but 19 is refused. Neither the suppressed T nor `%n` counts towards
    // the six.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &used) != 6 ||
        used != 19) {
      return bad;
    }
    // The substr cannot throw, since a match of 19 characters means the text is at least that
    // long.
    std::string_view rest = std::string_view(text).substr(19);
    milliseconds fraction{0};
    if (rest.starts_with('.')) {
      std::size_t n = 1;
      // Each digit adds its share of a second: ".25" gives 200 + 50 = 250 ms. After three digits
      // the scale is 0, so the fourth digit of ".1234" is consumed but adds nothing, which cuts to
      // 123 ms without rounding.
      for (int scale = 100; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n, scale /= 10) {
        fraction += milliseconds((rest[n] - '0') * scale);
      }
      // No digit was consumed, so the point stands alone, as in "07:08:09.Z".
      if (n == 1) return bad;
      rest.remove_prefix(n);
    }
    std::chrono::minutes offset{0};
    // What remains must be the whole zone. The size check comes first because it makes the
    // indexing valid and refuses trailing text.
    if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
      int oh = 0;
      int om = 0;
      // `rest` is a tail of `text`, so the string's own terminating zero bounds this scan; a view
      // that ended earlier would not do.
      if (std::sscanf(rest.data() + 1, "%2d:%2d", &oh, &om) != 2) return bad;
      offset = std::chrono::hours(oh) + std::chrono::minutes(om);
      // The sign is applied to the sum, so that "-01:30" becomes -90 minutes and not -60 + 30.
      if (rest[0] == '-') offset = -offset;
    } else if (rest != "Z" && rest != "z") {
      return bad;
    }
    const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mo),
                                           std::chrono::day(d)};
    // Without the `ok` check, sys_days would carry 30 February 2024 over into 1 March. The last
    // test also refuses a leap second written as :60.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return bad;
    // The text holds local time, so the offset is subtracted to reach UTC: 09:08:09 at +02:00 is
    // 07:08:09, and 00:30 at -01:30 is 02:00.
    at = sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s) + fraction - offset;
    return {};
  }

  // Appends to `out` without clearing it, quotes included, and has no failing path.
  Error MarshalJSON(std::string& out) const {
    // Rounds down and not towards zero, which matters before 1970. For 20 July 1969 at 20:17 this
    // gives day -165 and a positive time of day; truncation would give 21 July and a negative one.
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(at - day);
    char text[64];
    std::snprintf(
        text, sizeof text, "\"%04d-%02u-%02uT%02d:%02d:%02d.%03dZ\"", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
        static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    out += text;
    return {};
  }
};

// Builds an expected UTC instant from numbers, so that the tests can check the parser without
// passing through text. The date is not validated here.
sys_time<milliseconds> instant(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d)) +
         std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
         milliseconds(ms);
}

// A case with no wanted instant must be refused; the others must parse to exactly that instant.
TEST(DateTime, ReadsAndWritesRfc3339) {
  struct Case {
    const char* json;
    std::optional<sys_time<milliseconds>> want;
  };
  // The accepted cases cover a lower-case t, offsets of both signs, a fraction longer than three
  // digits and a date before 1970. The refused ones are an impossible date, a space for the T, a
  // missing zone, a point without digits and a JSON number.
  const Case cases[] = {
      {R"("2024-05-06T07:08:09Z")", instant(2024, 5, 6, 7, 8, 9)},
      {R"("2024-05-06t09:08:09.25+02:00")", instant(2024, 5, 6, 7, 8, 9, 250)},
      {R"("2024-05-06T00:30:00.1234-01:30")", instant(2024, 5, 6, 2, 0, 0, 123)},
      {R"("1815-12-10T00:00:00Z")", instant(1815, 12, 10, 0, 0, 0)},
      {R"("2024-02-30T00:00:00Z")", std::nullopt},
      {R"("2024-05-06 07:08:09Z")", std::nullopt},
      {R"("2024-05-06T07:08:09")", std::nullopt},
      {R"("2024-05-06T07:08:09.Z")", std::nullopt},
      {"20240506", std::nullopt},
  };
  for (const Case& c : cases) {
    DateTime t;
    const Error err = t.UnmarshalJSON(c.json);
    EXPECT_EQ(!err, c.want.has_value()) << c.json << ": " << err.message();
    if (c.want) {
      EXPECT_EQ(t.at, *c.want) << c.json;
    }
  }
  // An instant before 1970 with 5 ms checks both the rounding to the day and the zero padding of
  // ".005".
  DateTime t{instant(1969, 7, 20, 20, 17, 40, 5)};
  std::string out;
  ASSERT_FALSE(t.MarshalJSON(out));
  EXPECT_EQ(out, R"("1969-07-20T20:17:40.005Z")");
  EXPECT_FALSE(t.UnmarshalJSON("null"));
  EXPECT_EQ(t.at, instant(1969, 7, 20, 20, 17, 40, 5));
}

enum class UserRole { Admin, Editor, Viewer, Guest };
// The quoted name is the enum's GraphQL name, shared by the three C++ enums here; decoding errors
// use it, as the test of unknown values shows.
NIMBREL_ENUM(UserRole, "Role", {UserRole::Admin, "ADMIN"}, {UserRole::Editor, "EDITOR"},
             {UserRole::Viewer, "VIEWER"}, {UserRole::Guest, "GUEST"})

// A client older than the server's schema: it knows two of the four roles.
enum class KnownRole { Admin, Editor, Later };
NIMBREL_ENUM(KnownRole, "Role", {KnownRole::Admin, "ADMIN"}, {KnownRole::Editor, "EDITOR"},
             UnknownNames(KnownRole::Later))
enum class StrictRole { Admin, Editor };
// With no UnknownNames entry, a name outside this list is a decoding error.
NIMBREL_ENUM(StrictRole, "Role", {StrictRole::Admin, "ADMIN"}, {StrictRole::Editor, "EDITOR"})

class StandardTypes : public nimbrel::testing::StandardServerTest {
 protected:
  // GoogleTest constructs the fixture anew for each test, so no test inherits another's client.
  Client client = server().NewClient();
  Context ctx = Context::Background();
};

// The members are optional so that a null or missing answer differs from a real zero, false or
// empty text.
struct EchoQuery {
  struct Echo {
    std::optional<long> Int;
    std::optional<double> Float;
    std::optional<ID> Id;
    std::optional<bool> Bool;
    std::optional<String> Text;
    std::optional<UserRole> Role;
    std::vector<UserRole> Roles;
    std::optional<DateTime> At;
    NIMBREL_RECORD(Echo, NIMBREL_FIELD(Int), NIMBREL_FIELD(Float), NIMBREL_FIELD(Id),
                   NIMBREL_FIELD(Bool), NIMBREL_FIELD(Text), NIMBREL_FIELD(Role),
                   NIMBREL_FIELD(Roles), NIMBREL_FIELD(At))
  } E;
  // The variable names in this tag must match the keys of the Variables that the test passes.
  NIMBREL_RECORD(EchoQuery,
                 NIMBREL_FIELD(E,
                               "e: echo(int: $i, float: $f, id: $id, bool: $b, text: $t, "
                               "role: $r, roles: $rs, at: $at)"))
};

TEST_P(StandardTypes, NumbersTruthValuesIdsEnumsAndInstantsMakeTheRoundTrip) {
  struct Case {
    Variables variables;
    long i;
    double f;
    const char* id;
  };
  const DateTime at{instant(2024, 5, 6, 7, 8, 9, 250)};
  // The first case takes the smallest 32-bit integer, non-ASCII text and a list in an order other
  // than the enum's. The second mixes plain C++ types with the library's wrappers and sends empty
  // text and an empty list.
  const Case cases[] = {
      {{{"i", -2147483648L},
        {"f", 0.1},
        {"id", ID("u-1")},
        {"b", true},
        {"t", String("caf\xc3\xa9")},
        {"r", UserRole::Guest},
        {"rs", std::vector<UserRole>{UserRole::Editor, UserRole::Admin}},
        {"at", at}},
       -2147483648L,
       0.1,
       "u-1"},
      {{{"i", 7U},
        {"f", Float(-2.5e300)},
        {"id", std::string("42")},
        {"b", Boolean(false)},
        {"t", String("")},
        {"r", UserRole::Viewer},
        {"rs", std::vector<UserRole>{}},
        {"at", at}},
       7,
       -2.5e300,
       "42"},
  };
  for (const Case& c : cases) {
    EchoQuery q;
    const Error err = client.Query(ctx, q, c.variables);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(q.E.Int, c.i);
    EXPECT_EQ(q.E.Float, c.f);
    EXPECT_EQ(q.E.Id, ID(c.id));
    ASSERT_TRUE(q.E.At.has_value());
    EXPECT_EQ(q.E.At->at, at.at);
  }
  // Sends the first case once more to check the members that have no column in `Case`.
  EchoQuery q;
  ASSERT_FALSE(client.Query(ctx, q, cases[0].variables));
  EXPECT_EQ(q.E.Bool, true);
  EXPECT_EQ(q.E.Text, String("caf\xc3\xa9"));
  EXPECT_EQ(q.E.Role, UserRole::Guest);
  EXPECT_EQ(q.E.Roles, (std::vector<UserRole>{UserRole::Editor, UserRole::Admin}));

  // An integer beyond Int is refused before it is sent.
  const Error err = client.Query(ctx, q, {{"i", 1L << 40}});
  EXPECT_EQ(err.kind(), ErrorKind::RequestEncoding);
  // Two requests from the loop and one repeat; the refused query must not raise the count.
  EXPECT_EQ(server().Stats().Requests.value, 3);
}

// One query with the role's type left open, so that the same answer can be decoded by a tolerant
// enum and by a strict one.
template <class R>
struct RoleQuery {
  struct User {
    String Name;
    R Role;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Name), NIMBREL_FIELD(Role))
  };
  std::vector<User> Users;
  NIMBREL_RECORD(RoleQuery, NIMBREL_FIELD(Users))
};

TEST_P(StandardTypes, AnEnumValueTheClientDoesNotKnow) {
  RoleQuery<KnownRole> known;
  ASSERT_FALSE(client.Query(ctx, known));
  ASSERT_EQ(known.Users.size(), 3U);
  EXPECT_EQ(known.Users[0].Role, KnownRole::Admin);
  EXPECT_EQ(known.Users[1].Role, KnownRole::Editor);
  EXPECT_EQ(known.Users[2].Role, KnownRole::Later);  // GUEST

  RoleQuery<StrictRole> strict;
  const Error err = client.Query(ctx, strict);
  EXPECT_EQ(err.kind(), ErrorKind::ResponseDecoding);
  EXPECT_EQ(err.message(),
            R"(cannot decode JSON string "GUEST" into Role: no value of Role has that name)");
  // A failed decode does not clear the record: the list has its third user, whose name comes
  // before the role that failed.
  EXPECT_EQ(strict.Users.size(), 3U);
  EXPECT_EQ(strict.Users[2].Name.value, "Cleo");  // filled up to the failing value
}

// A directive can remove a field from the answer, so each member under a variable condition is
// optional. `Mail` asks for the same field as `Email` under an alias, which keeps the two apart.
struct DirectedQuery {
  struct User {
    String Name;
    std::optional<String> Email;
    std::optional<double> Score;
    std::optional<String> Mail;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Name),
                   NIMBREL_FIELD(Email, "email @include(if: $withEmail)"),
                   NIMBREL_FIELD(Score, "score @skip(if: $withEmail)"),
                   NIMBREL_FIELD(Mail, "mail: email @include(if: $withEmail)"))
  };
  std::optional<User> U;
  String Protocol;
  NIMBREL_RECORD(DirectedQuery, NIMBREL_FIELD(U, "u: user(id: \"1\") @skip(if: false)"),
                 NIMBREL_FIELD(Protocol))
};

TEST_P(StandardTypes, DirectivesInTags) {
  for (const bool withEmail : {true, false}) {
    // A new record for each pass, so that a value from the first cannot pass for an answer in the
    // second.
    DirectedQuery q;
    const Error err = client.Query(ctx, q, {{"withEmail", withEmail}});
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(q.U.has_value());
    EXPECT_EQ(q.U->Name.value, "Ada");
    EXPECT_EQ(q.U->Email.has_value(), withEmail);
    EXPECT_EQ(q.U->Mail.has_value(), withEmail);
    EXPECT_EQ(q.U->Score.has_value(), !withEmail);
    EXPECT_FALSE(q.Protocol.value.empty());
  }
}

// The static member supplies the operation name when the caller gives none; a name passed to Query
// takes precedence over it.
struct NamedQuery {
  static constexpr std::string_view graphqlOperationName = "WhoAmI";
  std::optional<String> OperationName;
  NIMBREL_RECORD(NamedQuery, NIMBREL_FIELD(OperationName))
};
// Declares no operation name, so a mutation sent without one reaches the server unnamed.
struct SetRoleMutation {
  struct User {
    UserRole Role;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Role))
  } SetRole;
  NIMBREL_RECORD(SetRoleMutation, NIMBREL_FIELD(SetRole, "setRole(id: $id, role: $role)"))
};

TEST_P(StandardTypes, OperationNamesReachTheServer) {
  NamedQuery named;
  ASSERT_FALSE(client.Query(ctx, named));
  EXPECT_EQ(named.OperationName, String("WhoAmI"));
  ASSERT_FALSE(client.Query(ctx, named, {}, "Again"));
  EXPECT_EQ(named.OperationName, String("Again"));
  SetRoleMutation m;
  ASSERT_FALSE(client.Mutate(ctx, m, {{"id", ID("2")}, {"role", UserRole::Viewer}}, "Demote"));
  EXPECT_EQ(m.SetRole.Role, UserRole::Viewer);
  ASSERT_FALSE(client.Mutate(ctx, m, {{"id", ID("2")}, {"role", UserRole::Admin}}));
  EXPECT_EQ(m.SetRole.Role, UserRole::Admin);

  // In the order sent, with the unnamed mutation as nullopt. The comparison is exact, so another
  // operation added to this test needs an entry here.
  const std::vector<std::optional<String>> names{String("WhoAmI"), String("Again"),
                                                 String("Demote"), std::nullopt};
  EXPECT_EQ(server().Stats().OperationNames, names);
}

// Sent under the selection's spelling of the names, such as nameContains, unlike the record of the
// same name in `cpp_names`.
struct UserFilter {
  std::optional<String> NameContains;
  std::optional<UserRole> Role;
  std::optional<Float> MinScore;
  NIMBREL_INPUT_RECORD(UserFilter, NIMBREL_FIELD(NameContains), NIMBREL_FIELD(Role),
                       NIMBREL_FIELD(MinScore))
};
namespace cpp_names {
// A filter whose members are sent under their C++ names.
struct UserFilter {
  std::optional<String> NameContains;
  NIMBREL_RECORD(UserFilter, NIMBREL_FIELD(NameContains))
};
}  // namespace cpp_names
struct UsersQuery {
  struct User {
    ID Id;
    String Name;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Id), NIMBREL_FIELD(Name))
  };
  std::vector<User> Users;
  NIMBREL_RECORD(UsersQuery, NIMBREL_FIELD(Users, "users(filter: $filter)"))
};
// The test fills this as an aggregate, so the order of the members matters there.
struct NewUser {
  String Name;
  UserRole Role = UserRole::Guest;
  std::optional<DateTime> Born;
  std::vector<String> Tags;
  NIMBREL_INPUT_RECORD(NewUser, NIMBREL_FIELD(Name), NIMBREL_FIELD(Role), NIMBREL_FIELD(Born),
                       NIMBREL_FIELD(Tags))
};
struct AddUserMutation {
  struct User {
    ID Id;
    String Name;
    UserRole Role;
    std::optional<DateTime> Born;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Id), NIMBREL_FIELD(Name), NIMBREL_FIELD(Role),
                   NIMBREL_FIELD(Born))
  } AddUser;
  NIMBREL_RECORD(AddUserMutation, NIMBREL_FIELD(AddUser, "addUser(input: $input)"))
};

TEST_P(StandardTypes, InputRecordsTakeTheSelectionNames) {
  struct Case {
    const char* nameContains;  // nullptr: left out, as the other two when absent
    std::optional<UserRole> role;
    std::optional<double> minScore;
    std::vector<std::string> names;
  };
  // The last case sets two conditions at once, and a user must meet both.
  const Case cases[] = {
      {"a", std::nullopt, std::nullopt, {"Ada", "Brian"}},
      {nullptr, UserRole::Guest, std::nullopt, {"Cleo"}},
      {nullptr, std::nullopt, 7.25, {"Ada", "Brian"}},
      {"A", std::nullopt, 9, {"Ada"}},
  };
  for (const Case& c : cases) {
    UserFilter filter;
    if (c.nameContains != nullptr) filter.NameContains = String(c.nameContains);
    filter.Role = c.role;
    if (c.minScore) filter.MinScore = Float(*c.minScore);
    UsersQuery q;
    const Error err = client.Query(ctx, q, {{"filter", std::optional<UserFilter>(filter)}});
    ASSERT_FALSE(err) << err.message();
    std::vector<std::string> names;
    // The names are compared as a sequence, so the server's order counts too.
    for (const auto& u : q.Users) names.push_back(u.Name.value);
    EXPECT_EQ(names, c.names);
  }

  // The same filter under the member names: the server knows none of them.
  UsersQuery q;
  const Error refused =
      client.Query(ctx, q, {{"filter", cpp_names::UserFilter{String("a")}}}, "CppNames");
  // This kind shows that the server itself refused the filter; the request was encoded and sent.
  EXPECT_EQ(refused.kind(), ErrorKind::GraphQL);
  EXPECT_NE(refused.message().find("NameContains"), std::string::npos) << refused.message();

  // Adding a user comes after the filter cases, because a stored "Dora" contains an "a" and could
  // join their lists.
  AddUserMutation m;
  NewUser input{
      String("Dora"), UserRole::Editor, DateTime{instant(2001, 2, 3, 4, 5, 6)}, {String("x")}};
  ASSERT_FALSE(client.Mutate(ctx, m, {{"input", input}}));
  EXPECT_EQ(m.AddUser.Name.value, "Dora");
  EXPECT_EQ(m.AddUser.Role, UserRole::Editor);
  ASSERT_TRUE(m.AddUser.Born.has_value());
  EXPECT_EQ(m.AddUser.Born->at, instant(2001, 2, 3, 4, 5, 6));
  EXPECT_FALSE(m.AddUser.Id.value.empty());
}

// A TEST_P suite runs nothing until it is instantiated.
NIMBREL_STANDARD_SERVER_SUITE(StandardTypes);

}  // namespace
}  // namespace nimbrel::graphql
