// Persisted documents and GET for queries, against servers from npm on loopback
// (tests/support/persisted_server.js) and against a loopback server that never learns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/internal/request_form.h"
#include "nimbrel/graphql/trace.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Named {
  String Name;
  NIMBREL_RECORD(Named, NIMBREL_FIELD(Name))
};
struct UserQuery {
  std::optional<Named> User;
  NIMBREL_RECORD(UserQuery, NIMBREL_FIELD(User, "user(id: $id)"))
};
struct RenameMutation {
  Named Rename;
  NIMBREL_RECORD(RenameMutation, NIMBREL_FIELD(Rename, "rename(id: $id, name: $name)"))
};

// What one path of the server counted.
struct PathStats {
  Int Requests, Gets, Posts, WithDocument, WithHash, WithId, Mutations;
  NIMBREL_RECORD(PathStats, NIMBREL_FIELD(Requests), NIMBREL_FIELD(Gets), NIMBREL_FIELD(Posts),
                 NIMBREL_FIELD(WithDocument), NIMBREL_FIELD(WithHash), NIMBREL_FIELD(WithId),
                 NIMBREL_FIELD(Mutations))
};
struct Stats {
  PathStats Apq, NoApq, Ids;
  NIMBREL_RECORD(Stats, NIMBREL_FIELD(Apq, "/apq/graphql"), NIMBREL_FIELD(NoApq, "/noapq/graphql"),
                 NIMBREL_FIELD(Ids, "/ids/graphql"))
};

// The servers, started once for the program and reset before every case.
class RequestFormTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)get("/reset"); }

  static testing::NodeServer& node() {
    static testing::NodeServer server("persisted_server.js", {});
    return server;
  }
  static std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(node().port()) + std::string(path);
  }
  static std::string get(std::string_view path) {
    auto [resp, err] =
        ctxhttp::Do(Context::Background(), nullptr, ctxhttp::Request{.url = url(path)});
    if (err || resp.statusCode / 100 != 2) throw std::runtime_error("GET " + std::string(path));
    return resp.body;
  }
  static Stats stats() {
    Stats s;
    if (Error err = jsonutil::UnmarshalGraphQL(get("/stats"), ref(s))) {
      throw std::runtime_error("bad stats: " + err.message());
    }
    return s;
  }
  static Client client(std::string_view path, RequestForm form) {
    Client c = NewClient(url(path), nullptr, ErrorShape::Standard);
    c.Form = std::move(form);
    return c;
  }
  static Error user(const Client& c, const std::string& id, UserQuery& q) {
    return c.Query(Context::Background(), q, {{"id", ID{id}}}, "User");
  }
};

// A miss costs two requests, a hit one, on every path of the client; the second request
// carries the document and the hash, and the server keeps it.
TEST_F(RequestFormTest, APersistedQueryMissesOnceThenGoesAsItsHashAlone) {
  struct Case {
    const char* name;
    bool get;
    Error (*call)(const Client&, UserQuery&);
  };
  const Case cases[] = {
      {"query, POST", false, [](const Client& c, UserQuery& q) { return user(c, "1", q); }},
      {"query, GET", true, [](const Client& c, UserQuery& q) { return user(c, "1", q); }},
      {"batch", false,
       [](const Client& c, UserQuery& q) {
         std::vector<Operation> ops = {
             Operation::Query(Context::Background(), q, {{"id", ID{"1"}}}, "User")};
         RunAll(c, ops);
         return ops[0].error;
       }},
      {"driver", false,
       [](const Client& c, UserQuery& q) {
         ctxhttp::Driver driver;
         return Async(c, driver)
             .Query(Context::Background(), q, {{"id", ID{"1"}}}, useFuture)
             .get();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)get("/reset");
    const Client apq = client("/apq/graphql", {.persistedQueries = true, .get = c.get});
    for (int i = 0; i < 3; ++i) {
      UserQuery q;
      ASSERT_FALSE(c.call(apq, q));
      ASSERT_TRUE(q.User);
      EXPECT_EQ(q.User->Name.value, "Ada");
    }
    const PathStats s = stats().Apq;
    EXPECT_EQ(s.Requests.value, 4);  // a miss and its document, then two hits
    EXPECT_EQ(s.WithHash.value, 4);
    EXPECT_EQ(s.WithDocument.value, 1);
    EXPECT_EQ(s.Gets.value, c.get ? 4 : 0);
  }
}

// After "not supported", one more request with the document, and no hash again.
TEST_F(RequestFormTest, AServerWithoutPersistedQueriesTurnsThemOffForTheClient) {
  const Client noApq = client("/noapq/graphql", {.persistedQueries = true});
  for (int i = 0; i < 3; ++i) {
    UserQuery q;
    ASSERT_FALSE(user(noApq, "2", q));
    EXPECT_EQ(q.User->Name.value, "Brian");
  }
  const PathStats s = stats().NoApq;
  EXPECT_EQ(s.Requests.value, 4);
  EXPECT_EQ(s.WithHash.value, 1);  // the refused one
  EXPECT_EQ(s.WithDocument.value, 3);
}

// A server that answers "not found" to everything: two requests, never a loop.
TEST(RequestFormLoopbackTest, AServerThatNeverKeepsTheDocumentGetsTwoRequests) {
  const std::string answers[] = {
      R"({"errors":[{"message":"PersistedQueryNotFound"}]})",
      R"({"errors":[{"message":"no","extensions":{"code":"PERSISTED_QUERY_NOT_FOUND"}}]})",
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    testing::LoopbackServer server;
    server.Reply(200, answer, "application/json");
    Client c = NewClient(server.Url("/graphql"), nullptr, ErrorShape::Standard);
    c.Form.persistedQueries = true;
    std::vector<std::string> logged;  // the request bodies the Log hook was shown
    bool next = false;
    c.Log = [&](std::string_view line) {
      if (next) logged.emplace_back(line);
      next = line == R"({"debug>>>>": "request body"})";
    };
    UserQuery q;
    const Error err = c.Query(Context::Background(), q, {{"id", ID{"1"}}}, "User");
    EXPECT_EQ(err.kind(), ErrorKind::GraphQL);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_THAT(logged, ElementsAre(server.requests()[0].body, server.requests()[1].body));
    EXPECT_THAT(server.requests()[0].body, Not(HasSubstr("\"query\"")));
    EXPECT_THAT(server.requests()[1].body, HasSubstr("\"query\":\"query User($id:ID!)"));
    EXPECT_THAT(
        server.requests()[1].body,
        HasSubstr(R"("extensions":{"persistedQuery":{"version":1,"sha256Hash":")" +
                  internal::Sha256Hex("query User($id:ID!){user(id: $id){name}}") + R"("}})"));
  }
}

