// A consumer of the library: one plain GraphQL query over HTTPS with a record of its own,
// then the service client's login and status check over the development endpoint. Prints
// one line per step; exits 1 at the first unexpected answer.
//
//   nimbrel_consumer HTTPS_HOST DEV_HOST CLIENT_ID APP_SECRET EMAIL PASSWORD
//
// The HTTPS endpoint's trust anchor comes from SSL_CERT_FILE.
#include <cstdio>
#include <string>
#include <string_view>

#include <nimbrel/graphql/graphql.h>
#include <nimbrel/graphql/scalar.h>
#include <nimbrel/graphql/typeinfo.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/version.h>

// The generated header and the package found agree on the version.
#ifdef NIMBREL_PACKAGE_VERSION
static_assert(std::string_view(nimbrel::kVersion) == NIMBREL_PACKAGE_VERSION);
#endif

namespace {

using namespace nimbrel;

// The token exchange, described here rather than taken from the service client.
struct ExchangeQuery {
  graphql::String Token;
  NIMBREL_RECORD(ExchangeQuery, NIMBREL_FIELD(Token,
                                              "token: getAccessTokenByAppSecret(secret: $secret, "
                                              "clientId: $clientId)"))
};

int fail(const std::string& what, const Error& err) {
  std::printf("FAIL %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || argv[4][0] == '\0') {
    std::fprintf(stderr, "usage: %s HTTPS_HOST DEV_HOST CLIENT_ID APP_SECRET EMAIL PASSWORD\n",
                 argv[0]);
    return 2;
  }
  const std::string httpsHost = argv[1];
  const std::string devHost = argv[2];
  const std::string clientID = argv[3];
  const std::string appSecret = argv[4];
  const std::string email = argv[5];
  const std::string password = argv[6];

  const graphql::Client plain = graphql::NewClient("https://" + httpsHost + "/graphql");
  ExchangeQuery q;
  const graphql::Variables variables{{"secret", graphql::String(appSecret)},
                                     {"clientId", graphql::String(clientID)}};
  if (Error err = plain.Query(Context::Background(), q, variables)) return fail("query", err);
  std::printf("graphql: access token of %zu characters\n", q.Token.value.size());

  ExchangeQuery refused;
  std::string wrongSecret = appSecret;
  wrongSecret[0] = wrongSecret[0] == '0' ? '1' : '0';
  const graphql::Variables wrong{{"secret", graphql::String(wrongSecret)},
                                 {"clientId", graphql::String(clientID)}};
  const Error refusal = plain.Query(Context::Background(), refused, wrong);
  std::printf("graphql: wrong secret: %s\n", refusal.message().c_str());

  Endpoints endpoints;
  endpoints.development = devHost;
  auto [client, err] = NewClientOrError(Context::Background(), clientID, appSecret, /*isDev=*/true,
                                        {.endpoints = endpoints});
  if (err) return fail("service client", err);

  UserLoginInput input;
  input.Email = email;
  input.Password = password;
  input.RegisterInClient = clientID;
  auto [login, loginErr] = client->Login(input);
  if (loginErr) return fail("login", loginErr);
  std::printf("service: logged in %s, logins %d, token of %zu characters\n",
              login.Login.Email.value.c_str(), static_cast<int>(login.Login.LoginsCount),
              login.Login.Token.value.size());

  CheckLoginStatusQueryParameter parameter;
  parameter.Token = login.Login.Token;
  auto [status, statusErr] = client->CheckLoginStatus(parameter);
  if (statusErr) return fail("status", statusErr);
  std::printf("service: status %s %d %s\n", status.CheckLoginStatus.Status ? "true" : "false",
              static_cast<int>(status.CheckLoginStatus.Code),
              status.CheckLoginStatus.Message.value.c_str());
  return 0;
}
