/*
 * Runs a GraphQL client against servers on loopback and checks both ends of each exchange: the
 * bytes the server received, and the record, error and log lines the caller is left with. A test
 * scripts the server's answer, sends through `Query`, `Mutate`, `RunAll` or `Async`, then
 * compares. The log lines show how far an exchange got: none when the body cannot be encoded, two
 * when it ends before a response body is taken, five once one is. The fixture's server records
 * requests for a whole test without clearing them, so tests that loop count upwards or look at the
 * last one.
 */
#include "nimbrel/graphql/graphql.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/response.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/json/writer.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::TestCa;

// The fixed lines of a logged exchange. The headings carry no line feed, while the separator ends
// in its own, and the comparisons are exact, so a change to either in the client shows up in
// nearly every test that looks at the log.
constexpr std::string_view kRequestHeading = R"({"debug>>>>": "request body"})";
constexpr std::string_view kResponseHeading = R"({"debug>>>>": "response body"})";
constexpr std::string_view kSeparator = "----------------------\n";
// The text expected when there is no `data` member to decode: an empty body, a bare `null` and an
// object without that member end in this same error.
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// The document writes these names with a small first letter: `Login`, `Age` and `Admin` become
// `login,age,admin`, in the order they are listed in NIMBREL_RECORD. Reordering the list changes
// the expected request bodies.
struct Viewer {
  String Login;
  Int Age;
  Boolean Admin;
  NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login), NIMBREL_FIELD(Age), NIMBREL_FIELD(Admin))
};
// The second argument of NIMBREL_FIELD replaces the name derived from the member, so `V` is asked
// for, and read back, as `viewer`.
struct ViewerQuery {
  Viewer V;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(V, "viewer"))
};

struct LoginMutation {
  struct Result {
    String Token;
    NIMBREL_RECORD(Result, NIMBREL_FIELD(Token))
  } Login;
  // The tag goes into the document as it stands, arguments included, while the answer is matched
  // by the name before the parenthesis: `{"login":{"token":...}}` fills this field.
  NIMBREL_RECORD(LoginMutation, NIMBREL_FIELD(Login, "login(email: $email, password: $password)"))
};

// A scalar that can be read from JSON but has no JSON form to be sent in.
struct Opaque {
  // Gives the type a name to declare as `$o:Opaque!`, so that a request with it fails on encoding
  // the value and not on a missing type.
  static constexpr std::string_view graphqlName = "Opaque";
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): scalar hooks are members
  Error UnmarshalJSON(std::string_view /*json*/) { return {}; }
};

// Has a value for every field of `Viewer`, each different from the default (empty, 0, false), so a
// field the decoder missed would be noticed.
constexpr std::string_view kAnswer = R"({"data":{"viewer":{"login":"ann","age":41,"admin":true}}})";

// The lines of an exchange that reached the response body.
std::vector<std::string> allFive(std::string_view request, std::string_view response) {
  // The order is the order in which the hook must be called. The request text includes its final
  // line feed, the response is the body exactly as received, and an empty body still takes a line
  // of its own.
  return {std::string(kRequestHeading), std::string(request), std::string(kResponseHeading),
          std::string(response), std::string(kSeparator)};
}
// What is left when an exchange ends after the request was encoded but before a response body was
// accepted: a bad address, a refused connection, a bad status in the service's shape, a cancelled
// context.
std::vector<std::string> firstTwo(std::string_view request) {
  return {std::string(kRequestHeading), std::string(request)};
}

// A server on loopback and a client for its /graphql, with every diagnostic line kept.
class ClientTest : public ::testing::Test {
 protected:
  // Only the fixture's own client is hooked here. A test that makes another client and checks its
  // lines has to call `keepLines` for it.
  void SetUp() override { keepLines(client); }

  void keepLines(Client& c) {
    // The text is copied into a string, so the kept lines do not depend on how long the view stays
    // valid. The hook holds `this`, so a client given it must not send once the fixture is gone.
    c.Log = [this](std::string_view line) { lines.emplace_back(line); };
  }

  // The one request that reached the server.
  RecordedRequest only() const {
    std::vector<RecordedRequest> got = server.requests();
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns one. Hence also the empty request when nothing arrived: the caller's
    // own checks then fail instead of reading past an empty vector.
    EXPECT_EQ(got.size(), 1U);
    return got.empty() ? RecordedRequest{} : got.front();
  }

  // Declared before the client, whose initialiser asks the server for its address: members are
  // initialised in order of declaration.
  LoopbackServer server;
  Client client = NewClient(server.Url("/graphql"));
  std::vector<std::string> lines;
};

// --- the request on the wire ---

TEST_F(ClientTest, SendsOnePostOfTheExactBodyAndHandsOverAllFiveLines) {
  server.Reply(200, std::string(kAnswer));  // a content type that is not JSON: never looked at
  ViewerQuery q;
  const Error err = client.Query(Context::Background(), q);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(q.V.Login.value, "ann");
  EXPECT_EQ(q.V.Age.value, 41);
  EXPECT_TRUE(q.V.Admin.value);

  // The final line feed is part of what is sent. It is counted in Content-Length and appears in
  // the logged request line as well.
  const std::string body = R"({"query":"{viewer{login,age,admin}}"})"
                           "\n";
  const RecordedRequest r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/graphql");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1U);
  EXPECT_EQ(r.HeaderCount("Authorization"), 0U);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(lines, allFive(body, kAnswer));
}

TEST_F(ClientTest, RequestBodiesByteForByte) {
  struct Case {
    const char* name;
    Variables variables;
    std::string_view body;  // without the final line feed
  };
  // Variables are inserted in the order given; the wire order is by bytes of the names.
  const Case kCases[] = {
      {"no variables", {}, R"({"query":"{viewer{login,age,admin}}"})"},
      {"one string",
       {{"login", String("ann")}},
       R"({"query":"query($login:String!){viewer{login,age,admin}}","variables":{"login":"ann"}})"},
      {"byte order",
       {{"b", String("2")},
        {"aa", String("3")},
        {"_x", String("4")},
        {"a", String("1")},
        {"B", String("0")}},
       R"({"query":"query($B:String!$_x:String!$a:String!$aa:String!$b:String!){viewer{login,age,admin}}",)"
       R"("variables":{"B":"0","_x":"4","a":"1","aa":"3","b":"2"}})"},
      {"html and control characters",
       {{"s",
         String("<a href=\"x\">&amp;</a>\\\n\r\t\x01\x1f\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9")}},
       R"({"query":"query($s:String!){viewer{login,age,admin}}","variables":{"s":)"
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\\\n\r\t\u0001\u001f\u2028\u2029\ufffd)"
       "\xc3\xa9"
       R"("}})"},
      {"numbers and truth values",
       {{"on", Boolean(true)},
        {"off", Boolean(false)},
        {"first", Int(2)},
        {"neg", Int(-2147483648)}},
       R"({"query":"query($first:Int!$neg:Int!$off:Boolean!$on:Boolean!){viewer{login,age,admin}}",)"
       R"("variables":{"first":2,"neg":-2147483648,"off":false,"on":true}})"},
      {"the language's numbers and truth values, Float and ID",
       {{"n", 7L},
        {"u", 2147483647U},
        {"d", 0.5},
        {"b", true},
        {"f", Float(-1.25)},
        {"i", ID("u1")}},
       R"({"query":"query($b:Boolean!$d:Float!$f:Float!$i:ID!$n:Int!$u:Int!){viewer{login,age,admin}}",)"
       R"("variables":{"b":true,"d":0.5,"f":-1.25,"i":"u1","n":7,"u":2147483647}})"},
  };
  server.Reply(200, std::string(kAnswer));
  // The server's list grows across the rows, so the count expected after a row is one more than
  // after the row before. This also catches a request sent twice.
  std::size_t sent = 0;
  for (const Case& c : kCases) {
    // The hook only appends, so without this the lines of earlier rows would be compared too.
    lines.clear();
    ViewerQuery q;
    const Error err = client.Query(Context::Background(), q, c.variables);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    const std::string body = std::string(c.body) + "\n";
    std::vector<RecordedRequest> got = server.requests();
    ASSERT_EQ(got.size(), ++sent) << c.name;
    EXPECT_EQ(got.back().body, body) << c.name;
    EXPECT_EQ(lines, allFive(body, kAnswer)) << c.name;
  }
}

