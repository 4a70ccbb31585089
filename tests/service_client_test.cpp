/*
 * Drives a client of a GraphQL identity service against stub servers in the same process, from the
 * transport that adds the bearer token up to login and login status. Creating a client runs the
 * token exchange at once, and the token it returns goes into the Authorization header of the
 * requests that follow. The shared fixture sets answers for the exchange and the status query; a
 * test changes an answer or stalls the server, calls the client and then checks the requests the
 * stub recorded. In a full list of a client's requests the exchange therefore comes first and
 * counts as one. Standard error and the service's public key belong to the whole process, so tests
 * that change them put them back.
 */
#include "nimbrel/nimbrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/bearer.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/stream.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/encode.h"
#include "nimbrel/password.h"
#include "tests/support/identity_stub.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::IdentityStub;
using testing::LoopbackServer;
using testing::Operation;
using testing::RecordedRequest;
using testing::ServerResponse;

// The test of the exchange's body spells out this id and the secret below as literals, so a change
// here has to be made there too.
constexpr const char* kClientID = "5c9a1f2e8b7d6c4a3e2f1a0b";
constexpr const char* kAppSecret = "0fabf4db4fc9e28984e52b5d08b5f9df";
constexpr const char* kAccessToken = "at-3b1f9c0e7d";
// Holds the same token as kAccessToken, which the tests compare with the Authorization header of
// later requests; the two must change together.
constexpr const char* kTokenAnswer = R"({"data":{"getAccessTokenByAppSecret":"at-3b1f9c0e7d"}})";
constexpr const char* kStatusAnswer =
    R"({"data":{"checkLoginStatus":{"message":"ok","code":200,"status":true}}})";

// Redirects standard error into a temporary file while alive.
class StderrCapture {
 public:
  // The duplicate keeps the original standard error open while descriptor 2 points at the
  // temporary file, so that Finish can put it back.
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    // Text still buffered from before belongs to the old destination; flushed after the switch, it
    // would end up in the capture.
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // Covers a test that leaves its scope early; after an explicit call to Finish this one changes
  // nothing.
  ~StderrCapture() { Finish(); }

