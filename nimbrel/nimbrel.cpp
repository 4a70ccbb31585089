/*
 * Creates the service client and runs its operations. An application's ID and secret are exchanged
 * for an access token, which comes either from one exchange at creation, fixed into a
 * BearerTransport, or from a shared TokenSource whose renewal link joins the client's links. Both
 * ways end in the private Client constructor. Login encrypts the password first and then sends the
 * mutation through mutateLogin. The overloads without a context pass Context::Background() to the
 * ones that take it.
 */
#include "nimbrel/nimbrel.h"

#include <utility>

#include "nimbrel/bearer.h"
#include "nimbrel/env/transport_env.h"
#include "nimbrel/password.h"
#include "nimbrel/stdlog.h"
#include "nimbrel/token_source.h"

namespace nimbrel {

namespace {

// The field's text refers to $secret and $id, so the variables that getAccessTokenByAppSecret
// sends must use those keys. The field's own argument is called clientId, not id.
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
  return getAccessTokenByAppSecret(Context::Background(), client, clientID, appSecret);
}

Result<std::string> getAccessTokenByAppSecret(const Context& ctx, const graphql::Client& client,
                                              const std::string& clientID,
                                              const std::string& appSecret) {
  accessTokenQuery q;
  const graphql::Variables variables{{"id", graphql::String(clientID)},
                                     {"secret", graphql::String(appSecret)}};
  // An error leaves the token empty whatever q holds by then, so a caller must test the error and
  // not the text.
  if (Error err = client.Query(ctx, q, variables)) return {{}, err};
  return {q.GetAccessTokenByAppSecret.value, {}};
}

std::shared_ptr<TokenSource> NewTokenSource(std::string clientID, std::string appSecret, bool isDev,
                                            const ClientOptions& options, TokenRenewal renewal) {
  graphql::Client exchange =
      graphql::NewClient(endpointURL(isDev, options.endpoints), options.httpClient);
  exchange.Links = options.links;
  // The callback owns its client, ID and secret, so it depends on nothing of this call once the
  // function has returned. Each run of it performs a new exchange under the context it is given.
  return std::make_shared<TokenSource>(
      [exchange = std::move(exchange), clientID = std::move(clientID),
       appSecret = std::move(appSecret)](const Context& ctx) {
        return getAccessTokenByAppSecret(ctx, exchange, clientID, appSecret);
      },
      std::move(renewal));
}

Result<std::unique_ptr<Client>> NewClientOrError(const Context& ctx, const std::string& clientID,
                                                 const std::string& appSecret, bool isDev,
                                                 const ClientOptions& options) {
  const std::string url = endpointURL(isDev, options.endpoints);
  // appSecret is not read on this path; the source gets the token by its own means. Asking for the
  // token here makes a failed exchange show at creation instead of at the first operation.
  if (options.tokens) {
    // The source exchanges (or has exchanged) the token; a link sends it and renews it.
    if (Error err = options.tokens->Get(ctx).error) return {nullptr, err};
    graphql::Client renewing = graphql::NewClient(url, options.httpClient);
    renewing.Links = options.links;
    // The renewal link goes behind the caller's links, in a list that belongs to this client;
    // options.links stays as it was.
    renewing.Links.push_back(NewTokenRenewal(options.tokens));
    // Plain new, because the constructor is private and std::make_unique is no friend of Client.
    return {std::unique_ptr<Client>(new Client(std::move(renewing), clientID)), {}};
  }
  // The exchange runs over a client without authorisation whose traffic reaches no hook.
  graphql::Client exchange = graphql::NewClient(url, options.httpClient);
  exchange.Links = options.links;
  auto [token, err] = getAccessTokenByAppSecret(ctx, exchange, clientID, appSecret);
  if (err) return {nullptr, err};

  std::shared_ptr<ctxhttp::Transport> base =
      options.httpClient ? ctxhttp::ClientTransport(options.httpClient) : env::DefaultTransport();
  // The token is moved into the transport here and must not be read below this line.
  auto bearer = std::make_shared<const ctxhttp::HttpClient>(
      std::make_shared<BearerTransport>(std::move(token), "", std::move(base)));
  graphql::Client authorised = graphql::NewClient(url, std::move(bearer));
  authorised.Links = options.links;
  return {std::unique_ptr<Client>(new Client(std::move(authorised), clientID)), {}};
}

std::unique_ptr<Client> NewClient(const std::string& clientID, const std::string& appSecret,
                                  bool isDev, const ClientOptions& options) {
  return NewClient(Context::Background(), clientID, appSecret, isDev, options);
}

std::unique_ptr<Client> NewClient(const Context& ctx, const std::string& clientID,
                                  const std::string& appSecret, bool isDev,
                                  const ClientOptions& options) {
  auto [client, err] = NewClientOrError(ctx, clientID, appSecret, isDev, options);
  if (err) logLine(err.message());
  // The move is needed: client is a structured binding, which a return statement does not move
  // from by itself, and a unique_ptr cannot be copied. After an error it is null.
  return std::move(client);
}

void Client::logf(std::string_view line) const {
  // Calling an empty std::function throws std::bad_function_call, hence the test.
  if (Log) Log(line);
}

Result<UserLoginMutation> Client::Login(const UserLoginInput& input) const {
  return Login(Context::Background(), input);
}

Result<UserLoginMutation> Client::Login(const Context& ctx, const UserLoginInput& input) const {
  // Encrypted before anything is assembled or sent; a failure ends the program here.
  return mutateLogin(ctx, input, encryptPassword(input.Password.value));
}

Result<UserLoginMutation> Client::LoginOrError(const Context& ctx,
                                               const UserLoginInput& input) const {
  // ServicePublicKey() returns a copy of the key text that lives until this call is done, so
  // another thread may replace the key meanwhile.
  auto [password, err] = EncryptPasswordOrError(input.Password.value, ServicePublicKey());
  if (err) return {{}, err};
  return mutateLogin(ctx, input, password);
}

Result<UserLoginMutation> Client::mutateLogin(const Context& ctx, const UserLoginInput& input,
                                              const std::string& encryptedPassword) const {
  Result<UserLoginMutation> result;
  // The keys must match the $names in UserLoginMutation's tag. The password entry is the
  // ciphertext; input.Password is not read here.
  const graphql::Variables variables{
      {"unionid", input.Unionid},       {"email", input.Email},
      {"phone", input.Phone},           {"password", graphql::String(encryptedPassword)},
      {"lastIP", input.LastIP},         {"registerInClient", input.RegisterInClient},
      {"verifyCode", input.VerifyCode},
  };
  result.error = GraphQL.Mutate(ctx, result.value, variables);
  return result;
}

Result<CheckLoginStatusQuery> Client::CheckLoginStatus(
    const CheckLoginStatusQueryParameter& parameter) const {
  return CheckLoginStatus(Context::Background(), parameter);
}

Result<CheckLoginStatusQuery> Client::CheckLoginStatus(
    const Context& ctx, const CheckLoginStatusQueryParameter& parameter) const {
  Result<CheckLoginStatusQuery> result;
  // The key must match $token in CheckLoginStatusQuery's tag.
  const graphql::Variables variables{{"token", parameter.Token}};
  result.error = GraphQL.Query(ctx, result.value, variables);
  return result;
}

}  // namespace nimbrel