// Whatever the position of a byte that needs an escape, in a variable's name or in the
// document that defines the variable, both are written as writeString writes them.
TEST_F(ClientTest, EveryByteThatNeedsAnEscapeIsEscapedWhereverItStands) {
  server.Reply(200, std::string(kAnswer));
  for (const char* special : {"\"", "\\", "<", ">", "&", "\x7f", "\x01", "\xc3\xa9"}) {
    // Offsets into a name of 41 bytes, from the first (0) to the last (40). In the document the
    // name follows the seven bytes of `query($`, so the same byte stands seven places further on
    // there, and one pass tries two alignments.
    for (const std::size_t at : {0, 5, 15, 16, 31, 40}) {
      std::string name(41, 'a');
      // Replaces one `a`, so the name stays at 41 bytes for a single byte and grows to 42 for the
      // two bytes c3 a9.
      name.replace(at, 1, special);
      ViewerQuery q;
      ASSERT_FALSE(client.Query(Context::Background(), q, {{name, String("v")}}));
      // The expected body is built with `writeString` itself, so this test proves that the client
      // escapes every position as that function does. What the escapes look like is pinned by the
      // fixed texts in RequestBodiesByteForByte.
      std::string body = R"({"query":)";
      json::writeString(body, "query($" + name + ":String!){viewer{login,age,admin}}");
      body += R"(,"variables":{)";
      json::writeString(body, name);
      body += ":\"v\"}}\n";
      EXPECT_EQ(server.requests().back().body, body) << "byte " << special << " at " << at;
    }
  }
}

// The document is a text like any other: tag texts may bring quotes and HTML characters.
TEST_F(ClientTest, TheDocumentIsEscapedAsAJsonString) {
  struct Search {
    String Title;
    NIMBREL_RECORD(Search, NIMBREL_FIELD(Title))
  };
  struct SearchQuery {
    std::vector<Search> Hits;
    // The tag holds a GraphQL string with escapes of its own, so they are escaped a second time
    // for JSON: a quote becomes `\"`, and the tag's `\"` becomes `\\\"`. The answer's key is just
    // `search`.
    NIMBREL_RECORD(SearchQuery, NIMBREL_FIELD(Hits, R"(search(q: "<b>&\"x\"</b>"))"))
  };
  server.Reply(200, R"({"data":{"search":[{"title":"t"}]}})");
  SearchQuery q;
  ASSERT_FALSE(client.Query(Context::Background(), q));
  ASSERT_EQ(q.Hits.size(), 1U);
  EXPECT_EQ(only().body,
            R"({"query":"{search(q: \"\u003cb\u003e\u0026\\\"x\\\"\u003c/b\u003e\"){title}}"})"
            "\n");
}