  // Restores standard error and returns what was written to it.
  std::string Finish() {
    // saved_ also tells whether the capture is still running, so a second call skips the closed
    // file and returns the text kept from the first.
    if (saved_ >= 0) {
      // What the capture still has in the buffer must reach the file before descriptor 2 is
      // switched back.
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      // Descriptor 2 and file_ share one file offset, which the writes left at the end of the
      // text; without going back to the start the loop below would read nothing.
      std::rewind(file_);
      char buf[4096];
      // Appends by length, so text longer than the buffer and null bytes both survive; a read of
      // zero bytes ends the loop.
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text_.append(buf, n);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  std::FILE* file_;
  // -1 once standard error has been restored.
  int saved_;
  std::string text_;
};

// The message of one standard log line ("YYYY/MM/DD HH:MM:SS message\n"), or a marker.
std::string logMessage(const std::string& text) {
  // The whole text has to match and the message may hold no newline, so two lines, or one without
  // its ending, give the marker. For example "2027/01/02 03:04:05 denied\n" gives "denied".
  static const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([^\n]*)\n");
  std::smatch m;
  if (!std::regex_match(text, m, line)) return "<not one log line: " + text + ">";
  return m[1];
}

// Turns a record into compact JSON under its C++ member names, so that one string comparison
// covers all its fields. A failure to encode comes back in angle brackets, which can't equal the
// expected JSON and shows the reason in the test's output.
std::string encode(const auto& record) {
  std::string out;
  if (Error err =
          graphql::encodeValue(out, graphql::typeOf<std::decay_t<decltype(record)>>(), &record)) {
    return "<" + err.message() + ">";
  }
  return out;
}

// A count tells a field that is absent (0) from one that was sent twice (2).
std::size_t authorizationCount(const RecordedRequest& r) { return r.HeaderCount("Authorization"); }

// --- the bearer layer ----------------------------------------------------------------

TEST(SchemeWord, FollowsTheTokenType) {
  // The three known types are matched in any letter case and give one fixed spelling each. An
  // unknown type passes through unchanged, and so does " bearer", because blanks are not trimmed;
  // an empty type counts as bearer.
  const std::pair<const char*, const char*> table[] = {
      {"bearer", "Bearer"}, {"BEARER", "Bearer"},   {"BeArEr", "Bearer"},   {"mac", "MAC"},
      {"Mac", "MAC"},       {"basic", "Basic"},     {"Basic", "Basic"},     {"BASIC", "Basic"},
      {"Token", "Token"},   {"bearer2", "bearer2"}, {" bearer", " bearer"}, {"", "Bearer"},
  };
  for (const auto& [type, word] : table) EXPECT_EQ(schemeWord(type), word) << "type " << type;
}

// Keeps a copy of every request it is handed and answers 204.
class RecordingTransport final : public ctxhttp::Transport {
 public:
  // Owns copies of the text, so a test can look at a request after the call that passed it has
  // returned.
  struct Seen {
    std::string method, url, body;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  Result<ctxhttp::Response> RoundTrip(const ctxhttp::Request& request) override {
    Seen s{request.method, request.url, std::string(request.body), {}};
    for (const auto& field : request.header) s.fields.push_back(field);
    seen.push_back(std::move(s));
    // The error is left at its default, which the tests read as success.
    Result<ctxhttp::Response> result;
    result.value.statusCode = 204;
    result.value.status = "204 No Content";
    return result;
  }
  std::vector<Result<ctxhttp::Response>> RoundTripAll(
      std::span<const ctxhttp::Request> requests) override {
    // Notes the size first and then leaves the batch to the base class, which puts its members
    // through RoundTrip and so fills `seen` as well.
    batchSizes.push_back(requests.size());
    return Transport::RoundTripAll(requests);
  }
  // Opens no stream and calls nothing on the handler. It keeps what it was given, so a test can
  // check that the wrapping transport passed on the same handler and options.
  void Stream(ctxhttp::Driver& /*driver*/, ctxhttp::Request request, std::string body,
              std::shared_ptr<ctxhttp::StreamHandler> handler,
              ctxhttp::StreamOptions options) override {
    // A stream's body comes as an argument of its own, so it is taken from there and not from
    // request.body.
    Seen s{request.method, request.url, std::move(body), {}};
    for (const auto& field : request.header) s.fields.push_back(field);
    seen.push_back(std::move(s));
    streamHandler = std::move(handler);
    streamOptions = options;
  }
  std::vector<Seen> seen;
  std::vector<std::size_t> batchSizes;  // the size of each batch handed over whole
  std::shared_ptr<ctxhttp::StreamHandler> streamHandler;  // of the last stream
  ctxhttp::StreamOptions streamOptions;
};

// A plain vector of pairs lets ElementsAre check names, values and order together.
std::vector<std::pair<std::string, std::string>> fieldsOf(const ctxhttp::Header& header) {
  return {header.begin(), header.end()};
}

TEST(BearerTransport, SetsTheHeaderOnACopyAndPassesEverythingElseOn) {
  auto base = std::make_shared<RecordingTransport>();
  // The empty token type selects the word "Bearer", as in the table of SchemeWord.
  BearerTransport bearer("tok-1", "", base);
  ctxhttp::Request request;
  request.method = "POST";
  request.url = "https://api.example.test/graphql";
  request.header.Set("Content-Type", "application/json");
  request.header.Set("X-Trace", "7");
  request.body = "{\"query\":\"{a}\"}\n";

  auto [resp, err] = bearer.RoundTrip(request);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.statusCode, 204);
  ASSERT_EQ(base->seen.size(), 1u);
  // This reference holds only until the next request is recorded, since the vector may then move
  // its elements; the checks that use it come before the second RoundTrip.
  const auto& sent = base->seen[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://api.example.test/graphql");
  EXPECT_EQ(sent.body, "{\"query\":\"{a}\"}\n");
  // The new field comes after the caller's own, which is why other tests here find it with
  // fields.back().
  EXPECT_THAT(sent.fields,
              ElementsAre(std::pair<std::string, std::string>{"Content-Type", "application/json"},
                          std::pair<std::string, std::string>{"X-Trace", "7"},
                          std::pair<std::string, std::string>{"Authorization", "Bearer tok-1"}));
  // The caller's request is as it was.
  EXPECT_THAT(fieldsOf(request.header),
              ElementsAre(std::pair<std::string, std::string>{"Content-Type", "application/json"},
                          std::pair<std::string, std::string>{"X-Trace", "7"}));

  // Every request, not only the first.
  (void)bearer.RoundTrip(request);
  // A second call with the same request must again add the token, as nothing of the first call was
  // left in the request.
  ASSERT_EQ(base->seen.size(), 2u);
  EXPECT_EQ(base->seen[1].fields.back().second, "Bearer tok-1");
}

// A wrapper that sent the members through RoundTrip one by one would give the same results but
// leave batchSizes empty, and the requests would no longer run together.
TEST(BearerTransport, HandsABatchOnWholeWithEveryRequestAuthorised) {
  auto base = std::make_shared<RecordingTransport>();
  BearerTransport bearer("tok-3", "", base);
  std::vector<ctxhttp::Request> requests(3);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].url = "https://api.example.test/" + std::to_string(i);
  }

  const auto results = bearer.RoundTripAll(requests);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(base->batchSizes, ElementsAre(3u));  // one batch, not three single exchanges
  ASSERT_EQ(base->seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(base->seen[i].url, requests[i].url);
    EXPECT_EQ(base->seen[i].fields.back().second, "Bearer tok-3");
    // The header goes into copies for a batch too; the caller's requests stay without it.
    EXPECT_EQ(requests[i].header.Get("Authorization"), nullptr);
  }
}

// A subscription's stream carries the token as an exchange does, with all else passed on.
TEST(BearerTransport, AuthorisesAStreamedRequest) {
  // Only the handler's identity matters in this test: RecordingTransport never calls these
  // methods, so they do nothing.
  struct Ignore final : ctxhttp::StreamHandler {
    bool OnResponse(const ctxhttp::Response& /*head*/) override { return true; }
    bool OnData(std::string_view /*bytes*/) override { return true; }
    void OnEnd(const Error& /*err*/) override {}
  };
  auto base = std::make_shared<RecordingTransport>();
  BearerTransport bearer("tok-4", "", base);
  ctxhttp::Request request;
  request.method = "POST";
  request.url = "https://api.example.test/graphql";
  request.header.Set("Accept", "text/event-stream");
  auto handler = std::make_shared<Ignore>();
  ctxhttp::Driver driver;

  bearer.Stream(driver, request, "{\"query\":\"subscription{t}\"}", handler, {.idle = 50ms});
  ASSERT_EQ(base->seen.size(), 1u);
  EXPECT_EQ(base->seen[0].url, request.url);
  EXPECT_EQ(base->seen[0].body, "{\"query\":\"subscription{t}\"}");
  EXPECT_THAT(base->seen[0].fields,
              ElementsAre(std::pair<std::string, std::string>{"Accept", "text/event-stream"},
                          std::pair<std::string, std::string>{"Authorization", "Bearer tok-4"}));
  // Compares pointers: the handler is passed on itself, not wrapped in another one.
  EXPECT_EQ(base->streamHandler, handler);
  EXPECT_EQ(base->streamOptions.idle, 50ms);
  EXPECT_EQ(request.header.Get("Authorization"), nullptr);
}

TEST(BearerTransport, ReplacesAnEarlierAuthorizationWhateverItsSpelling) {
  auto base = std::make_shared<RecordingTransport>();
  BearerTransport bearer("tok-2", "mac", base);
  ctxhttp::Request request;
  // Spelled in lower case on purpose, since field names are equal whatever their case and a
  // replacement that compared exactly would miss it.
  request.header.Set("authorization", "Basic dXNlcjpwdw==");

  (void)bearer.RoundTrip(request);
  ASSERT_EQ(base->seen.size(), 1u);
  // Collects the field under any spelling, so an old value left beside the new one would show up
  // as a second element.
  std::vector<std::string> values;
  for (const auto& [name, value] : base->seen[0].fields) {
    if (strcasecmp(name.c_str(), "Authorization") == 0) values.push_back(value);
  }
  EXPECT_THAT(values, ElementsAre("MAC tok-2"));
  // The lookup also finds the lower-case name, and the assertion guards the dereference in the
  // next line. The caller's request keeps its old value, because only the copy was changed.
  ASSERT_NE(request.header.Get("Authorization"), nullptr);
  EXPECT_EQ(*request.header.Get("Authorization"), "Basic dXNlcjpwdw==");
}

// The blank after the scheme word stays even with nothing behind it;
// ANullTokenGivesAClientThatSendsTheSchemeWordAlone checks the same bytes on the wire.
TEST(BearerTransport, AnEmptyTokenStillGivesTheSchemeWordAndABlank) {
  auto base = std::make_shared<RecordingTransport>();
  BearerTransport bearer("", "", base);
  (void)bearer.RoundTrip(ctxhttp::Request{});
  ASSERT_EQ(base->seen.size(), 1u);
  EXPECT_EQ(base->seen[0].fields.back(),
            (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
}

// --- the token exchange and the kept client -----------------------------------------

// An HTTP client that trusts the CA in `caFile`. The process-wide default reads
// SSL_CERT_FILE once, so tests that share a process bring trust of their own.
std::shared_ptr<const ctxhttp::HttpClient> trusting(const std::string& caFile) {
  return std::make_shared<const ctxhttp::HttpClient>(ctxhttp::NewTransport({.caFile = caFile}));
}

// The service over HTTPS on the production endpoint, trusted through the client's options.
class ServiceClient : public ::testing::Test {
 protected:
  // Login gets no answer here. Tests that log in without setting one ignore the result and look
  // only at the request that was sent.
  ServiceClient() {
    service_.Set(Operation::TokenExchange, 200, kTokenAnswer);
    service_.Set(Operation::Status, 200, kStatusAnswer);
  }

  // The clients of this fixture are made for production. The development address is not the
  // stub's, so a client that picked the wrong endpoint would never reach it.
  ClientOptions options() const {
    return {.endpoints = {.production = service_.host(), .development = "0.0.0.0:1"},
            .httpClient = trusted_};
  }

  // Each call costs one token exchange, which tests have to include when they count requests. On
  // failure it records the error and returns whatever client came back, so callers assert that it
  // is not null before they use it.
  std::unique_ptr<Client> create() {
    auto [client, err] =
        NewClientOrError(Context::Background(), kClientID, kAppSecret, false, options());
    EXPECT_FALSE(err) << err.message();
    // A structured binding is not moved by a plain return, and a unique_ptr can't be copied, so
    // the move has to be written out.
    return std::move(client);
  }

  // Has to stay declared before trusted_, whose initialiser asks this stub for its CA file;
  // members are initialised in the order of declaration.
  IdentityStub service_{{.https = true}};
  std::shared_ptr<const ctxhttp::HttpClient> trusted_ = trusting(service_.server().caFile());
};

TEST_F(ServiceClient, TokenExchangeSendsTheDocumentWithoutAuthorization) {
  ASSERT_TRUE(create());
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/graphql");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(authorizationCount(r), 0u);
  // Compared byte for byte, so the order of the variables, the blanks inside the document and the
  // newline at the end all count.
  EXPECT_EQ(
      r.body,
      R"({"query":"query($id:String!$secret:String!){getAccessTokenByAppSecret(secret: $secret, clientId: $id)}","variables":{"id":"5c9a1f2e8b7d6c4a3e2f1a0b","secret":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}})"
      "\n");
}

TEST_F(ServiceClient, EveryLaterRequestCarriesTheAccessToken) {
  auto client = create();
  ASSERT_TRUE(client);
  UserLoginInput input;
  input.Password = "pw";
  (void)client->Login(input);
  CheckLoginStatusQueryParameter p;
  EXPECT_FALSE(client->CheckLoginStatus(p).error);
  EXPECT_FALSE(client->CheckLoginStatus(p).error);

  const auto requests = service_.requests();
  // The exchange, one login and two status queries, in the order they were sent.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(authorizationCount(requests[0]), 0u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("Authorization"), std::string("Bearer ") + kAccessToken)
        << "request " << i;
  }
}

TEST_F(ServiceClient, TheExchangeAndLaterRequestsShareOneConnection) {
  auto client = create();
  ASSERT_TRUE(client);
  UserLoginInput input;
  (void)client->Login(input);
  (void)client->CheckLoginStatus({});
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // One accepted connection is the direct proof; the equal client ports below show the same for
  // each request. A client that built a new transport after the exchange would fail both.
  EXPECT_EQ(service_.server().connections(), 1u);
  EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
  EXPECT_EQ(requests[2].remotePort, requests[0].remotePort);
}

TEST_F(ServiceClient, AHookOnTheKeptClientSeesLaterTrafficOnly) {
  auto client = create();
  ASSERT_TRUE(client);
  std::vector<std::string> lines;
  // Set only after create() has returned, so the exchange can't appear among the lines. The view
  // is copied into a string, since nothing promises that its bytes outlive the call.
  client->GraphQL.Log = [&](std::string_view line) { lines.emplace_back(line); };
  EXPECT_FALSE(client->CheckLoginStatus({}).error);
  EXPECT_THAT(lines, ElementsAre(R"({"debug>>>>": "request body"})", testing::statusBody(""),
                                 R"({"debug>>>>": "response body"})", kStatusAnswer,
                                 "----------------------\n"));
}

// A null token in an answer without errors counts as an empty token and not as a failure, so a
// client is still made. The raw server gives the same answer to the status query, whose result is
// ignored. Content-Length 43 is the size of the JSON after it, so the two must change together.
TEST_F(ServiceClient, ANullTokenGivesAClientThatSendsTheSchemeWordAlone) {
  // The raw server keeps the header bytes as sent, trailing blank included.
  testing::RawLoopbackServer raw(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 43\r\n"
      "Connection: close\r\n\r\n"
      R"({"data":{"getAccessTokenByAppSecret":null}})");
  // The raw server speaks plain HTTP, which is what the development endpoint uses, so no CA has to
  // be given here.
  auto [client, err] =
      NewClientOrError(Context::Background(), kClientID, kAppSecret, true,
                       {.endpoints = {.development = "127.0.0.1:" + std::to_string(raw.port())}});
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(client);
  (void)client->CheckLoginStatus({});
  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first letter is left out so that "Authorization" and "authorization" would both be caught.
  EXPECT_THAT(requests[0], ::testing::Not(HasSubstr("uthorization")));
  EXPECT_THAT(requests[1], HasSubstr("\r\nAuthorization: Bearer \r\n"));
}

struct ExchangeFailure {
  const char* name;
  int status;
  std::string body;
  std::string message;
  ErrorKind kind;

  // GoogleTest finds this function by argument-dependent lookup and prints the case's name instead
  // of its raw bytes.
  friend void PrintTo(const ExchangeFailure& c, std::ostream* os) { *os << c.name; }
};

// ServiceClient already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class TokenExchangeFailure : public ServiceClient,
                             public ::testing::WithParamInterface<ExchangeFailure> {};

// Runs each failing answer through both ways of making a client: NewClientOrError returns the
// error and writes nothing, while NewClient returns null and logs the same message.
TEST_P(TokenExchangeFailure, IsOneLogLineAndNoClient) {
  const ExchangeFailure& c = GetParam();
  service_.Set(Operation::TokenExchange, c.status, c.body);

  // Finished before the second capture starts, so each one holds the output of a single call.
  StderrCapture quiet;
  auto [created, err] =
      NewClientOrError(Context::Background(), kClientID, kAppSecret, false, options());
  EXPECT_EQ(quiet.Finish(), "") << "the error is returned, not written";
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(err.message(), c.message);
  EXPECT_EQ(err.kind(), c.kind);

  StderrCapture capture;
  const auto client = NewClient(kClientID, kAppSecret, false, options());
  const std::string written = capture.Finish();
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(logMessage(written), c.message);
  // One request comes from NewClientOrError and one from NewClient; a retry in either would push
  // the count above 2.
  EXPECT_EQ(service_.requests().size(), 2u) << "one exchange per call, nothing retried";
}

// With status 500 the message is made from the status, while an answer with status 200 gives the
// text inside its first error. DeniedWithData does carry a token, but an error beside it is enough
// to refuse the client. The names become parts of test names, so they may hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenExchangeFailure,
    ::testing::Values(
        ExchangeFailure{"ServerError", 500, "", "unexpected status: 500 Internal Server Error",
                        ErrorKind::HttpStatus},
        ExchangeFailure{
            "Denied", 200,
            R"({"errors":[{"message":{"code":2004,"message":"denied"},"locations":[{"line":1,"column":37}]}],"data":null})",
            "denied", ErrorKind::GraphQL},
        ExchangeFailure{
            "DeniedWithData", 200,
            R"({"data":{"getAccessTokenByAppSecret":"t"},"errors":[{"message":{"code":1,"message":"app disabled"}}]})",
            "app disabled", ErrorKind::GraphQL}),
    [](const auto& info) { return std::string(info.param.name); });

// --- endpoints -------------------------------------------------------------------------

class Endpoint : public ::testing::TestWithParam<bool> {};

TEST_P(Endpoint, TheExchangeAndLaterRequestsGoToTheChosenOne) {
  const bool isDev = GetParam();
  // Production is served over HTTPS and development over plain HTTP, so the flag has to select the
  // scheme as well as the host.
  IdentityStub production({.https = true});
  IdentityStub development;
  // Both stubs answer alike, so a client that went to the wrong one would still work; only the
  // recorded requests tell them apart.
  for (IdentityStub* s : {&production, &development}) {
    s->Set(Operation::TokenExchange, 200, kTokenAnswer);
    s->Set(Operation::Status, 200, kStatusAnswer);
  }
  auto [client, err] = NewClientOrError(
      Context::Background(), kClientID, kAppSecret, isDev,
      {.endpoints = {.production = production.host("localhost"), .development = development.host()},
       .httpClient = trusting(production.server().caFile())});
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->CheckLoginStatus({}).error);