// A mutation never goes as GET, and always with its document unless the server knows its id.
TEST_F(RequestFormTest, AMutationGoesAsAPostWithItsDocument) {
  const Client apq = client("/apq/graphql", {.persistedQueries = true, .get = true});
  RenameMutation m;
  ASSERT_FALSE(
      apq.Mutate(Context::Background(), m, {{"id", ID{"1"}}, {"name", String{"Ann"}}}, "Rename"));
  EXPECT_EQ(m.Rename.Name.value, "Ann");
  const PathStats s = stats().Apq;
  EXPECT_EQ(s.Requests.value, 1);
  EXPECT_EQ(s.Posts.value, 1);
  EXPECT_EQ(s.Gets.value, 0);
  EXPECT_EQ(s.WithHash.value, 0);
  EXPECT_EQ(s.Mutations.value, 1);
}

// Past the bound a GET query goes as a POST; below it, without a body. Its trace tells which.
TEST_F(RequestFormTest, AGetPastTheUrlBoundGoesAsAPost) {
  struct Case {
    std::size_t maxUrl;
    int gets;
  };
  for (const Case& c : {Case{2048, 1}, Case{40, 0}}) {
    SCOPED_TRACE(c.maxUrl);
    (void)get("/reset");
    Client plainGet = client("/apq/graphql", {.get = true, .maxUrl = c.maxUrl});
    std::vector<std::string> methods;
    plainGet.Links = {NewTrace([&](const TraceEvent& e) {
      for (const auto& [name, value] : e.attributes()) {
        if (name == "http.request.method") methods.push_back(value);
      }
    })};
    UserQuery q;
    ASSERT_FALSE(user(plainGet, "1", q));
    EXPECT_EQ(q.User->Name.value, "Ada");
    EXPECT_THAT(methods, ElementsAre(c.gets == 1 ? "GET" : "POST"));
    const PathStats s = stats().Apq;
    EXPECT_EQ(s.Gets.value, c.gets);
    EXPECT_EQ(s.Posts.value, 1 - c.gets);
    EXPECT_EQ(s.WithDocument.value, 1);
  }
}

// Documents by id, for a server that runs only those it knows: a query (by GET too) and a
// mutation, each in one request without its document.
TEST_F(RequestFormTest, DocumentsGoByTheirIdsToAServerThatKnowsOnlyThose) {
  for (const bool viaGet : {false, true}) {
    SCOPED_TRACE(viaGet);
    (void)get("/reset");
    const Client ids =
        client("/ids/graphql",
               {.documentIds = {{"User", "user-by-id"}, {"Rename", "rename-user"}}, .get = viaGet});
    UserQuery q;
    const Error err = user(ids, "2", q);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(q.User->Name.value, "Brian");
    RenameMutation m;
    ASSERT_FALSE(
        ids.Mutate(Context::Background(), m, {{"id", ID{"2"}}, {"name", String{"Bo"}}}, "Rename"));
    EXPECT_EQ(m.Rename.Name.value, "Bo");
    const PathStats s = stats().Ids;
    EXPECT_EQ(s.Requests.value, 2);
    EXPECT_EQ(s.WithId.value, 2);
    EXPECT_EQ(s.WithDocument.value, 0);
    EXPECT_EQ(s.Mutations.value, 1);
    EXPECT_EQ(s.Gets.value, viaGet ? 1 : 0);
  }
  // An operation it does not name goes with its document, which this server refuses.
  const Client ids = client("/ids/graphql", {.documentIds = {{"Other", "x"}}});
  UserQuery q;
  EXPECT_TRUE(user(ids, "1", q));
}

}  // namespace
}  // namespace nimbrel::graphql