TEST_F(ClientTest, MutateSendsTheMutationDocument) {
  const std::string answer = R"({"data":{"login":{"token":"t0k"}}})";
  server.Reply(200, answer, "application/json");
  LoginMutation m;
  // The password is given first, yet `$email` is declared and sent first, because the names are
  // sorted for mutations as they are for queries.
  const Error err = client.Mutate(Context::Background(), m,
                                  {{"password", String("p&w")}, {"email", String("a@b.test")}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(m.Login.Token.value, "t0k");
  const std::string body =
      R"({"query":"mutation($email:String!$password:String!){login(email: $email, password: $password){token}}",)"
      R"("variables":{"email":"a@b.test","password":"p\u0026w"}})"
      "\n";
  const RecordedRequest r = only();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(lines, allFive(body, answer));
}

TEST_F(ClientTest, MutateWithoutVariablesSendsTheBareMutation) {
  server.Reply(200, R"({"data":{"login":{"token":"t"}}})");
  LoginMutation m;
  ASSERT_FALSE(client.Mutate(Context::Background(), m));
  // The tag still mentions `$email` and `$password`, but declarations come only from the variables
  // passed, so there is no list after `mutation`. The client does not check one against the other.
  EXPECT_EQ(only().body, R"({"query":"mutation{login(email: $email, password: $password){token}}"})"
                         "\n");
}

TEST_F(ClientTest, TheHookInPlaceWhenAnExchangeStartsGetsItsLines) {
  server.Reply(200, std::string(kAnswer));
  ViewerQuery q;
  ASSERT_FALSE(client.Query(Context::Background(), q));
  std::vector<std::string> later;
  // Replaces the hook between two exchanges. `lines` must stay at the first exchange's five and
  // `later` get the second's five, which shows that the hook is not fixed when the client is made.
  client.Log = [&](std::string_view line) { later.emplace_back(line); };
  ASSERT_FALSE(client.Query(Context::Background(), q));
  const std::string body = R"({"query":"{viewer{login,age,admin}}"})"
                           "\n";
  EXPECT_EQ(lines, allFive(body, kAnswer));
  EXPECT_EQ(later, allFive(body, kAnswer));
}

// A transport that sets a header on a copy of every request and sends it on.
class HeaderSetter : public ctxhttp::Transport {
 public:
  Result<ctxhttp::Response> RoundTrip(const ctxhttp::Request& request) override {
    // The request comes in as const, and the caller may use it again, so the header goes onto a
    // copy. `BareTransport` then does the actual sending.
    ctxhttp::Request copy = request;
    copy.header.Set("Authorization", "Bearer t0k");
    return ctxhttp::BareTransport()->RoundTrip(copy);
  }
};

TEST_F(ClientTest, SendsThroughTheHttpClientItWasGiven) {
  server.Reply(200, std::string(kAnswer));
  auto http = std::make_shared<const ctxhttp::HttpClient>(std::make_shared<HeaderSetter>());
  Client authorised = NewClient(server.Url("/graphql"), http);
  ViewerQuery q;
  const Error err = authorised.Query(Context::Background(), q);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(q.V.Login.value, "ann");
  const RecordedRequest r = only();
  EXPECT_EQ(r.Header("Authorization"), "Bearer t0k");
  // The header set by the transport joins the client's own headers and does not replace them.
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

// --- failures before anything is sent ---

TEST_F(ClientTest, ABodyThatCannotBeEncodedIsNeitherLoggedNorSent) {
  ViewerQuery q;
  // A variable that encodes well stands beside the one that cannot. Names are sorted, so `a` comes
  // before `o`, and the failure must still leave nothing in the log: a request is logged only once
  // its whole body exists.
  const Error err = client.Query(Context::Background(), q, {{"a", String("x")}, {"o", Opaque{}}});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.message().empty());
  EXPECT_EQ(err.kind(), ErrorKind::RequestEncoding);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(server.requests().empty());
  // Stronger than no request: the client must not even have opened a connection.
  EXPECT_EQ(server.connections(), 0U);
}

// A variable given the empty TypedValue has no type to declare (the document would read
// `$s:`): every way of sending fails before anything is logged or sent.
TEST_F(ClientTest, AVariableWithoutATypeIsNeitherLoggedNorSent) {
  const Context ctx = Context::Background();
  const Variables vars{{"a", String("x")}, {"s", TypedValue{}}};
  // Turns itself on a thread of its own, so the `driver` row can block on a future without anyone
  // running a loop. It is declared before the table because the rows refer to it.
  ctxhttp::Driver driver;
  struct Case {
    const char* name;
    // Hides how each way of sending reports its error, so that one loop can check them all against
    // the same kind and text.
    std::function<Error(const Client&)> send;
  };
  const Case kCases[] = {
      {"query",
       [&](const Client& c) {
         ViewerQuery q;
         return c.Query(ctx, q, vars);
       }},
      {"mutation",
       [&](const Client& c) {
         LoginMutation m;
         return c.Mutate(ctx, m, vars);
       }},
      {"batch",
       [&](const Client& c) {
         ViewerQuery q;
         std::vector<Operation> ops{Operation::Query(ctx, q, vars)};
         // Reports through the `error` of each operation, which is why the row reads it from there
         // afterwards.
         RunAll(c, ops);
         return ops[0].error;
       }},
      {"driver",
       [&](const Client& c) {
         ViewerQuery q;
         return Async(c, driver).Query(ctx, q, vars, useFuture).get();
       }},
  };
  for (const bool withLinks : {false, true}) {
    // Works on a copy, so the links set below do not stay on the fixture's client for the next
    // pass.
    Client c = client;
    // With a retry link in the chain the error must come out unchanged, neither repeated nor
    // wrapped.
    if (withLinks) c.Links = {NewRetry()};
    for (const Case& k : kCases) {
      const Error err = k.send(c);
      EXPECT_EQ(err.kind(), ErrorKind::RequestEncoding) << k.name << ", links " << withLinks;
      EXPECT_EQ(err.message(), R"(variable "s" is an empty TypedValue, which has no GraphQL type)")
          << k.name << ", links " << withLinks;
    }
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(server.requests().empty());
}

// A named operation writes its name into the document and beside it in the body; a name
// given per call wins over the one its record declares; batch members are named alike.
struct NamedViewerQuery {
  // The name used when a call gives none. In the test below the same record is sent as `Me` by
  // default and as `Them` when the call says so.
  static constexpr std::string_view graphqlOperationName = "Me";
  Viewer V;
  NIMBREL_RECORD(NamedViewerQuery, NIMBREL_FIELD(V, "viewer"))
};

TEST_F(ClientTest, NamedOperationsSendTheirName) {
  server.Reply(200, std::string(kAnswer));
  const Context ctx = Context::Background();
  NamedViewerQuery named;
  ViewerQuery q;
  ASSERT_FALSE(client.Query(ctx, named));
  ASSERT_FALSE(client.Query(ctx, named, {{"a", Int(1)}}, "Them"));
  // The method called decides the keyword, not the record: a record used for queries elsewhere is
  // sent here as `mutation Change{...}`.
  ASSERT_FALSE(client.Mutate(ctx, q, {}, "Change"));
  // Both operations write into records that live in this test, so `q` and `named` must outlast
  // `RunAll`. The first takes its name from the call, the second from its record.
  std::vector<Operation> ops{Operation::Query(ctx, q, {}, "One"), Operation::Query(ctx, named)};
  RunAll(client, ops);
  ASSERT_FALSE(ops[0].error);
  ASSERT_FALSE(ops[1].error);
  // In the body `operationName` stands between `query` and `variables`, and in the document the
  // name comes before the variable list, as in `query Them($a:Int!)`.
  const char* bodies[] = {
      R"({"query":"query Me{viewer{login,age,admin}}","operationName":"Me"})",
      (R"({"query":"query Them($a:Int!){viewer{login,age,admin}}","operationName":"Them",)"
       R"("variables":{"a":1}})"),
      R"({"query":"mutation Change{viewer{login,age,admin}}","operationName":"Change"})",
      R"({"query":"query One{viewer{login,age,admin}}","operationName":"One"})",
      R"({"query":"query Me{viewer{login,age,admin}}","operationName":"Me"})",
  };
  std::vector<std::string> want;
  for (const char* b : bodies) want.push_back(std::string(b) + "\n");
  std::vector<std::string> got;
  for (const RecordedRequest& r : server.requests()) got.push_back(r.body);
  // The batch's two requests may arrive in either order.
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
}

TEST_F(ClientTest, AnIntegerOutsideIntsRangeIsNeitherLoggedNorSent) {
  ViewerQuery q;
  // 2147483648, one more than the largest 32-bit value. The C++ type does not decide: `7L` is also
  // a long and goes out as an Int in RequestBodiesByteForByte, so the check has to look at the
  // value.
  const Error err = client.Query(Context::Background(), q, {{"first", 1L << 31}});
  EXPECT_EQ(err.kind(), ErrorKind::RequestEncoding);
  EXPECT_EQ(err.message(),
            "cannot send 2147483648 as a GraphQL Int: it is outside the 32-bit range");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientTest, AnAddressThatDoesNotParseLogsTheRequestAndSendsNothing) {
  const std::string body = R"({"query":"{viewer{login,age,admin}}"})"
                           "\n";
  // An unclosed bracket, a text without a scheme, and a space in the path. The last one names the
  // running server's own port, so the count of connections at the end shows that the client gave
  // up before connecting.
  for (const std::string& url : {std::string("http://[::1"), std::string("::not a url"),
                                 "http://127.0.0.1:" + std::to_string(server.port()) + "/gr aph"}) {
    Client bad = NewClient(url);
    keepLines(bad);
    lines.clear();
    ViewerQuery q;
    const Error err = bad.Query(Context::Background(), q);
    ASSERT_TRUE(err) << url;
    EXPECT_FALSE(err.message().empty()) << url;
    EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << url;
    // The body does not depend on the address, so it is encoded and logged before the address is
    // looked at. Changing that order would empty the log here.
    EXPECT_EQ(lines, firstTwo(body)) << url;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0U);
}

TEST_F(ClientTest, SendingFailsWithTheHttpError) {
  std::string url;
  {
    // Exists only to obtain a port that was in use a moment ago. Leaving the block closes the
    // listener, so the address is well formed but nobody answers there.
    RawLoopbackServer gone("");
    url = gone.Url("/graphql");
  }  // the port is closed now: the connection is refused
  Client refused = NewClient(url);
  keepLines(refused);
  ViewerQuery q;
  // A mark that neither the server's answer nor a new record contains. If it is still there
  // afterwards, the failed exchange did not touch the caller's record.
  q.V.Login = "before";
  const Error err = refused.Query(Context::Background(), q);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.message().empty());
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  // For a transport failure the code is libcurl's result code. For a refused status, in the tests
  // below, it is the HTTP status, so a caller must look at the kind before reading the code.
  EXPECT_EQ(err.code(), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(q.V.Login.value, "before");
  EXPECT_EQ(lines, firstTwo(R"({"query":"{viewer{login,age,admin}}"})"
                            "\n"));
}

// --- the status ---

TEST_F(ClientTest, AnyStatusButTwoHundredFailsWithItsStatusText) {
  struct Case {
    int status;
    std::string_view error;
  };
  // 201 and 204 are in the table because success in HTTP terms is not enough: only 200 leads to
  // the body being decoded.
  const Case kCases[] = {
      {201, "unexpected status: 201 Created"},
      {204, "unexpected status: 204 No Content"},
      {400, "unexpected status: 400 Bad Request"},
      {404, "unexpected status: 404 Not Found"},
      {500, "unexpected status: 500 Internal Server Error"},
      {503, "unexpected status: 503 Service Unavailable"},
  };
  const std::string body = R"({"query":"{viewer{login,age,admin}}"})"
                           "\n";
  for (const Case& c : kCases) {
    // A body that would decode: it must not be read. A 204 carries none, or the bytes
    // would be taken for the start of the next response on the same connection.
    server.Reply(c.status, c.status == 204 ? "" : std::string(kAnswer), "application/json");
    lines.clear();
    ViewerQuery q;
    q.V.Login = "before";
    const Error err = client.Query(Context::Background(), q);
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.kind(), ErrorKind::HttpStatus) << c.status;
    EXPECT_EQ(err.code(), c.status);
    EXPECT_EQ(q.V.Login.value, "before") << c.status;
    EXPECT_EQ(lines, firstTwo(body)) << c.status;
  }
}

// A refused exchange's error carries the response, its body cut to kKeptBodyBytes, in both
// shapes. The service's client reads nothing of the body (no list, no data, no log lines);
// the standard one reads a GraphQL response and logs it, and any other body fails nothing.
TEST_F(ClientTest, ARefusedExchangeCarriesItsResponse) {
  const std::string graphqlBody =
      R"({"errors":[{"message":"slow down"}],"data":{"viewer":{"login":"partial"}}})";
  // 1000 bytes over the limit, so the copy kept in the error must be shorter than what the server
  // sent.
  const std::string longBody(kKeptBodyBytes + 1000, 'x');
  struct Case {
    const char* name;
    ErrorShape shape;
    std::string body;
    // Also decides the expected error text: when set, it follows the status after a colon.
    const char* firstError;  // nullptr: no list
    const char* login;       // the record after the exchange
  };
  const Case kCases[] = {
      {"service, GraphQL body", ErrorShape::Service, graphqlBody, nullptr, "before"},
      {"standard, GraphQL body", ErrorShape::Standard, graphqlBody, "slow down", "partial"},
      {"standard, long text body", ErrorShape::Standard, longBody, nullptr, "before"},
      {"standard, empty body", ErrorShape::Standard, "", nullptr, "before"},
  };
  for (const Case& c : kCases) {
    // Set anew in each pass, because the handler refers to that pass's row for its body.
    server.SetHandler([&](const RecordedRequest&, nimbrel::testing::ServerResponse& res) {
      res.status = 503;
      res.set_header("Retry-After", "7");
      res.set_content(c.body, "application/json");
    });
    Client refusing = NewClient(server.Url("/graphql"), nullptr, c.shape);
    keepLines(refusing);
    lines.clear();
    ViewerQuery q;
    q.V.Login = "before";
    const Error err = refusing.Query(Context::Background(), q);
    EXPECT_EQ(err.message(), std::string("unexpected status: 503 Service Unavailable") +
                                 (c.firstError != nullptr ? std::string(": ") + c.firstError : ""))
        << c.name;
    EXPECT_EQ(err.kind(), ErrorKind::HttpStatus) << c.name;
    EXPECT_EQ(err.code(), 503) << c.name;
    // In the standard shape data that comes with a refusal is still decoded, so the record can
    // change although the call fails. In the service's shape it keeps its old value.
    EXPECT_EQ(q.V.Login.value, c.login) << c.name;

    const ctxhttp::Response* resp = ResponseOf(err);
    ASSERT_NE(resp, nullptr) << c.name;
    EXPECT_EQ(resp->statusCode, 503) << c.name;
    EXPECT_EQ(resp->status, "503 Service Unavailable") << c.name;
    ASSERT_NE(resp->header.Get("Retry-After"), nullptr) << c.name;
    EXPECT_EQ(*resp->header.Get("Retry-After"), "7") << c.name;
    // A body under the limit is kept whole, while the long one loses its last 1000 bytes.
    EXPECT_EQ(resp->body, c.body.substr(0, kKeptBodyBytes)) << c.name;

    const errors* list = ErrorListOf(err);
    if (c.firstError == nullptr) {
      EXPECT_EQ(list, nullptr) << c.name;
    } else {
      ASSERT_NE(list, nullptr) << c.name;
      ASSERT_EQ(list->size(), 1U) << c.name;
      EXPECT_EQ(list->front().Message.Message, c.firstError) << c.name;
    }

    const std::string request = R"({"query":"{viewer{login,age,admin}}"})"
                                "\n";
    // The log is not cut: in the standard shape the hook gets all kKeptBodyBytes + 1000 bytes of
    // the long body. An empty or undecodable body is logged as well, since reading it fails
    // nothing here.
    EXPECT_EQ(lines, c.shape == ErrorShape::Service ? firstTwo(request) : allFive(request, c.body))
        << c.name;
  }
}

// A refusal's text goes on with the server's first message as any outside text is shown:
// on one line, cut to kShownBytes; the list keeps every message whole.
TEST_F(ClientTest, ARefusalsTextEndsWithTheServersFirstMessage) {
  const std::string longMessage(2000, 'm');
  struct Case {
    const char* name;
    std::string errors;  // the answer's "errors" member
    std::string text;    // of the error
  };
  const Case kCases[] = {
      {"first of two", R"([{"message":"first"},{"message":"second"}])",
       "unexpected status: 400 Bad Request: first"},
      {"controls shown", R"([{"message":"line\none\u001b[31m\u202e"}])",
       R"(unexpected status: 400 Bad Request: line\none\x1b[31m\u202e)"},
      {"long", R"([{"message":")" + longMessage + R"("}])",
       "unexpected status: 400 Bad Request: " + std::string(512, 'm') + "... (2000 bytes)"},
      {"empty message", R"([{"message":""}])", "unexpected status: 400 Bad Request"},
      {"no message", R"([{"path":["viewer"]}])", "unexpected status: 400 Bad Request"},
      {"empty list", "[]", "unexpected status: 400 Bad Request"},
  };
  const Client standard = NewClient(server.Url("/graphql"), nullptr, ErrorShape::Standard);
  for (const Case& c : kCases) {
    server.Reply(400, R"({"errors":)" + c.errors + "}", "application/json");
    ViewerQuery q;
    const Error err = standard.Query(Context::Background(), q);
    EXPECT_EQ(err.message(), c.text) << c.name;
    EXPECT_EQ(err.kind(), ErrorKind::HttpStatus) << c.name;
    if (std::string_view(c.name) == "long") {
      ASSERT_NE(ErrorListOf(err), nullptr);
      // The cut applies to the text for display only. Code that needs the full message takes it
      // from the list.
      EXPECT_EQ(ErrorListOf(err)->front().Message.Message, longMessage);
    }
  }
}

// Errors of other kinds carry no response.
TEST_F(ClientTest, OnlyAStatusErrorCarriesAResponse) {
  // Status 200 with an error list: the failure comes from the GraphQL layer, so there is a list to
  // read but no refused response.
  server.Reply(200, R"({"data":null,"errors":[{"message":{"code":1,"message":"bad"}}]})");
  ViewerQuery q;
  const Error err = client.Query(Context::Background(), q);
  EXPECT_EQ(err.kind(), ErrorKind::GraphQL);
  EXPECT_EQ(ResponseOf(err), nullptr);
  EXPECT_NE(ErrorListOf(err), nullptr);
}

// The standard shape asks for the standard media type, which tells such a server to
// answer a refused document with 4xx; the service's client sends the transport's own
// Accept, as it always has.
TEST_F(ClientTest, TheStandardShapeAsksForTheStandardMediaType) {
  server.Reply(200, std::string(kAnswer));
  ViewerQuery q;
  ASSERT_FALSE(client.Query(Context::Background(), q));
  ASSERT_FALSE(NewClient(server.Url("/graphql"), nullptr, ErrorShape::Standard)
                   .Query(Context::Background(), q));
  // Sent as a batch to check that this path sets the header too, not only a direct query.
  std::vector<Operation> ops{Operation::Query(Context::Background(), q)};
  RunAll(NewClient(server.Url("/graphql"), nullptr, ErrorShape::Standard), ops);
  ASSERT_FALSE(ops[0].error) << ops[0].error.message();
  const std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 3U);
  // What libcurl sends when no Accept header is set. The three exchanges run one after the other,
  // so the index tells which client sent which request.
  EXPECT_EQ(got[0].Header("Accept"), "*/*");
  EXPECT_EQ(got[1].Header("Accept"), "application/graphql-response+json, application/json;q=0.9");
  EXPECT_EQ(got[2].Header("Accept"), "application/graphql-response+json, application/json;q=0.9");
}

// The status text is the code and the reason phrase as the server sent it; only the code
// decides.
TEST_F(ClientTest, TheStatusCodeAloneDecides) {
  const std::string json = R"({"data":{"viewer":{"login":"raw"}}})";
  // Writes the response by hand because the test needs status lines with made-up reason phrases.
  // The length is computed from the JSON, so the body is complete and only the status line can
  // make a difference.
  const auto reply = [&](std::string_view statusLine) {
    return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\nConnection: close\r\n\r\n" + json;
  };
  {
    RawLoopbackServer odd(reply("HTTP/1.1 299 Fine By Me"));
    Client c = NewClient(odd.Url("/graphql"));
    ViewerQuery q;
    const Error err = c.Query(Context::Background(), q);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "unexpected status: 299 Fine By Me");
    EXPECT_EQ(err.code(), 299);
    // The body holds `raw` and would decode well, so an empty login proves it was not read.
    EXPECT_EQ(q.V.Login.value, "");
  }
  {
    RawLoopbackServer fine(reply("HTTP/1.1 200 Fine"));
    Client c = NewClient(fine.Url("/graphql"));
    ViewerQuery q;
    const Error err = c.Query(Context::Background(), q);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(q.V.Login.value, "raw");
  }
}

// --- the response body ---

// What a row expects of the record once the exchange returns.
enum class Record { Unchanged, Filled, LoginOnly };

struct BodyCase {
  const char* name;
  std::string body;
  // The error text; "=envelope" for the envelope reader's own error on this body,
  // "=decoder" for the response decoder's on the body's data member.
  std::string error;
  Record record;
  // Rows that expect success leave this out, so the default has to be the kind of an error that is
  // not set.
  ErrorKind kind = ErrorKind::Ok;
};

constexpr ErrorKind kDecoding = ErrorKind::ResponseDecoding;
constexpr ErrorKind kList = ErrorKind::GraphQL;

// The envelope reader's error on `body`, which the exchange must pass up unchanged.
std::string envelopeError(std::string_view body) {
  // Asks the library for the text instead of repeating it, so a reworded message in the envelope
  // reader does not break the table. Each row still pins which step must fail.
  response r;
  return decodeResponse(body, r).message();
}

std::string decoderError(std::string_view body) {
  response r;
  // Marks a row whose envelope is already broken: no client error starts with these words, so a
  // row wrongly given `=decoder` fails its comparison.
  if (Error err = decodeResponse(body, r)) return "envelope failed: " + err.message();
  ViewerQuery scratch;
  // Decodes the raw data member into a record of its own, as the second step after the envelope,
  // and leaves the caller's record out of it.
  return jsonutil::UnmarshalGraphQL(r.Data, ref(scratch)).message();
}

TEST_F(ClientTest, EveryWayTheResponseBodyCanEnd) {
  // These two are bare members without the outer braces, so that the rows can put them together in
  // either order.
  const std::string bad = R"("errors":[{"message":{"code":1,"message":"bad"}}])";
  const std::string data = R"("data":{"viewer":{"login":"ann","age":41,"admin":true}})";
  // The rows settle which failure wins. A broken envelope beats a decoder error, and the login
  // decoded earlier must not remain. A missing `data` member beats the error list, but
  // `"data":null` does not. With two data members the last one counts, even if the first would
  // have failed. The code 9223372036854775808 is one more than a signed 64-bit integer can hold.
  const BodyCase kCases[] = {
      {"empty body", "", std::string(kUnexpectedEnd), Record::Unchanged, kDecoding},
      {"not JSON", "<html>gateway</html>", "=envelope", Record::Unchanged, kDecoding},
      {"not an object", R"([{"data":{}}])", "=envelope", Record::Unchanged, kDecoding},
      {"cut off", R"({"data":{"viewer":{"login":"ann"}})", "=envelope", Record::Unchanged,
       kDecoding},
      {"null", "null", std::string(kUnexpectedEnd), Record::Unchanged, kDecoding},
      {"no data member", R"({"extensions":{"x":1}})", std::string(kUnexpectedEnd),
       Record::Unchanged, kDecoding},
      {"decoder fails part-way", R"({"data":{"viewer":{"login":"ann","age":"old"}}})", "=decoder",
       Record::LoginOnly, kDecoding},
      {"key no field answers", R"({"data":{"nobody":1}})", "=decoder", Record::Unchanged,
       kDecoding},
      {"decoder fails, then the envelope",
       R"({"data":{"viewer":{"login":"ann","age":"old"}},"errors":[{"message":"bad"}]})",
       "=envelope", Record::Unchanged, kDecoding},
      {"the last of two data members",
       R"({"data":{"viewer":{"login":"zed","age":41}},"data":{"viewer":{"login":"ann"}}})", "",
       Record::LoginOnly},
      {"a failing data member, then the one that stands",
       R"({"data":{"viewer":{"login":"zed","age":"old"}},"data":{"viewer":{"login":"ann"}}})", "",
       Record::LoginOnly},
      {"data and errors", "{" + data + "," + bad + "}", "bad", Record::Filled, kList},
      {"errors before data", "{" + bad + "," + data + "}", "bad", Record::Filled, kList},
      {"null data and errors", R"({"data":null,)" + bad + "}", "bad", Record::Unchanged, kList},
      {"errors without data", "{" + bad + "}", std::string(kUnexpectedEnd), Record::Unchanged,
       kDecoding},
      {"message is plain text", "{" + data + R"(,"errors":[{"message":"bad"}]})", "=envelope",
       Record::Unchanged, kDecoding},
      {"empty error list", "{" + data + R"(,"errors":[]})", "", Record::Filled},
      {"null error list", "{" + data + R"(,"errors":null})", "", Record::Filled},
      {"first entry decides",
       "{" + data +
           R"(,"errors":[{"message":{"code":7,"message":"first"},"path":["viewer"]},)"
           R"({"message":{"code":8,"message":"second"}}]})",
       "first", Record::Filled, kList},
      {"text after the value", "{" + data + "} and then {\"errors\":", "", Record::Filled},
      {"letter case of members",
       R"({"DATA":{"viewer":{"login":"ann","age":41,"admin":true}},)"
       R"("Errors":[{"MESSAGE":{"Code":1,"Message":"bad"},"Locations":[{"LINE":1,"column":2}]}]})",
       "bad", Record::Filled, kList},
      {"other members skipped",
       R"({"extensions":{"cost":[1,{"a":null}]},"trace":"{",)" + data + R"(,"ok":true,"n":1.5})",
       "", Record::Filled},
      {"code with a fraction", "{" + data + R"(,"errors":[{"message":{"code":1.5}}]})", "=envelope",
       Record::Unchanged, kDecoding},
      {"code with an exponent", "{" + data + R"(,"errors":[{"message":{"code":1e2}}]})",
       "=envelope", Record::Unchanged, kDecoding},
      {"code beyond 64 bits",
       "{" + data + R"(,"errors":[{"message":{"code":9223372036854775808}}]})", "=envelope",
       Record::Unchanged, kDecoding},
      {"code as text", "{" + data + R"(,"errors":[{"message":{"code":"1"}}]})", "=envelope",
       Record::Unchanged, kDecoding},
  };
  const std::string request = R"({"query":"{viewer{login,age,admin}}"})"
                              "\n";
  // A new record is read in one pass with the envelope, one that holds an earlier answer
  // the long way: each ends the same.
  for (const bool earlier : {true, false}) {
    for (const BodyCase& c : kCases) {
      SCOPED_TRACE(earlier ? "into an earlier answer" : "into a new record");
      server.Reply(200, c.body, "application/json");
      lines.clear();
      ViewerQuery q;
      if (earlier) {
        q.V.Login = "before";
        // Neither 0 nor the 41 of the answers, so the checks can tell a kept age from a reset one
        // and from a decoded one.
        q.V.Age = 1;
      }
      // Kept as the reference for the checks below, since what unchanged means differs between the
      // two passes.
      const ViewerQuery start = q;
      const Error err = client.Query(Context::Background(), q);
      std::string want = c.error;
      if (want == "=envelope") want = envelopeError(c.body);
      if (want == "=decoder") want = decoderError(c.body);
      if (want.empty()) {
        EXPECT_FALSE(err) << c.name << ": " << err.message();
      } else {
        EXPECT_TRUE(err) << c.name;
        // Guards the table itself: if a marker produced no text, the body would not fail where the
        // row claims, and comparing two empty texts would prove nothing.
        EXPECT_FALSE(want.empty()) << c.name;
        EXPECT_EQ(err.message(), want) << c.name;
      }
      EXPECT_EQ(err.kind(), c.kind) << c.name << ": " << ErrorKindName(err.kind());
      switch (c.record) {
        case Record::Unchanged:
          EXPECT_EQ(q.V.Login.value, start.V.Login.value) << c.name;
          EXPECT_EQ(q.V.Age.value, start.V.Age.value) << c.name;
          // Both passes start with false, so this can be checked without the saved record.
          EXPECT_FALSE(q.V.Admin.value) << c.name;
          break;
        case Record::Filled:
          EXPECT_EQ(q.V.Login.value, "ann") << c.name;
          EXPECT_EQ(q.V.Age.value, 41) << c.name;
          EXPECT_TRUE(q.V.Admin.value) << c.name;
          break;
        case Record::LoginOnly:
          EXPECT_EQ(q.V.Login.value, "ann") << c.name;
          // Covers two situations: the age failed to decode, or it was 41 in a data member that a
          // later one replaced. In both the starting value must stand.
          EXPECT_EQ(q.V.Age.value, start.V.Age.value) << c.name;
          break;
      }
      // The response is logged whether or not it decodes, so a body that fails can still be found
      // in the log.
      EXPECT_EQ(lines, allFive(request, c.body)) << c.name;
    }
  }
  // Two passes with one request per row: no failure may cause a second send.
  EXPECT_EQ(server.requests().size(), 2 * std::size(kCases));
}

// A result handed over as a value, not through `ref`, leaves the decoder nowhere to write.
TEST_F(ClientTest, AResultThatIsNoReferenceIsTheCallersMistake) {
  server.Reply(200, std::string(kAnswer));
  // One value holds a record but not a reference to it, the other holds nothing at all. Both must
  // come back as an error instead of a lost result.
  for (const TypedValue& result : {TypedValue(ViewerQuery{}), TypedValue()}) {
    const Error err = client.Query(Context::Background(), result);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << err.message();
    // Only the start is compared, because the rest of the text differs between the two values.
    EXPECT_THAT(err.message(), ::testing::StartsWith("cannot decode into non-pointer "));
  }
}

// --- the whole error list ---

TEST_F(ClientTest, TheWholeErrorListComesWithTheError) {
  // Three entries: a full one, one with a negative code and a path, and one with only a location.
  // The error's text comes from the first, and the last must stay in the list with an empty
  // message.
  server.Reply(200, R"({"data":null,"errors":[)"
                    R"({"message":{"code":2004,"message":"user not found"},)"
                    R"("locations":[{"line":1,"column":3},{"line":2,"column":17}]},)"
                    R"({"message":{"code":-1,"message":"second"},"path":["ignored"]},)"
                    R"({"locations":[{"line":9,"column":1}]}]})");
  ViewerQuery q;
  const Error err = client.Query(Context::Background(), q);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "user not found");
  EXPECT_EQ(err.kind(), ErrorKind::GraphQL);
  const errors* list = ErrorListOf(err);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3U);
  EXPECT_EQ((*list)[0].Message.Code, 2004);
  EXPECT_EQ((*list)[0].Message.Message, "user not found");
  ASSERT_EQ((*list)[0].Locations.size(), 2U);
  EXPECT_EQ((*list)[0].Locations[1].Line, 2);
  EXPECT_EQ((*list)[0].Locations[1].Column, 17);
  EXPECT_EQ((*list)[1].Message.Code, -1);
  EXPECT_EQ((*list)[1].Message.Message, "second");
  EXPECT_TRUE((*list)[1].Path.empty()) << "the service's shape skips the path";
  EXPECT_EQ((*list)[2].Message.Message, "");
  ASSERT_EQ((*list)[2].Locations.size(), 1U);
  EXPECT_EQ((*list)[2].Locations[0].Line, 9);

  // A copy shares the list; errors of other kinds carry none.
  const Error copy = err;  // NOLINT(performance-unnecessary-copy-initialization)
  // Compares addresses, not contents: copying an error must not copy its list, so both give the
  // same pointer.
  EXPECT_EQ(ErrorListOf(copy), list);
  EXPECT_EQ(ErrorListOf(Error("plain")), nullptr);
  EXPECT_EQ(ErrorListOf(Error()), nullptr);
}

