/*
 * Checks enums described with NIMBREL_ENUM in both directions: UnmarshalGraphQL turns JSON names
 * into values, and encodeVariable turns values back into names. Role has a value that takes
 * unknown names and Shade has none, so an unlisted name is stored in one and is an error in the
 * other. Member holds them as a plain field, a list and an optional, so one decode covers the
 * three shapes.
 */
#include "nimbrel/graphql/enum.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/scalar.h"

namespace nimbrel::graphql {
namespace {

enum class Role { Admin, Editor, Other };
NIMBREL_ENUM(Role, "Role", {Role::Admin, "ADMIN"}, {Role::Editor, "EDITOR"},
             UnknownNames(Role::Other))

// Without a value for unknown names; a plain enum with values of its own.
enum Shade : unsigned char { Light = 3, Dark = 7 };
NIMBREL_ENUM(Shade, "Shade", {Light, "LIGHT"}, {Dark, "DARK"})

struct Member {
  // Admin is also the zero value, so a role that is null or absent is expected to read as Admin.
  Role R = Role::Admin;
  std::vector<Role> Past;
  std::optional<Shade> S;
  NIMBREL_RECORD(Member, NIMBREL_FIELD(R, "role"), NIMBREL_FIELD(Past), NIMBREL_FIELD(S))
};

TEST(Enum, IsAScalarNamedAsDescribed) {
  EXPECT_EQ(typeOf<Role>().kind, Kind::Scalar);
  EXPECT_EQ(typeOf<Role>().name, "Role");
  // The optional alone loses the "!": a plain Role gives "Role!", a vector gives "[Role!]!" and
  // optional<Shade> gives "Shade".
  EXPECT_EQ(queryArguments(
                {{"r", Role::Editor}, {"rs", std::vector<Role>{}}, {"s", std::optional<Shade>()}}),
            "$r:Role!$rs:[Role!]!$s:Shade");
  Member m;
  EXPECT_EQ(query(ref(m)), "{role,past,s}");
}

TEST(Enum, FillsFieldsListsAndOptionals) {
  struct Case {
    const char* json;
    std::vector<Role> past;
    std::optional<Shade> s;
    Role r;
  };
  const Case cases[] = {
      {R"({"role":"EDITOR","past":["ADMIN","EDITOR"],"s":"DARK"})",
       {Role::Admin, Role::Editor},
       Dark,
       Role::Editor},
      // Names added by the server later become the value that takes them.
      {R"({"role":"OWNER","past":["GUEST"],"s":null})", {Role::Other}, std::nullopt, Role::Other},
      {R"({"role":null,"s":"LIGHT"})", {}, Light, Role::Admin},
      {R"({"role":"\u0045DITOR"})", {}, std::nullopt, Role::Editor},
  };
  for (const Case& c : cases) {
    Member m;
    const Error err = jsonutil::UnmarshalGraphQL(c.json, ref(m));
    ASSERT_FALSE(err) << c.json << ": " << err.message();
    EXPECT_EQ(m.R, c.r) << c.json;
    EXPECT_EQ(m.Past, c.past) << c.json;
    EXPECT_EQ(m.S, c.s) << c.json;
  }
}

TEST(Enum, AnUnknownNameFailsWhereNoValueTakesIt) {
  Member m;
  EXPECT_EQ(jsonutil::UnmarshalGraphQL(R"({"role":"EDITOR","s":"GREY"})", ref(m)).message(),
            R"(cannot decode JSON string "GREY" into Shade: no value of Shade has that name)");
  EXPECT_EQ(m.R, Role::Editor);  // stored before the failure
  // 3 is the underlying value of Light, yet it is refused: an enum is decoded from its name, not
  // from its number.
  EXPECT_EQ(jsonutil::UnmarshalGraphQL(R"({"s":3})", ref(m)).message(),
            "cannot decode JSON number 3 into Shade");
  // Names are compared exactly.
  EXPECT_TRUE(jsonutil::UnmarshalGraphQL(R"({"s":"dark"})", ref(m)));
}

TEST(Enum, IsSentAsItsName) {
  struct Input {
    Role R;
    std::vector<Shade> Shades;
    NIMBREL_RECORD(Input, NIMBREL_FIELD(R), NIMBREL_FIELD(Shades))
  };
  // Fields without a given name are encoded as spelled here, "Shades", while a query selects Past
  // as "past".
  const Input in{Role::Editor, {Dark, Light}};
  std::string out;
  ASSERT_FALSE(encodeVariable(out, typeOf<Input>(), &in));
  EXPECT_EQ(out, R"({"R":"EDITOR","Shades":["DARK","LIGHT"]})");

  // The value for unknown names, and a value outside the description, have no name.
  for (const TypedValue& v : {TypedValue(Role::Other), TypedValue(static_cast<Shade>(4))}) {
    // Shade has a fixed underlying type, so 4 is a valid value to hold even though it lies between
    // Light (3) and Dark (7) and matches neither.
    out.clear();
    EXPECT_TRUE(encodeVariable(out, v.type(), v.value()));
  }
  // Other is the third enumerator, hence the 2 in the message.
  const Role other = Role::Other;
  EXPECT_EQ(encodeVariable(out, typeOf<Role>(), &other).message(),
            "cannot encode Role value 2: it has no GraphQL name");
}

}  // namespace
}  // namespace nimbrel::graphql
