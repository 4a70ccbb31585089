// The identity service's client: the token exchange on creation, then every operation
// with the access token as a bearer token. NewClient and Login are the demo's forms: the
// first reports a failed exchange on standard error, the second ends the program on a
// password that cannot be encrypted. The ...OrError forms return every failure instead.
//
//   auto [ctx, cancel] = nimbrel::WithTimeout(nimbrel::Context::Background(), 10s);
//   auto [client, err] = nimbrel::NewClientOrError(ctx, clientID, appSecret, /*isDev=*/false);
//   if (err) return fail(err);
//   nimbrel::UserLoginInput input;
//   input.Email = "ann@example.test";
//   input.Password = "secret";
//   input.RegisterInClient = clientID;
//   auto [m, loginErr] = client->LoginOrError(ctx, input);
//
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel {

class TokenSource;

// The login input, filled by the caller. `Password` is plain text: Login sends it only
// encrypted. `RegisterInClient` takes the application's client ID.
struct UserLoginInput {
  graphql::String Unionid;
  graphql::String Email;
  graphql::String Phone;
  graphql::String Password;
  graphql::String LastIP;
  graphql::String RegisterInClient;
  graphql::String VerifyCode;
  NIMBREL_RECORD(UserLoginInput, NIMBREL_FIELD_TAG(Unionid, R"(json:"unionid")"),
                 NIMBREL_FIELD_TAG(Email, R"(json:"email")"),
                 NIMBREL_FIELD_TAG(Phone, R"(json:"phone")"),
                 NIMBREL_FIELD_TAG(Password, R"(json:"password")"),
                 NIMBREL_FIELD_TAG(LastIP, R"(json:"lastIP,omitempty")"),
                 NIMBREL_FIELD_TAG(RegisterInClient, R"(json:"registerInClient")"),
                 NIMBREL_FIELD_TAG(VerifyCode, R"(json:"verifyCode,omitempty")"))
};

// The result of the login mutation: the account's record with a fresh login token.
struct UserLoginMutation {
  struct User {
    graphql::String ID;
    graphql::String Email;
    graphql::Boolean EmailVerified;
    graphql::String Username;
    graphql::String Nickname;
    graphql::String Company;
    graphql::String Photo;
    graphql::String Browser;
    graphql::String Token;
    graphql::String TokenExpiredAt;
    graphql::Int LoginsCount;
    graphql::String LastLogin;
    graphql::String SignedUp;
    graphql::Boolean Blocked;
    graphql::Boolean IsDeleted;
    NIMBREL_RECORD(User, NIMBREL_FIELD(ID, "_id"), NIMBREL_FIELD(Email),
                   NIMBREL_FIELD(EmailVerified), NIMBREL_FIELD(Username), NIMBREL_FIELD(Nickname),
                   NIMBREL_FIELD(Company), NIMBREL_FIELD(Photo), NIMBREL_FIELD(Browser),
                   NIMBREL_FIELD(Token), NIMBREL_FIELD(TokenExpiredAt), NIMBREL_FIELD(LoginsCount),
                   NIMBREL_FIELD(LastLogin), NIMBREL_FIELD(SignedUp), NIMBREL_FIELD(Blocked),
                   NIMBREL_FIELD(IsDeleted))
  } Login;
  NIMBREL_RECORD(UserLoginMutation,
                 NIMBREL_FIELD(Login,
                               "login(unionid: $unionid, email: $email, phone: $phone, "
                               "password: $password, lastIP: $lastIP, registerInClient: "
                               "$registerInClient, verifyCode: $verifyCode)"))
};

// The result of the login-status query.
struct CheckLoginStatusQuery {
  struct LoginStatus {
    graphql::String Message;
    graphql::Int Code;
    graphql::Boolean Status;
    NIMBREL_RECORD(LoginStatus, NIMBREL_FIELD(Message), NIMBREL_FIELD(Code), NIMBREL_FIELD(Status))
  } CheckLoginStatus;
  NIMBREL_RECORD(CheckLoginStatusQuery,
                 NIMBREL_FIELD(CheckLoginStatus, "checkLoginStatus(token: $token)"))
};

// The input of the login-status query.
struct CheckLoginStatusQueryParameter {
  graphql::String Token;
  NIMBREL_RECORD(CheckLoginStatusQueryParameter, NIMBREL_FIELD_TAG(Token, R"(json:"token")"))
};

// Hosts (host or host:port) of the service's two endpoints: https://HOST/graphql for
// production, http://HOST/graphql for development.
struct Endpoints {
  std::string production = "api.nimbrel.example";
  std::string development = "localhost:5510";
};

// How a service client is built.
struct ClientOptions {
  Endpoints endpoints = {};
  // Sends the token exchange, and through the bearer layer every later request. Null: the
  // process-wide client from the environment, env::DefaultClient(). A caller's transport goes in as
  // std::make_shared<ctxhttp::HttpClient>(transport).
  std::shared_ptr<const ctxhttp::HttpClient> httpClient = nullptr;
  // Links for every exchange, the token exchange included (nimbrel/graphql/chain.h, such as
  // graphql::NewRetry()). None: each call is one exchange.
  std::vector<std::shared_ptr<graphql::Link>> links = {};
  // Where the access token comes from and how it renews (nimbrel/token_source.h); may be
  // shared by several clients. Null: one token exchange at creation, and that token for
  // the client's life.
  std::shared_ptr<TokenSource> tokens = nullptr;
};

// Thread-safety: the operations only read the client and may run on several threads at
// once; each runs on its caller's thread. Replace GraphQL.Log only while none runs.
class NIMBREL_EXPORT Client {
 public:
  // Logs a user in with the encrypted password; returns the account record with its
  // login token, and the exchange's error. The record is returned on failure too, holding
  // what the answer filled in. A password that cannot be encrypted ends the program.
  // Runs under the background context.
  Result<UserLoginMutation> Login(const UserLoginInput& input) const;
  // Login under `ctx`; a password that cannot be encrypted ends the program.
  Result<UserLoginMutation> Login(const Context& ctx, const UserLoginInput& input) const;
  // Login under `ctx` that ends nothing: a password that cannot be encrypted (see
  // EncryptPasswordOrError) is returned as the error, with an empty record, and nothing
  // is sent.
  Result<UserLoginMutation> LoginOrError(const Context& ctx, const UserLoginInput& input) const;

  // Asks whether a login token is still logged in; returns the answer and the error. Runs
  // under the background context, or under `ctx`.
  Result<CheckLoginStatusQuery> CheckLoginStatus(
      const CheckLoginStatusQueryParameter& parameter) const;
  Result<CheckLoginStatusQuery> CheckLoginStatus(
      const Context& ctx, const CheckLoginStatusQueryParameter& parameter) const;

  // The GraphQL client with bearer authorisation that every operation runs through.
  // Replace its Log hook to see the traffic.
  graphql::Client GraphQL;
  std::string clientID;
  // A hook for the client's own lines; empty, and nothing in the library calls it.
  std::function<void(std::string_view)> Log;

 private:
  explicit Client(graphql::Client graphqlClient, std::string id)
      : GraphQL(std::move(graphqlClient)), clientID(std::move(id)) {}
  friend Result<std::unique_ptr<Client>> NewClientOrError(const Context&, const std::string&,
                                                          const std::string&, bool,
                                                          const ClientOptions&);
  Result<UserLoginMutation> mutateLogin(const Context& ctx, const UserLoginInput& input,
                                        const std::string& encryptedPassword) const;
  // Hands one line to Log, when a hook is set.
  void logf(std::string_view line) const;
};

// The access token for an application: the token exchange through `client`, which sends
// no authorisation, under the background context or `ctx`. A null answer gives an empty
// token without error.
NIMBREL_EXPORT Result<std::string> getAccessTokenByAppSecret(const graphql::Client& client,
                                                             const std::string& clientID,
                                                             const std::string& appSecret);
NIMBREL_EXPORT Result<std::string> getAccessTokenByAppSecret(const Context& ctx,
                                                             const graphql::Client& client,
                                                             const std::string& clientID,
                                                             const std::string& appSecret);

// Performs the token exchange under `ctx` against the development endpoint when `isDev`,
// else the production one, and returns a client whose every request carries the access
// token as a bearer token. Fails with the exchange's error; writes nothing anywhere.
NIMBREL_EXPORT Result<std::unique_ptr<Client>> NewClientOrError(const Context& ctx,
                                                                const std::string& clientID,
                                                                const std::string& appSecret,
                                                                bool isDev,
                                                                const ClientOptions& options = {});

// NewClientOrError that reports a failure as one dated log line on standard error and then
// yields null. Runs under the background context, or under `ctx`.
NIMBREL_EXPORT std::unique_ptr<Client> NewClient(const std::string& clientID,
                                                 const std::string& appSecret, bool isDev,
                                                 const ClientOptions& options = {});
NIMBREL_EXPORT std::unique_ptr<Client> NewClient(const Context& ctx, const std::string& clientID,
                                                 const std::string& appSecret, bool isDev,
                                                 const ClientOptions& options = {});

}  // namespace nimbrel