// --- the standard error shape ---

struct ShapeCase {
  const char* name;
  std::string body;
  std::string error;  // empty: success
  ErrorKind kind;
  std::vector<PathElement> path;  // of the first entry
  // The member's JSON exactly as sent. The first row has spaces after a colon and a comma that
  // must survive, and an explicit `null` is kept as the text `null`, while an absent member leaves
  // this empty.
  std::string extensions;         // of the first entry
};

TEST(StandardErrorShape, ReadsMessageTextsPathsAndRawExtensions) {
  const std::string data = R"("data":{"viewer":{"login":"ann","age":41,"admin":true}})";
  // Unlike in the service's shape, errors without data give the list here, and the message is a
  // plain text, so an object in its place fails the decoding. An answer with neither data nor
  // errors still ends as unexpected end of input.
  const ShapeCase kCases[] = {
      {"message, path and extensions",
       "{" + data +
           R"(,"errors":[{"message":"not allowed","locations":[{"line":1,"column":2}],)"
           R"("path":["viewer",0,"login"],"extensions":{"code": "FORBIDDEN","n":[1, 2]}},)"
           R"({"message":"second"}]})",
       "not allowed",
       ErrorKind::GraphQL,
       {std::string("viewer"), std::int64_t{0}, std::string("login")},
       R"({"code": "FORBIDDEN","n":[1, 2]})"},
      {"errors without data",
       R"({"errors":[{"message":"Cannot query field \"x\" on type \"Query\"."}]})",
       R"(Cannot query field "x" on type "Query".)",
       ErrorKind::GraphQL,
       {},
       ""},
      {"null path and extensions",
       "{" + data + R"(,"errors":[{"message":"m","path":null,"extensions":null}]})",
       "m",
       ErrorKind::GraphQL,
       {},
       "null"},
      {"no errors", "{" + data + "}", "", ErrorKind::Ok, {}, ""},
      {"message is an object",
       "{" + data + R"(,"errors":[{"message":{"code":1,"message":"m"}}]})",
       "cannot decode JSON object into an error message text",
       ErrorKind::ResponseDecoding,
       {},
       ""},
      {"path holds an object",
       "{" + data + R"(,"errors":[{"message":"m","path":[{}]}]})",
       "cannot decode JSON object into an error path element",
       ErrorKind::ResponseDecoding,
       {},
       ""},
      {"path index with a fraction",
       "{" + data + R"(,"errors":[{"message":"m","path":[1.5]}]})",
       "cannot decode JSON number into an error path index",
       ErrorKind::ResponseDecoding,
       {},
       ""},
      {"no data and no errors",
       "{}",
       std::string(kUnexpectedEnd),
       ErrorKind::ResponseDecoding,
       {},
       ""},
  };
  LoopbackServer server;
  const Client client = NewClient(server.Url("/graphql"), nullptr, ErrorShape::Standard);
  for (const ShapeCase& c : kCases) {
    server.Reply(200, c.body, "application/json");
    ViewerQuery q;
    const Error err = client.Query(Context::Background(), q);
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(err.kind(), c.kind) << c.name << ": " << ErrorKindName(err.kind());
    // The other rows end without an error list, so there is no first entry to look at.
    if (c.kind != ErrorKind::GraphQL) continue;
    const errors* list = ErrorListOf(err);
    ASSERT_NE(list, nullptr) << c.name;
    // Messages in this shape carry no number, so the field keeps its zero.
    EXPECT_EQ(list->front().Message.Code, 0) << c.name;
    EXPECT_EQ(list->front().Path, c.path) << c.name;
    EXPECT_EQ(list->front().Extensions, c.extensions) << c.name;
  }
}

