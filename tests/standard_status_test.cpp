// Refused and partly answered exchanges against a standard GraphQL server, over HTTP/1.1
// and over HTTP/2: whatever the status, the server's error list, its partial data and the
// response reach the caller, and the error keeps the status.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/graphql/chain.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "tests/support/graphql_server.h"

namespace nimbrel::graphql {
namespace {

struct UserRecord {
  String Name;
  std::optional<String> Secret;  // the server fails this field every time
  NIMBREL_RECORD(UserRecord, NIMBREL_FIELD(Name), NIMBREL_FIELD(Secret))
};
// Valid: answered with the user and an error for its secret.
struct PartialQuery {
  std::optional<UserRecord> User;
  NIMBREL_RECORD(PartialQuery, NIMBREL_FIELD(User, "user(id: \"1\")"))
};
// Refused before execution: $id is declared String!, the argument wants ID!.
struct MistypedQuery {
  std::optional<UserRecord> User;
  NIMBREL_RECORD(MistypedQuery, NIMBREL_FIELD(User, "user(id: $id)"))
};

struct StatusCase {
  const char* name;
  const char* path;
  std::string message;
  std::string firstError;
  std::vector<PathElement> errorPath;
  const char* header;  // a header the refusal must carry, with its value; "" for none
  const char* value;
  ErrorKind kind;
  bool mistyped;  // MistypedQuery rather than PartialQuery
  bool filled;    // the record holds the user's name afterwards
};

class Statuses : public nimbrel::testing::StandardServerTest {};

TEST_P(Statuses, TheErrorListPartialDataAndResponseReachTheCaller) {
  const std::vector<PathElement> secretPath{std::string("user"), std::string("secret")};
  const StatusCase kCases[] = {
      {"document refused",
       "/graphql",
       R"(unexpected status: 400 Bad Request: Variable "$id" of type "String!" used in position expecting type "ID!".)",
       R"(Variable "$id" of type "String!" used in position expecting type "ID!".)",
       {},
       "",
       "",
       ErrorKind::HttpStatus,
       true,
       false},
      {"not authenticated",
       "/auth/graphql",
       "unexpected status: 401 Unauthorized: not authenticated",
       "not authenticated",
       {},
       "WWW-Authenticate",
       R"(Bearer realm="nimbrel-test", error="invalid_token")",
       ErrorKind::HttpStatus,
       false,
       false},
      {"partial data on 200", "/graphql", "secret is not for you", "secret is not for you",
       secretPath, "", "", ErrorKind::GraphQL, false, true},
      {"partial data on 422", "/status/422/graphql",
       "unexpected status: 422 Unprocessable Entity: secret is not for you",
       "secret is not for you", secretPath, "", "", ErrorKind::HttpStatus, false, true},
  };
  for (const StatusCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Client client = server().NewClient(c.path);
    std::vector<std::string> lines;
    client.Log = [&](std::string_view line) { lines.emplace_back(line); };
    PartialQuery partial;
    MistypedQuery mistyped;
    const Error err = c.mistyped
                          ? client.Query(Context::Background(), mistyped, {{"id", String("1")}})
                          : client.Query(Context::Background(), partial);
    const std::optional<UserRecord>& user = c.mistyped ? mistyped.User : partial.User;

    EXPECT_EQ(err.kind(), c.kind) << ErrorKindName(err.kind());
    EXPECT_EQ(err.message(), c.message);
    const errors* list = ErrorListOf(err);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1U);
    EXPECT_EQ(list->front().Message.Message, c.firstError);
    EXPECT_EQ(list->front().Path, c.errorPath);
    EXPECT_EQ(user.has_value(), c.filled);
    if (c.filled && user) {
      EXPECT_EQ(user->Name.value, "Ada");
      EXPECT_EQ(user->Secret, std::nullopt);
    }
    // Request, then the answer's heading, body and separator, on every status.
    ASSERT_EQ(lines.size(), 5U);

    const ctxhttp::Response* resp = ResponseOf(err);
    if (c.kind != ErrorKind::HttpStatus) {
      EXPECT_EQ(resp, nullptr);
      continue;
    }
    EXPECT_EQ(err.code(), std::stoi(c.message.substr(c.message.find(": ") + 2)));
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->statusCode, err.code());
    EXPECT_EQ(lines[3], resp->body);
    // The standard media type, which the client asks for, is what makes the server
    // refuse with 4xx.
    ASSERT_NE(resp->header.Get("Content-Type"), nullptr);
    EXPECT_EQ(*resp->header.Get("Content-Type"),
              "application/graphql-response+json; charset=utf-8");
    if (*c.header != '\0') {
      ASSERT_NE(resp->header.Get(c.header), nullptr);
      EXPECT_EQ(*resp->header.Get(c.header), c.value);
    }
  }
  EXPECT_EQ(server().Stats().Requests.value, 4);
}

// An error's extensions come as the server wrote them.
TEST_P(Statuses, ARefusalKeepsTheEntrysExtensions) {
  PartialQuery q;
  const Error err = server().NewClient("/auth/graphql").Query(Context::Background(), q);
  const errors* list = ErrorListOf(err);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->front().Extensions, R"({"code":"UNAUTHENTICATED"})");
}

// A link that asks for nothing.
struct Quiet final : Link {};

// Through a chain of links, a 503's error also says how long to wait, and still carries
// the server's list, the response and the partial data.
TEST_P(Statuses, ThroughLinksARefusalStillCarriesItsListAndResponse) {
  Client client = server().NewClient("/status/503/graphql");
  client.Links = {std::make_shared<Quiet>()};
  PartialQuery q;
  const Error err = client.Query(Context::Background(), q);
  EXPECT_EQ(err.kind(), ErrorKind::HttpStatus);
  EXPECT_EQ(err.message(), "unexpected status: 503 Service Unavailable: secret is not for you");
  EXPECT_EQ(RetryAfterOf(err), std::chrono::seconds(1));
  const errors* list = ErrorListOf(err);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->front().Message.Message, "secret is not for you");
  const ctxhttp::Response* resp = ResponseOf(err);
  ASSERT_NE(resp, nullptr);
  ASSERT_NE(resp->header.Get("Retry-After"), nullptr);
  EXPECT_EQ(*resp->header.Get("Retry-After"), "1");
  ASSERT_TRUE(q.User.has_value());
  EXPECT_EQ(q.User->Name.value, "Ada");
}

NIMBREL_STANDARD_SERVER_SUITE(Statuses);

}  // namespace
}  // namespace nimbrel::graphql
