#include "nimbrel/nimbrel.h"

#include <utility>

#include "nimbrel/bearer.h"
#include "nimbrel/password.h"
#include "nimbrel/stdlog.h"

namespace nimbrel {

namespace {

struct accessTokenQuery {
  graphql::String GetAccessTokenByAppSecret;
  NIMBREL_RECORD(accessTokenQuery,
                 NIMBREL_FIELD(GetAccessTokenByAppSecret,
                               "getAccessTokenByAppSecret(secret: $secret, clientId: $id)"))
};

std::string endpointURL(bool isDev, const Endpoints& endpoints) {
  return isDev ? "http://" + endpoints.development + "/graphql"
               : "https://" + endpoints.production + "/graphql";
}

}  // namespace

Result<std::string> getAccessTokenByAppSecret(const graphql::Client& client,
                                              const std::string& clientID,
                                              const std::string& appSecret) {
  accessTokenQuery q;
  const graphql::Variables variables{{"id", graphql::String(clientID)},
                                     {"secret", graphql::String(appSecret)}};
  if (Error err = client.Query(Context::Background(), q, variables)) return {{}, err};
  return {q.GetAccessTokenByAppSecret.value, {}};
}

Result<std::unique_ptr<Client>> CreateClient(const std::string& clientID,
                                             const std::string& appSecret, bool isDev,
                                             const Endpoints& endpoints) {
  const std::string url = endpointURL(isDev, endpoints);
  // The exchange runs over a client without authorisation whose traffic reaches no hook.
  const graphql::Client exchange = graphql::NewClient(url);
  auto [token, err] = getAccessTokenByAppSecret(exchange, clientID, appSecret);
  if (err) return {nullptr, err};

  auto bearer = std::make_shared<const ctxhttp::HttpClient>(
      std::make_shared<BearerTransport>(std::move(token), "", ctxhttp::DefaultTransport()));
  std::unique_ptr<Client> client(new Client(graphql::NewClient(url, std::move(bearer)), clientID));
  return {std::move(client), {}};
}

std::unique_ptr<Client> NewClient(const std::string& clientID, const std::string& appSecret,
                                  bool isDev, const Endpoints& endpoints) {
  auto [client, err] = CreateClient(clientID, appSecret, isDev, endpoints);
  if (err) logLine(err.message());
  return std::move(client);
}

void Client::logf(std::string_view line) const {
  if (Log) Log(line);
}

Result<UserLoginMutation> Client::Login(const UserLoginInput& input) const {
  Result<UserLoginMutation> result;
  // Encrypted before anything is assembled or sent; a failure ends the program here.
  const std::string password = encryptPassword(input.Password.value);
  const graphql::Variables variables{
      {"unionid", input.Unionid},       {"email", input.Email},
      {"phone", input.Phone},           {"password", graphql::String(password)},
      {"lastIP", input.LastIP},         {"registerInClient", input.RegisterInClient},
      {"verifyCode", input.VerifyCode},
  };
  result.error = GraphQL.Mutate(Context::Background(), result.value, variables);
  return result;
}

Result<CheckLoginStatusQuery> Client::CheckLoginStatus(
    const CheckLoginStatusQueryParameter& parameter) const {
  Result<CheckLoginStatusQuery> result;
  const graphql::Variables variables{{"token", parameter.Token}};
  result.error = GraphQL.Query(Context::Background(), result.value, variables);
  return result;
}

}  // namespace nimbrel