// The service's shape stays the default: a plain text message fails the envelope there,
// while a client told the standard shape reads the same answer.
TEST(StandardErrorShape, IsChosenNotTheDefault) {
  // One body for both clients: only the shape chosen at creation makes the difference between a
  // failed envelope and a readable list.
  const std::string body =
      R"({"data":{"viewer":{"login":"ann"}},"errors":[{"message":"bad","path":["viewer"]}]})";
  LoopbackServer server;
  server.Reply(200, body, "application/json");
  ViewerQuery q;
  const Error byDefault = NewClient(server.Url("/graphql")).Query(Context::Background(), q);
  EXPECT_EQ(byDefault.kind(), ErrorKind::ResponseDecoding);
  EXPECT_EQ(byDefault.message(),
            "cannot decode JSON string into the message of an error entry: the server's error "
            "list is in the standard shape, which a client made with ErrorShape::Standard reads");
  const Error standard = NewClient(server.Url("/graphql"), nullptr, ErrorShape::Standard)
                             .Query(Context::Background(), q);
  EXPECT_EQ(standard.kind(), ErrorKind::GraphQL);
  EXPECT_EQ(standard.message(), "bad");
  EXPECT_EQ(q.V.Login.value, "ann");
}

// A body cut off by the connection counts as the bytes that arrived.
TEST_F(ClientTest, APartialBodyIsDecodedAsFarAsItCame) {
  const std::string json = R"({"data":{"viewer":{"login":"part"}}})";
  // Promises 50 bytes more than it sends and then closes. The JSON itself is complete in what
  // arrives, so the exchange succeeds. If the cut fell inside the JSON, the decoder would be the
  // one to fail.
  RawLoopbackServer cut("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size() + 50) +
                        "\r\nConnection: close\r\n\r\n" + json);
  Client c = NewClient(cut.Url("/graphql"));
  keepLines(c);
  ViewerQuery q;
  const Error err = c.Query(Context::Background(), q);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(q.V.Login.value, "part");
  EXPECT_EQ(lines, allFive(R"({"query":"{viewer{login,age,admin}}"})"
                           "\n",
                           json));
}

