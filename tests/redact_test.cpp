// The Log filter that masks secrets in the bodies a client's Log hook receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/redact.h"
#include "nimbrel/graphql/trace.h"
#include "nimbrel/testing/fake_transport.h"
#include "tests/support/graphql_server.h"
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
      // Names by their words, at any depth and in lists.
      {R"({"accessToken":"a1","client_secret":"c1","X-Api-Key":"k1","APIKey":"k2","idToken":"i1"})",
       R"({"accessToken":"***","client_secret":"***","X-Api-Key":"***","APIKey":"***","idToken":"***"})"},
      {R"({"data":{"getAccessTokenByAppSecret":"tok-77"}})",
       R"({"data":{"getAccessTokenByAppSecret":"***"}})"},
      {R"({"input":[{"name":"n","apiKey":"k-1"},{"auth":{"Authorization":"Bearer b"}}]})",
       R"({"input":[{"name":"n","apiKey":"***"},{"auth":{"Authorization":"***"}}]})"},
      {R"({"credentials":{"user":"ann","pass":"p"},"newPassword":"p2","passwordConfirmation":"p3"})",
       R"({"credentials":"***","newPassword":"***","passwordConfirmation":"***"})"},
      // What tells about a secret stays, and so do words that only hold a name's letters.
      {R"({"tokenExpiredAt":"2027-01-15","token_type":"Bearer","apiKeyId":"7","maxTokens":9})",
       R"({"tokenExpiredAt":"2027-01-15","token_type":"Bearer","apiKeyId":"7","maxTokens":9})"},
      {R"({"tokenizer":"x","secretary":"y","passwords":"z","keys":"k"})",
       R"({"tokenizer":"x","secretary":"y","passwords":"z","keys":"k"})"},
      // A value masked by its name is masked wherever else the line holds it, a server's
      // message that quotes it (escaped once more) included.
      {R"({"errors":[{"message":"Variable \"$password\" got invalid value \"s3cr\\\"et!\""}],"variables":{"password":"s3cr\"et!"}})",
       R"({"errors":[{"message":"Variable \"$password\" got invalid value \"***\""}],"variables":{"password":"***"}})"},
      {R"({"apiKey":"short","other":"ab short cd"})", R"({"apiKey":"***","other":"ab *** cd"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecretValues(c.line), c.masked) << c.line;
  const std::vector<std::string> own = {"email", "pin_code"};
  EXPECT_EQ(MaskSecretValues(R"({"email":"a@b","password":"p","PinCode":1234})", own),
            R"({"email":"***","password":"p","PinCode":"***"})");
}

// Strings end where their closing quote is, wherever it falls among the line's bytes, an
// escaped quote and escaped backslashes before it included.
TEST(MaskSecretValuesTest, FindsEachStringsEndWhereverItFalls) {
  for (std::size_t pad = 0; pad < 160; ++pad) {
    const std::string x(pad, 'x');
    const std::string value = "v-" + std::to_string(pad);
    std::string line = R"({"pad":")";
    line.append(x).append(R"(\\\"q","p2":")").append(x).append(R"(\\\\","token":")");
    line.append(value).append(R"(","n":[1,"token"]})");
    std::string masked = line;
    masked.replace(masked.find(value), value.size(), "***");
    EXPECT_EQ(MaskSecretValues(line), masked) << pad;
    // Cut inside a string that ends in an escaped quote: the member before it is masked.
    std::string cut = R"({"token":")";
    cut.append(value).append(R"(","pad":")").append(x).append(R"(\")");
    std::string cutMasked = cut;
    cutMasked.replace(cutMasked.find(value), value.size(), "***");
    EXPECT_EQ(MaskSecretValues(cut), cutMasked) << pad;
    // A line that is one string, whose closing quote is its last byte.
    const std::string bare = "\"" + x + "token\"";
    EXPECT_EQ(MaskSecretValues(bare), bare) << pad;
  }
}

