// The client against a standard GraphQL server it was not written with (graphql-js behind
// graphql-http), over HTTP/1.1 and over HTTP/2.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/chain.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "tests/support/graphql_server.h"

namespace nimbrel::graphql {
namespace {

using nimbrel::testing::GraphQLServer;

struct UserRecord {
  String Name;
  double Score = 0;
  std::optional<String> Email;
  NIMBREL_RECORD(UserRecord, NIMBREL_FIELD(Name), NIMBREL_FIELD(Score), NIMBREL_FIELD(Email))
};
struct UserQuery {
  std::optional<UserRecord> User;
  String Protocol;
  NIMBREL_RECORD(UserQuery, NIMBREL_FIELD(User, "user(id: \"1\")"), NIMBREL_FIELD(Protocol))
};

class StandardServer : public nimbrel::testing::StandardServerTest {};

TEST_P(StandardServer, AnswersAQueryOverItsProtocol) {
  Client client = server().NewClient();
  UserQuery q;
  ASSERT_FALSE(client.Query(Context::Background(), q));
  ASSERT_TRUE(q.User.has_value());
  EXPECT_EQ(q.User->Name.value, "Ada");
  EXPECT_EQ(q.User->Score, 9.5);
  EXPECT_EQ(q.User->Email, String("ada@example.test"));
  const std::string protocol = GetParam() == GraphQLServer::Protocol::Http2 ? "2.0" : "1.1";
  EXPECT_EQ(q.Protocol.value, protocol);

  const auto stats = server().Stats();
  EXPECT_EQ(stats.Requests.value, 1);
  EXPECT_EQ(stats.Protocols, std::vector<String>{String(protocol)});
}

struct AcceptQuery {
  std::optional<String> Accept;
  NIMBREL_RECORD(AcceptQuery, NIMBREL_FIELD(Accept, "accept: header(name: \"Accept\")"))
};

TEST_P(StandardServer, SeesTheStandardMediaTypeAsked) {
  AcceptQuery q;
  ASSERT_FALSE(server().NewClient().Query(Context::Background(), q));
  EXPECT_EQ(q.Accept, String("application/graphql-response+json, application/json;q=0.9"));
}

struct HeadersQuery {
  std::optional<String> Accept;
  std::optional<String> Member;
  NIMBREL_RECORD(HeadersQuery, NIMBREL_FIELD(Accept, "accept: header(name: \"Accept\")"),
                 NIMBREL_FIELD(Member, "member: header(name: \"X-Member\")"))
};

// An operation on a driver goes out as Query's does: with the standard media type and
// through the HTTP client's editor.
TEST_P(StandardServer, AnOperationOnADriverIsSentAsQuerySendsIt) {
  auto http = std::make_shared<const ctxhttp::HttpClient>(
      server().transport(), [](ctxhttp::Request& r) { r.header.Set("X-Member", "edited"); });
  const Client client = server().NewClient("/graphql", http);
  ctxhttp::Driver driver;
  const Async async(client, driver);
  HeadersQuery q;
  ASSERT_FALSE(async.Query(Context::Background(), q, useFuture).get());
  EXPECT_EQ(q.Accept, String("application/graphql-response+json, application/json;q=0.9"));
  EXPECT_EQ(q.Member, String("edited"));
}

// A link that sets a header on every attempt.
struct Stamp final : Link {
  void Before(Attempt& a) override { a.header.Set("X-Member", "linked"); }
};

// Through a chain of links too, the request asks for the standard media type.
TEST_P(StandardServer, AnOperationThroughLinksIsSentAsQuerySendsIt) {
  Client client = server().NewClient();
  client.Links = {std::make_shared<Stamp>()};
  HeadersQuery q;
  ASSERT_FALSE(client.Query(Context::Background(), q));
  EXPECT_EQ(q.Accept, String("application/graphql-response+json, application/json;q=0.9"));
  EXPECT_EQ(q.Member, String("linked"));
}

NIMBREL_STANDARD_SERVER_SUITE(StandardServer);

}  // namespace
}  // namespace nimbrel::graphql