TEST_F(ClientTest, ABodyThatDoesNotDecodeFailsWithWhy) {
  // Plain JSON said to be gzip: the decoding fails, not the JSON reader on what came of it.
  RawLoopbackServer lying(std::string("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n") +
                          "Content-Length: " + std::to_string(kAnswer.size()) +
                          "\r\nConnection: close\r\n\r\n" + std::string(kAnswer));
  Client c = NewClient(lying.Url("/graphql"));
  keepLines(c);
  ViewerQuery q;
  const Error err = c.Query(Context::Background(), q);
  // The error names the method and the quoted address before the cause. The last part, `incorrect
  // header check`, is zlib's own wording.
  EXPECT_EQ(err.message(), "Post \"" + lying.Url("/graphql") +
                               "\": response body is not valid gzip: incorrect header check");
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  // The answer had status 200, but a body that cannot be unpacked counts as none: the response
  // heading is missing from the log too.
  EXPECT_EQ(lines, firstTwo(R"({"query":"{viewer{login,age,admin}}"})"
                            "\n"));
}

// --- cancellation ---

TEST_F(ClientTest, ACancelledOrExpiredContextEndsAStalledExchange) {
  struct Case {
    const char* name;
    std::string_view error;
    ErrorKind kind;
    bool cancelWhileWaiting;  // otherwise a short deadline runs out
  };
  const Case kCases[] = {
      {"cancelled", "context canceled", ErrorKind::Canceled, true},
      {"deadline", "context deadline exceeded", ErrorKind::DeadlineExceeded, false},
  };
  const std::string body = R"({"query":"{viewer{login,age,admin}}"})"
                           "\n";
  server.Reply(200, std::string(kAnswer));
  server.Stall();
  // Grows over the rows for the same reason as the count of requests: the server does not forget
  // the first one.
  std::size_t arrived = 0;
  for (const Case& c : kCases) {
    lines.clear();
    auto [ctx, cancel] = c.cancelWhileWaiting ? WithCancel(Context::Background())
                                              : WithTimeout(Context::Background(), 300ms);
    ViewerQuery q;
    // Runs on a second thread because the call blocks while the server stalls. The thread gets its
    // own copy of the context and shares the client, the record and the log lines, which this
    // thread leaves alone until the exchange is over.
    auto exchange = std::async(std::launch::async, [&, ctx = ctx] { return client.Query(ctx, q); });
    // Cancelling before the request has arrived would test the other path, a context that ended
    // before anything was sent.
    ASSERT_TRUE(server.WaitForRequests(++arrived)) << c.name;
    if (c.cancelWhileWaiting) cancel();
    // Generous: only shows that the exchange does not hang on the stalled server.
    if (exchange.wait_for(20s) != std::future_status::ready) {
      server.Release();  // lets the exchange finish, so the test can end
      exchange.wait();
      FAIL() << c.name << ": the exchange ignored its context";
    }
    // Waits for the thread's result, which makes it valid to read `q` and `lines` below without a
    // lock.
    const Error err = exchange.get();
    cancel();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.kind(), c.kind) << c.name;
    EXPECT_EQ(q.V.Login.value, "") << c.name;
    EXPECT_EQ(lines, firstTwo(body)) << c.name;
  }
}

