// The Log filter that masks secrets in the bodies a client's Log hook receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/redact.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

TEST(MaskSecretValuesTest, MasksTheValuesOfMembersNamedAsSecrets) {
  struct Case {
    const char* line;
    const char* masked;
  };
  const Case cases[] = {
      // A request body: variables masked, the document and other variables kept.
      {R"({"query":"mutation($password:String!){login(password: $password){token}}","variables":{"email":"a@b","password":"s3cr\"et"}})"
       "\n",
       R"({"query":"mutation($password:String!){login(password: $password){token}}","variables":{"email":"a@b","password":"***"}})"
       "\n"},
      // An answer: fields at any depth, in lists, any letter case, any kind of value.
      {R"({"data":{"login":{"Token":"abc","user":[{"secret":{"a":1}},{"token":7}]}}})",
       R"({"data":{"login":{"Token":"***","user":[{"secret":"***"},{"token":"***"}]}}})"},
      // Blanks are kept where they stand; a name as a value is no member.
      {"{ \"token\" : \"x\" , \"k\": \"token\" }", "{ \"token\" : \"***\" , \"k\": \"token\" }"},
      {R"({"tokens":"x","mytoken":"y"})", R"({"tokens":"x","mytoken":"y"})"},
      // Lines that are no JSON pass unless they mention a secret.
      {"----------------------\n", "----------------------\n"},
      {R"({"debug>>>>": "request body"})", R"({"debug>>>>": "request body"})"},
      {"", ""},
      // A body cut off: what can be told apart is masked, the rest withheld.
      {R"({"a":{"token":"x"},"password":"ab)", R"({"a":{"token":"***"},[withheld])"},
      {R"({"a":"b","c":)", R"({"a":"b","c":)"},
      {"not json, password=hunter2", "[withheld]"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecretValues(c.line), c.masked) << c.line;
  const std::vector<std::string> own = {"email"};
  EXPECT_EQ(MaskSecretValues(R"({"email":"a@b","password":"p"})", own),
            R"({"email":"***","password":"p"})");
}

TEST(MaskSecretsTest, AClientsLogSeesNoSecretOfAnExchange) {
  testing::LoopbackServer server;
  server.Reply(200, R"({"data":{"login":{"token":"tok-123"}}})", "application/json");
  struct LoginMutation {
    struct Login {
      String Token;
      NIMBREL_RECORD(Login, NIMBREL_FIELD(Token))
    } Login;
    NIMBREL_RECORD(LoginMutation, NIMBREL_FIELD(Login, "login(password: $password)"))
  } m;
  Client client = NewClient(server.Url("/graphql"));
  std::string seen;
  client.Log = MaskSecrets([&](std::string_view line) { seen += line; });
  ASSERT_FALSE(client.Mutate(Context::Background(), m, {{"password", String("hunter2")}}));
  EXPECT_EQ(m.Login.Token.value, "tok-123");
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("tok-123")));
  EXPECT_THAT(seen, ::testing::HasSubstr(R"("variables":{"password":"***"})"));
  EXPECT_THAT(seen, ::testing::HasSubstr(R"({"data":{"login":{"token":"***"}}})"));
  EXPECT_THAT(server.requests().at(0).body, ::testing::HasSubstr("hunter2"));
}

}  // namespace
}  // namespace nimbrel::graphql