  const IdentityStub& chosen = isDev ? development : production;
  const IdentityStub& other = isDev ? production : development;
  const auto requests = chosen.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(testing::operationOf(requests[0].body), Operation::TokenExchange);
  EXPECT_EQ(testing::operationOf(requests[1].body), Operation::Status);
  EXPECT_EQ(requests[1].Header("Authorization"), std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(requests[1].target, "/graphql");
  // Not even the exchange may go to the other endpoint.
  EXPECT_TRUE(other.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Flag, Endpoint, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Development" : "Production");
});

// --- login and login status ---------------------------------------------------------

TEST_F(ServiceClient, LoginSendsAllSevenVariablesWithTheEncryptedPassword) {
  auto client = create();
  ASSERT_TRUE(client);
  UserLoginInput input;
  input.Email = "ann@example.test";
  input.Password = "correct horse";
  input.RegisterInClient = kClientID;
  // Login sends the password encrypted but must not write that back into the caller's input; a
  // second login with the same input would otherwise encrypt the ciphertext.
  const std::string before = encode(input);
  (void)client->Login(input);
  (void)client->Login(input);
  EXPECT_EQ(encode(input), before);

  const auto logins = service_.requests(Operation::Login);
  ASSERT_EQ(logins.size(), 2u);
  std::vector<std::string> passwords;
  for (const RecordedRequest& r : logins) {
    // The ciphertext can't be known beforehand, so it is taken out of the recorded body and put
    // into the expected one. That comparison checks all the rest, and the decryption below checks
    // the password itself.
    const std::string password = testing::passwordOf(r.body);
    EXPECT_EQ(r.body, testing::loginBody({.email = "ann@example.test",
                                          .password = password,
                                          .registerInClient = kClientID}));
    // An RSA block of 128 bytes in Base64: 128 / 3 rounds up to 43 groups of four characters,
    // which makes 172.
    EXPECT_EQ(password.size(), 172u);
    // Only the standard Base64 alphabet may occur, so line breaks and the URL variant's '-' and
    // '_' would fail here.
    EXPECT_EQ(password.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(testing::decryptPassword(password), "correct horse");
    passwords.push_back(password);
  }
  EXPECT_NE(passwords[0], passwords[1]) << "the padding is random";
}

TEST_F(ServiceClient, LoginSendsEveryFieldUnderItsVariable) {
  auto client = create();
  ASSERT_TRUE(client);
  // Filled by position, with the password fourth and left empty. The other values all differ, so
  // two fields sent under each other's variables would show up in the body.
  const UserLoginInput input{"u-1", "e@x.test", "+15550100", "", "203.0.113.9", "c-1", "0042"};
  (void)client->Login(input);
  const auto logins = service_.requests(Operation::Login);
  ASSERT_EQ(logins.size(), 1u);
  const std::string password = testing::passwordOf(logins[0].body);
  EXPECT_EQ(logins[0].body, testing::loginBody({.email = "e@x.test",
                                                .lastIP = "203.0.113.9",
                                                .password = password,
                                                .phone = "+15550100",
                                                .registerInClient = "c-1",
                                                .unionid = "u-1",
                                                .verifyCode = "0042"}));
  // An empty password is encrypted like any other and not sent as an empty string.
  EXPECT_EQ(testing::decryptPassword(password), "");
}

constexpr const char* kUser =
    R"({"_id":"u1","email":"ann@example.test","emailVerified":true,"username":"ann",)"
    R"("nickname":"Ann","company":"A & B","photo":"p.png","browser":null,"token":"lt-1",)"
    R"("tokenExpiredAt":"2027-01-01","loginsCount":7,"lastLogin":"2026-12-01",)"
    R"("signedUp":"2025-01-01","blocked":false,"isDeleted":true})";
constexpr const char* kFilledRecord =
    R"({"Login":{"ID":"u1","Email":"ann@example.test","EmailVerified":true,"Username":"ann",)"
    R"("Nickname":"Ann","Company":"A \u0026 B","Photo":"p.png","Browser":"","Token":"lt-1",)"
    R"("TokenExpiredAt":"2027-01-01","LoginsCount":7,"LastLogin":"2026-12-01",)"
    R"("SignedUp":"2025-01-01","Blocked":false,"IsDeleted":true}})";
// The record with every field at its zero value, expected when the service gave no user or the
// login was never sent.
constexpr const char* kEmptyRecord =
    R"({"Login":{"ID":"","Email":"","EmailVerified":false,"Username":"","Nickname":"",)"
    R"("Company":"","Photo":"","Browser":"","Token":"","TokenExpiredAt":"","LoginsCount":0,)"
    R"("LastLogin":"","SignedUp":"","Blocked":false,"IsDeleted":false}})";

struct LoginCase {
  const char* name;
  int status;
  std::string body;
  std::string record;  // the returned record as compact JSON
  // Without a value the login has to succeed; otherwise this is the exact message.
  std::optional<std::string> error;

  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

class LoginAnswer : public ServiceClient, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginAnswer, GivesTheRecordAndTheError) {
  const LoginCase& c = GetParam();
  service_.Set(Operation::Login, c.status, c.body);
  auto client = create();
  ASSERT_TRUE(client);
  UserLoginInput input;
  input.Password = "pw";
  // The record and the error are checked independently, since an answer may fill both.
  auto [m, err] = client->Login(input);
  EXPECT_EQ(encode(m), c.record);
  if (c.error) {
    EXPECT_EQ(err.message(), *c.error);
    EXPECT_TRUE(err);
  } else {
    EXPECT_FALSE(err) << err.message();
  }
}

// DataAndErrors shows that an error does not discard the user sent with it, unlike in the token
// exchange, where no client comes back. With null data or a failing HTTP status the record stays
// at its zero values, and the body "busy" does not show in the message.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginAnswer,
    ::testing::Values(
        LoginCase{"Success", 200, std::string(R"({"data":{"login":)") + kUser + "}}", kFilledRecord,
                  std::nullopt},
        LoginCase{
            "DataAndErrors", 200,
            std::string(R"({"data":{"login":)") + kUser +
                R"(},"errors":[{"message":{"code":2020,"message":"login from a new device"}}]})",
            kFilledRecord, "login from a new device"},
        LoginCase{
            "NullDataAndError", 200,
            R"({"errors":[{"message":{"code":2333,"message":"wrong password"},"locations":[{"line":1,"column":1}]}],"data":null})",
            kEmptyRecord, "wrong password"},
        LoginCase{"ServerError", 503, "busy", kEmptyRecord,
                  "unexpected status: 503 Service Unavailable"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceClient, CheckLoginStatusSendsTheTokenEvenWhenEmpty) {
  auto client = create();
  ASSERT_TRUE(client);
  // The token is left at its default, and the variable must still be sent, as an empty string.
  CheckLoginStatusQueryParameter empty;
  auto [status, err] = client->CheckLoginStatus(empty);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(encode(status), R"({"CheckLoginStatus":{"Message":"ok","Code":200,"Status":true}})");

  CheckLoginStatusQueryParameter p;
  p.Token = "lt-1";
  (void)client->CheckLoginStatus(p);
  EXPECT_EQ(p.Token.value, "lt-1");

  const auto checks = service_.requests(Operation::Status);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].body, testing::statusBody(""));
  EXPECT_EQ(checks[1].body, testing::statusBody("lt-1"));
}

// A null checkLoginStatus leaves the record at its zero values, while the error's own text is
// returned beside it.
TEST_F(ServiceClient, CheckLoginStatusReturnsTheServicesError) {
  service_.Set(
      Operation::Status, 200,
      R"({"data":{"checkLoginStatus":null},"errors":[{"message":{"code":2206,"message":"token expired"}}]})");
  auto client = create();
  ASSERT_TRUE(client);
  auto [status, err] = client->CheckLoginStatus({});
  EXPECT_EQ(err.message(), "token expired");
  EXPECT_EQ(encode(status), R"({"CheckLoginStatus":{"Message":"","Code":0,"Status":false}})");
}

// --- programs: contexts, a caller's transport, failures returned ---------------------

// Every operation gives up when its context ends while the service stalls.
TEST_F(ServiceClient, EveryOperationEndsWithItsContextWhileTheServiceStalls) {
  struct Case {
    const char* name;
    std::function<Error(const Context&, const Client&)> run;
    bool logs = false;  // the failure comes back as the text of its log line
  };
  // The first two cases make a client of their own under the context and ignore the one passed in;
  // the others use the kept client.
  const Case kCases[] = {
      {"token exchange",
       [&](const Context& ctx, const Client&) {
         return NewClientOrError(ctx, kClientID, kAppSecret, false, options()).error;
       }},
      {"token exchange that logs",
       [&](const Context& ctx, const Client&) {
         // Redirects standard error for the whole process although it runs on the task's thread.
         // The cases run one after another, so no other case's log line gets into it.
         StderrCapture capture;
         const bool made = NewClient(ctx, kClientID, kAppSecret, false, options()) != nullptr;
         const std::string line = logMessage(capture.Finish());
         // NewClient returns no error object, so only the logged text can be compared; the kind is
         // lost, which is why this case sets `logs`.
         return made ? Error() : Error(line);
       },
       true},
      {"login", [](const Context& ctx, const Client& c) { return c.Login(ctx, {}).error; }},
      {"login returning errors",
       [](const Context& ctx, const Client& c) { return c.LoginOrError(ctx, {}).error; }},
      {"login status",
       [](const Context& ctx, const Client& c) { return c.CheckLoginStatus(ctx, {}).error; }},
  };
  // Made before the stall, because its own exchange needs an answer.
  auto client = create();
  ASSERT_TRUE(client);
  service_.server().Stall();
  // Starts at 1 for the exchange above. Each case then waits for one request more, so the first
  // waits for 2 and the last for 6, and an operation that gave up before sending anything would be
  // noticed.
  std::size_t arrived = service_.requests().size();
  for (const Case& c : kCases) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    // The operation blocks until its context ends, so it runs on another thread with a copy of the
    // context while this one watches the server.
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return c.run(ctx, *client); });
    ASSERT_TRUE(service_.server().WaitForRequests(++arrived)) << c.name;
    // Generous: only shows that the operation does not hang on the stalled service.
    if (done.wait_for(20s) != std::future_status::ready) {
      // Needed before the test may leave: the future of std::async waits for its task when
      // destroyed, and that task still uses local variables by reference. Releasing the service
      // lets the task finish.
      service_.server().Release();
      done.wait();
      FAIL() << c.name << ": the operation ignored its context";
    }
    const Error err = done.get();
    // Comes only after the result is in, so it was the deadline and not this call that ended the
    // operation.
    cancel();
    EXPECT_EQ(err.message(), "context deadline exceeded") << c.name;
    if (!c.logs) {
      EXPECT_EQ(err.kind(), ErrorKind::DeadlineExceeded) << c.name;
    }
  }
}