// Keys that hold a name's first bytes at any place, and keys that only look as if they
// might: letters whose low bits match, a name's bytes escaped, names too short to look for.
TEST(MaskSecretValuesTest, MatchesKeysByNameWhereverTheNameBegins) {
  struct Case {
    std::vector<std::string> names;
    const char* line;
    const char* masked;
  };
  const std::vector<std::string> defaults = kSecretNames;
  const Case cases[] = {
      {defaults, R"({"aToken":"1","abToken":"2","abcToken":"3","TOKEN":"4","tOkEn":"5"})",
       R"({"aToken":"***","abToken":"***","abcToken":"***","TOKEN":"***","tOkEn":"5"})"},
      {defaults, R"({"t/ken":"1","T\u006fken":"2","to":"3","tok":"4","x":"5","":"6"})",
       R"({"t/ken":"1","T\u006fken":"2","to":"3","tok":"4","x":"5","":"6"})"},
      {defaults, R"({"a_api_key":"1","API-KEY":"2","aPIKey":"3","credential7":"4"})",
       R"({"a_api_key":"***","API-KEY":"***","aPIKey":"3","credential7":"***"})"},
      {{"pin"},
       R"({"PIN":"1","pinCode":"2","spin":"3","Pi":"4","myPin":"5"})",
       R"({"PIN":"***","pinCode":"***","spin":"3","Pi":"4","myPin":"***"})"},
      {{"id", "2fa"},
       R"({"userId":"1","ID":"2","code2fa":"3","idle":"4","2FA":"5"})",
       R"({"userId":"***","ID":"***","code2fa":"***","idle":"4","2FA":"***"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecretValues(c.line, c.names), c.masked) << c.line;
}

TEST(MaskSecretsTest, AClientsLogSeesNoSecretOfAnExchange) {
  auto fake = std::make_shared<testing::FakeTransport>();
  fake->Expect({}, testing::Answer::Data(R"({"login":{"token":"tok-123"}})"));
  struct LoginMutation {
    struct Login {
      String Token;
      NIMBREL_RECORD(Login, NIMBREL_FIELD(Token))
    } Login;
    NIMBREL_RECORD(LoginMutation, NIMBREL_FIELD(Login, "login(password: $password)"))
  } m;
  Client client =
      NewClient("http://api.test/graphql", std::make_shared<const ctxhttp::HttpClient>(fake));
  std::string seen;
  client.Log = MaskSecrets([&](std::string_view line) { seen += line; });
  ASSERT_FALSE(client.Mutate(Context::Background(), m, {{"password", String("hunter2")}}));
  EXPECT_EQ(m.Login.Token.value, "tok-123");
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("hunter2")));
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("tok-123")));
  EXPECT_THAT(seen, ::testing::HasSubstr(R"("variables":{"password":"***"})"));
  EXPECT_THAT(seen, ::testing::HasSubstr(R"({"data":{"login":{"token":"***"}}})"));
  EXPECT_THAT(fake->Calls().at(0).body, ::testing::HasSubstr("hunter2"));
}

// A mask remembers what it masked, and, as a link, the secret header fields of each
// attempt: a later line that quotes one shows it masked.
TEST(SecretMaskTest, ALaterLineThatQuotesASecretShowsItMasked) {
  auto mask = std::make_shared<SecretMask>();
  EXPECT_EQ(mask->Mask(R"({"variables":{"accessToken":"at-0123456789"}})"),
            R"({"variables":{"accessToken":"***"}})");
  ctxhttp::Header header;
  header.Set("Authorization", "Bearer bt-9876543210");
  header.Set("X-Trace", "trace-1234");
  const Variables none;
  Attempt a{OperationKind::Query, "q", "{q}", none, Context::Background(), "", 1, {}, 0, header};
  mask->Before(a);
  EXPECT_EQ(mask->Mask(R"({"errors":[{"message":"at-0123456789 and bt-9876543210"}]})"),
            R"({"errors":[{"message":"*** and ***"}]})");
  EXPECT_EQ(mask->Mask("plain at-0123456789 trace-1234"), "plain *** trace-1234");
  EXPECT_EQ(mask->Mask("----------------------\n"), "----------------------\n");
}

// A mask that has met a key before gives it the verdict a fresh look gives: keys of every
// length, twins that share their length and their first and last bytes, a family that
// shares all but its last word (tokenExpAt, tokenExpAb, ...), and keys met again after
// many others.
TEST(SecretMaskTest, AKeyMetAgainIsJudgedAsAtFirst) {
  std::vector<std::string> keys = {
      "t", "to", "tok", "token", "tokens", "aVeryLongClientSecret", "aVeryLongClientSecrex"};
  for (const char* twin : {"secretA1", "sexretA1", "apiKey", "apiKeg", "xApiKey", "xApiKex",
                           "passwordHash1234", "passXordHash1234", "passwordHash12345"}) {
    keys.emplace_back(twin);
  }
  // Longer than a kept key: alike but for their middle byte.
  for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string("xxxx_tok") + c + "n_xxxxxx");
  for (char a = 'A'; a <= 'Z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) keys.push_back(std::string("tokenExp") + a + b);
  }
  std::string many = "{";
  for (int i = 0; i < 300; ++i) many += "\"k" + std::to_string(i) + "\":1,";
  many += R"("end":1})";
  const auto lineOf = [](const std::string& key) { return R"({")" + key + R"(":"v"})"; };
  SecretMask mask;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& key : keys) {
      EXPECT_EQ(mask.Mask(lineOf(key)), MaskSecretValues(lineOf(key))) << key << " " << round;
    }
    EXPECT_EQ(mask.Mask(many), many);
  }
  for (const char* named :
       {"token", "secretA1", "apiKey", "xApiKey", "passwordHash1234", "passwordHash12345",
        "aVeryLongClientSecret", "tokenExpAb", "xxxx_token_xxxxxx"}) {
    EXPECT_EQ(mask.Mask(lineOf(named)), R"({")" + std::string(named) + R"(":"***"})");
  }
  for (const char* plain :
       {"tokens", "sexretA1", "apiKeg", "xApiKex", "passXordHash1234", "aVeryLongClientSecrex",
        "tokenExpAt", "tokenExpId", "xxxx_tokan_xxxxxx"}) {
    EXPECT_EQ(mask.Mask(lineOf(plain)), lineOf(plain));
  }
}