TEST_F(ClientTest, AContextCancelledBeforehandSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The request is still encoded and logged, since the context is looked at only afterwards: hence
  // two lines in the log but nothing at the server.
  cancel();
  ViewerQuery q;
  const Error err = client.Query(ctx, q);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_EQ(err.kind(), ErrorKind::Canceled);
  EXPECT_EQ(lines, firstTwo(R"({"query":"{viewer{login,age,admin}}"})"
                            "\n"));
  EXPECT_TRUE(server.requests().empty());
}

// --- connections and TLS ---

TEST_F(ClientTest, ClientsOverTheDefaultHttpClientShareOneConnection) {
  server.Reply(200, std::string(kAnswer));
  Client other = NewClient(server.Url("/graphql"));
  for (int i = 0; i < 6; ++i) {
    ViewerQuery q;
    // Alternates between the clients, so a connection kept per client would show up as two.
    const Error err = (i % 2 == 0 ? client : other).Query(Context::Background(), q);
    ASSERT_FALSE(err) << i << ": " << err.message();
    EXPECT_EQ(q.V.Login.value, "ann");
  }
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 6U);
  EXPECT_EQ(server.connections(), 1U);
  // Every request must come from the same client port, which confirms from the server's side that
  // one connection carried all six.
  for (const RecordedRequest& r : got) EXPECT_EQ(r.remotePort, got[0].remotePort);
}