// Adds a header of the caller's to every request and sends it through `base`.
class CallerTransport final : public ctxhttp::Transport {
 public:
  explicit CallerTransport(std::shared_ptr<const ctxhttp::HttpClient> base)
      : base_(std::move(base)) {}
  Result<ctxhttp::Response> RoundTrip(const ctxhttp::Request& request) override {
    // The request passed in is const and belongs to the caller, so the header goes into a copy.
    ctxhttp::Request copy = request;
    copy.header.Set("X-Caller", "app-7");
    ++sent;
    return base_->Send(copy);
  }
  // Atomic, so the count stays right if requests are sent from more than one thread.
  std::atomic<int> sent{0};

 private:
  std::shared_ptr<const ctxhttp::HttpClient> base_;
};

TEST_F(ServiceClient, RunsOverTheCallersTransport) {
  // Sends through trusted_, so the caller's transport still accepts the stub's certificate.
  auto transport = std::make_shared<CallerTransport>(trusted_);
  ClientOptions opts = options();
  opts.httpClient = std::make_shared<const ctxhttp::HttpClient>(transport);
  auto [client, err] = NewClientOrError(Context::Background(), kClientID, kAppSecret, false, opts);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->CheckLoginStatus({}).error);
  UserLoginInput input;
  input.Password = "pw";
  (void)client->LoginOrError(Context::Background(), input);

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The exchange, the status query and the login all went through the caller's transport; equality
  // with the recorded requests shows that none took another way.
  EXPECT_EQ(transport->sent, 3);
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.Header("X-Caller"), "app-7") << r.body;
  }
  EXPECT_EQ(authorizationCount(requests[0]), 0u);
  EXPECT_EQ(requests[1].Header("Authorization"), std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(requests[2].Header("Authorization"), std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(testing::decryptPassword(testing::passwordOf(requests[2].body)), "pw");
}

// Through a caller's client, a batch still runs at once and operations run on a driver,
// each request edited by the caller's client and authorised: the service counts what it
// holds at once while it answers nothing.
class CallersClient : public ServiceClient {
 protected:
  std::unique_ptr<Client> CreateOverEditingClient() {
    ClientOptions opts = options();
    // The edit is a function given beside a transport from NewTransport. CallerTransport above
    // overrides only RoundTrip, whereas here the batch and driver paths are the ones to be tested.
    opts.httpClient = std::make_shared<const ctxhttp::HttpClient>(
        ctxhttp::NewTransport({.caFile = service_.server().caFile()}),
        [](ctxhttp::Request& r) { r.header.Set("X-Caller", "app-7"); });
    auto [client, err] =
        NewClientOrError(Context::Background(), kClientID, kAppSecret, false, opts);
    EXPECT_FALSE(err) << err.message();
    return std::move(client);
  }

  // Every status query the service received carries the caller's header and the token.
  void ExpectEditedAndAuthorised(std::size_t count) const {
    // Asks for the status queries alone, as the exchange before them rightly has no token.
    const auto requests = service_.requests(Operation::Status);
    EXPECT_EQ(requests.size(), count);
    for (const RecordedRequest& r : requests) {
      EXPECT_EQ(r.Header("X-Caller"), "app-7") << r.body;
      EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kAccessToken) << r.body;
    }
  }
};