struct EchoQuery {
  struct Echo {
    std::optional<String> Text;
    std::optional<ID> Id;
    NIMBREL_RECORD(Echo, NIMBREL_FIELD(Text), NIMBREL_FIELD(Id))
  } Echo;
  std::optional<String> Header;
  NIMBREL_RECORD(EchoQuery, NIMBREL_FIELD(Echo, "echo(text: $accessToken, id: $clientSecret)"),
                 NIMBREL_FIELD(Header, "header(name: \"x-api-key\")"))
};
// The server's input type has no apiKey: the server refuses the variable, quoting it.
struct NewUser {
  String Name;
  String Role;
  String ApiKey;
  NIMBREL_INPUT_RECORD(NewUser, NIMBREL_FIELD(Name), NIMBREL_FIELD(Role), NIMBREL_FIELD(ApiKey))
};
struct AddUserMutation {
  struct User {
    ID Id;
    NIMBREL_RECORD(User, NIMBREL_FIELD(Id))
  } AddUser;
  NIMBREL_RECORD(AddUserMutation, NIMBREL_FIELD(AddUser, "addUser(input: $input)"))
};

struct ApiKeyStamp final : Link {
  void Before(Attempt& a) override { a.header.Set("X-Api-Key", "hk-PLANTED-4444"); }
};

class Planted : public nimbrel::testing::StandardServerTest {};

// Secrets planted in variables (nested too) and in a header field, which the server
// answers with and quotes in its refusal: none reaches the Log or a trace event.
TEST_P(Planted, NoSecretReachesTheLogOrATraceEvent) {
  const std::vector<std::string> planted = {"at-PLANTED-1111", "cs-PLANTED-2222", "ak-PLANTED-3333",
                                            "hk-PLANTED-4444"};
  Client client = server().NewClient();
  std::string seen;
  auto mask = std::make_shared<SecretMask>();
  client.Log = MaskSecrets([&](std::string_view line) { seen.append(line).append("\n"); }, mask);
  client.Links = {NewTrace([&](const TraceEvent& e) {
                    seen.append(e.error.message()).append("\n");
                    for (const auto& [name, value] : e.attributes())
                      seen.append(value).append("\n");
                  }),
                  std::make_shared<ApiKeyStamp>(), mask};

  EchoQuery q;
  ASSERT_FALSE(
      client.Query(Context::Background(), q,
                   {{"accessToken", String(planted[0])}, {"clientSecret", ID(planted[1])}}));
  // The answer held them: the server echoed each.
  EXPECT_EQ(q.Echo.Text, String(planted[0]));
  EXPECT_EQ(q.Echo.Id, ID(planted[1]));
  EXPECT_EQ(q.Header, String(planted[3]));

  AddUserMutation m;
  const Error err =
      client.Mutate(Context::Background(), m,
                    {{"input", NewUser{String("n"), String("ADMIN"), String(planted[2])}}});
  // The caller's own error quotes it, as the server wrote it.
  EXPECT_EQ(err.kind(), ErrorKind::GraphQL) << err.message();
  EXPECT_THAT(err.message(), ::testing::HasSubstr(planted[2]));

  int found = 0;
  for (const std::string& secret : planted) {
    for (std::size_t at = seen.find(secret); at != std::string::npos;
         at = seen.find(secret, at + 1)) {
      ++found;
    }
  }
  EXPECT_EQ(found, 0) << seen;
  EXPECT_THAT(seen, ::testing::HasSubstr(R"("echo":{"text":"***","id":"***"})"));
  EXPECT_THAT(seen, ::testing::HasSubstr("got invalid value"));
}

NIMBREL_STANDARD_SERVER_SUITE(Planted);

}  // namespace
}  // namespace nimbrel::graphql