TEST(ClientTls, AnExchangeOverHttpsWithATrustedCertificate) {
  LoopbackServer tls({.https = true});
  tls.Reply(200, std::string(kAnswer), "application/json");
  // The transport is told to trust the CA file of this very server, which is what lets the
  // handshake succeed.
  Client c = NewClient(tls.Url("/graphql"), std::make_shared<const ctxhttp::HttpClient>(
                                                ctxhttp::NewTransport({.caFile = tls.caFile()})));
  for (int i = 0; i < 2; ++i) {
    ViewerQuery q;
    const Error err = c.Query(Context::Background(), q, {{"login", String("ann")}});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(q.V.Login.value, "ann");
  }
  std::vector<RecordedRequest> got = tls.requests();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(
      got[0].body,
      R"({"query":"query($login:String!){viewer{login,age,admin}}","variables":{"login":"ann"}})"
      "\n");
  // The second exchange must reuse the first one's connection, and with it the TLS session.
  EXPECT_EQ(tls.connections(), 1U);
}

TEST(ClientTls, AnUntrustedCertificateFailsBeforeAnythingIsSent) {
  LoopbackServer tls({.https = true});
  tls.Reply(200, std::string(kAnswer), "application/json");
  // A second authority that did not sign the server's certificate. Giving its file to the client
  // makes verification fail although the file itself is valid.
  TestCa stranger("another test CA");
  Client c =
      NewClient(tls.Url("/graphql"), std::make_shared<const ctxhttp::HttpClient>(
                                         ctxhttp::NewTransport({.caFile = stranger.certFile()})));
  std::vector<std::string> lines;
  c.Log = [&](std::string_view line) { lines.emplace_back(line); };
  ViewerQuery q;
  const Error err = c.Query(Context::Background(), q);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.message().empty());
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  EXPECT_EQ(q.V.Login.value, "");
  // The request is logged before the handshake, so its two lines are there even though none of it
  // was sent.
  EXPECT_EQ(lines, firstTwo(R"({"query":"{viewer{login,age,admin}}"})"
                            "\n"));
  // Looks at requests and not at connections, because the client does have to connect to see the
  // certificate.
  EXPECT_TRUE(tls.requests().empty());
}

}  // namespace
}  // namespace nimbrel::graphql