TEST_F(CallersClient, ABatchRunsAtOnce) {
  auto client = CreateOverEditingClient();
  ASSERT_TRUE(client);
  constexpr std::size_t kMembers = 4;
  // Created at full size because each operation writes its answer into its record; growing the
  // vector later could move the records away.
  std::vector<CheckLoginStatusQuery> records(kMembers);
  std::vector<graphql::Operation> ops;
  for (std::size_t i = 0; i < kMembers; ++i) {
    ops.push_back(graphql::Operation::Query(Context::Background(), records[i],
                                            {{"token", graphql::String("t" + std::to_string(i))}}));
  }
  // From here on the service holds its answers, so requests pile up there only if they are sent
  // without waiting for one another.
  service_.server().Stall();
  // RunAll returns only when the whole batch is done, which can't happen during the stall, so it
  // needs a thread of its own.
  auto done = std::async(std::launch::async, [&] { graphql::RunAll(client->GraphQL, ops); });
  // A batch sent one request after another would leave one at the service, waiting.
  const bool allArrived = service_.server().WaitForRequests(1 + kMembers);
  // Counted before the release. Sent one at a time, the batch would show 1 here; sent together it
  // shows 4, and with the exchange the wait above is for 5.
  const std::size_t heldAtOnce = service_.requests(Operation::Status).size();
  // Nothing between the start of the task and this line may leave the test, or the task would wait
  // for answers that are still held back.
  service_.server().Release();
  done.wait();

  EXPECT_TRUE(allArrived);
  EXPECT_EQ(heldAtOnce, kMembers) << "the requests the service held at once";
  for (std::size_t i = 0; i < kMembers; ++i) {
    EXPECT_FALSE(ops[i].error) << i << ": " << ops[i].error.message();
    EXPECT_TRUE(records[i].CheckLoginStatus.Status.value) << i;
  }
  ExpectEditedAndAuthorised(kMembers);
}

TEST_F(CallersClient, AnOperationRunsOnADriver) {
  auto client = CreateOverEditingClient();
  ASSERT_TRUE(client);
  // Declared before the operation starts, as is the record below, and both must live until f.get()
  // returns, since the answer is written into the record.
  ctxhttp::Driver driver;
  const graphql::Async async(client->GraphQL, driver);
  CheckLoginStatusQuery q;
  std::future<Error> f =
      async.Query(Context::Background(), q, {{"token", graphql::String("t")}}, graphql::useFuture);
  const Error err = f.get();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(q.CheckLoginStatus.Message.value, "ok");
  ExpectEditedAndAuthorised(1);
}

// LoginOrError hands back what Login would stop the program for, and sends nothing.
TEST_F(ServiceClient, LoginOrErrorReturnsTheEncryptionFailure) {
  struct Case {
    const char* name;
    std::string key;
    std::string password;
    std::string message;
  };
  // The second key's modulus is "C", 254 zeros and "1", which is 256 hex digits or 1024 bits. PKCS
  // #1 v1.5 padding takes at least 11 of a block's 128 bytes, so 117 is the longest password that
  // fits and 118 is the first that fails. The messages join the prefix and the cause without a
  // blank, and the comparison is exact.
  const Case kCases[] = {
      {"no key", "no key here", "pw", "failed to parse PEM block containing the public key"},
      // Under an exponent of 1 the "ciphertext" would be the padded password itself.
      {"exponent one", testing::rsaPublicKeyPem("C" + std::string(254, '0') + "1", "1"), "pw",
       "failed to encrypt the password with PKCS1v15public exponent is below 3"},
      {"password too long", std::string(kDevelopmentPublicKey), std::string(118, 'x'),
       "failed to encrypt the password with PKCS1v15data too large for key size"},
  };
  auto client = create();
  ASSERT_TRUE(client);
  for (const Case& c : kCases) {
    // Replaces the key for the whole process and not for this client alone, so it takes effect
    // although the client already exists.
    SetServicePublicKey(c.key);
    UserLoginInput input;
    input.Password = c.password;
    StderrCapture capture;
    auto [m, err] = client->LoginOrError(Context::Background(), input);
    EXPECT_EQ(capture.Finish(), "") << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
    EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << c.name;
    EXPECT_EQ(encode(m), kEmptyRecord) << c.name;
  }
  // Put back for the login below and for the tests that run later in this process.
  SetServicePublicKey(std::string(kDevelopmentPublicKey));
  EXPECT_TRUE(service_.requests(Operation::Login).empty());
  UserLoginInput input;
  input.Password = "pw";
  (void)client->LoginOrError(Context::Background(), input);
  // The same client can still log in after the failures, and the count of 1 shows that none of
  // them left a request behind.
  EXPECT_EQ(service_.requests(Operation::Login).size(), 1u);
}

// --- the fatal stop of an over-long password ----------------------------------------

TEST(LoginDeathTest, AnOverlongPasswordStopsBeforeAnyLoginRequest) {
  // The stub server runs a thread, which a plain fork would not carry over. In this style the
  // child process runs the test again from its start and so has a server of its own, whose mark
  // goes to the child's standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The service marks any login request on standard error, where the matcher sees it.
  LoopbackServer service;
  // Anything but the exchange leaves the mark, written straight to the descriptor so that no
  // buffer can hold it back when the process exits.
  service.SetHandler([](const RecordedRequest& r, ServerResponse& res) {
    if (testing::operationOf(r.body) != Operation::TokenExchange) {
      const std::string_view mark = "a login request reached the service\n";
      (void)!::write(STDERR_FILENO, mark.data(), mark.size());
    }
    res.set_content(kTokenAnswer, "application/json");
  });
  const ClientOptions options{
      .endpoints = {.development = "127.0.0.1:" + std::to_string(service.port())}};
  // The exit code tells the outcomes apart: 3 if no client was made, 4 if Login returned, and 1
  // for the expected stop. The pattern is anchored at both ends, so the mark of a login request
  // beside the message would make it fail. Unlike NewClient's log line, this message has no date
  // and time in front.
  EXPECT_EXIT(
      {
        auto client = NewClient(kClientID, kAppSecret, true, options);
        if (!client) std::exit(3);
        UserLoginInput input;
        input.Password = std::string(118, 'x');
        (void)client->Login(input);
        std::exit(4);
      },
      ::testing::ExitedWithCode(1),
      "^failed to encrypt the password with PKCS1v15data too large for key size\n$");
}

}  // namespace
}  // namespace nimbrel
