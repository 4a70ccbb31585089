// The scripted fake transport, through the GraphQL client's every path: blocking calls,
// batches, operations on a driver and subscriptions.
#include "nimbrel/testing/fake_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/redact.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/graphql/subscription.h"

namespace nimbrel::testing {
namespace {

using namespace std::chrono_literals;
namespace gql = graphql;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The document made from this record is query($login:String!){viewer(login:$login){login name}},
// which the mismatch test below spells out. Changing the fields, their order or the argument text
// changes that document and breaks the expectations written against it.
struct ViewerQuery {
  struct Viewer {
    gql::String Login;
    gql::String Name;
    NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login), NIMBREL_FIELD(Name))
  } Viewer;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(Viewer, "viewer(login: $login)"))
};

// Takes two variables, $login and $name, which the caller has to supply under these names.
struct RenameMutation {
  struct Rename {
    gql::String Name;
    NIMBREL_RECORD(Rename, NIMBREL_FIELD(Name))
  } Rename;
  NIMBREL_RECORD(RenameMutation, NIMBREL_FIELD(Rename, "rename(login: $login, name: $name)"))
};

// The record for subscriptions: an event such as {"tick":{"n":1}} fills Tick.N with 1.
struct Ticks {
  struct Tick {
    gql::Int N;
    NIMBREL_RECORD(Tick, NIMBREL_FIELD(N))
  } Tick;
  NIMBREL_RECORD(Ticks, NIMBREL_FIELD(Tick, "tick(count: $count)"))
};

// This is what stands under `data` in a response, without the envelope; Answer::Data takes it in
// this form.
constexpr std::string_view kAnn = R"({"viewer":{"login":"ann","name":"Ann"}})";

// The key must be "login", the name that $login has in the records' argument text.
gql::Variables login(std::string_view who) { return {{"login", gql::String(std::string(who))}}; }

// A client over a fake of its own.
struct Fixture {
  // Members are initialized in the order of their declaration, so fake has to stay declared before
  // client, whose HTTP client is built from it. The pointer is shared, which lets a test go on
  // scripting and inspecting the same fake the client calls.
  explicit Fixture(FakeTransport::Options options = {})
      : fake(std::make_shared<FakeTransport>(std::move(options))),
        client(gql::NewClient("http://api.test/graphql",
                              std::make_shared<const ctxhttp::HttpClient>(fake),
                              gql::ErrorShape::Standard)) {}

  // Runs one query with a new record, so name never keeps a value from an earlier call; after a
  // failure it is whatever the record then holds. It writes a member without a lock, so threads
  // must not share it.
  Error Viewer(std::string_view who, const Context& ctx = Context::Background()) {
    ViewerQuery q;
    Error err = client.Query(ctx, q, login(who));
    name = q.Viewer.Name.value;
    return err;
  }

  std::shared_ptr<FakeTransport> fake;
  gql::Client client;
  std::string name;
};

TEST(FakeTransport, MatchesByOperationDocumentOrVariables) {
  struct Case {
    const char* label;
    // A part left empty does not restrict the match, so an empty Match takes any call.
    Match match;
    std::string operationName;  // the call's, "" for the record's own (none)
  };
  // An operation without a name goes by its root field, here "viewer". Document and variables are
  // compared by content and not by spelling: blanks and line breaks in either make no difference.
  const Case cases[] = {
      {"root field of an operation without a name", {.operation = "viewer"}, ""},
      {"operation name", {.operation = "WhoIs"}, "WhoIs"},
      {"document, blanks ignored",
       {.document = "query ($login: String!) {\n  viewer(login: $login) { login name }\n}"},
       ""},
      {"variables, as JSON values", {.variables = R"( { "login" : "ann" } )"}, ""},
      {"everything",
       {.operation = "viewer", .document = "", .variables = R"({"login":"ann"})"},
       ""},
      {"anything", {}, "Other"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fake->Expect(c.match, Answer::Data(kAnn));
    ViewerQuery q;
    const Error err = f.client.Query(Context::Background(), q, login("ann"), c.operationName);
    EXPECT_FALSE(err) << c.label << ": " << err.message();
    EXPECT_EQ(q.Viewer.Name.value, "Ann") << c.label;
    // An empty list means that the expectation had its one use and that no call went unmatched.
    EXPECT_THAT(f.fake->Verify(), ElementsAre()) << c.label;
  }
}

// One text must come out in three places: the error of the call, the report callback and the first
// entry of Verify. Expectations are numbered from 1 in texts, while Uses counts them from 0.
TEST(FakeTransport, ACallThatMatchesNothingShowsTheNearestExpectationAsADiff) {
  struct Case {
    const char* label;
    std::vector<Match> expected;
    int uses;  // of each expectation, before the call
    std::string text;
  };
  // Differences are listed with the variables in the order of their names, three at most: a, b and
  // c are spelled out, while d and the unexpected login make "and 2 more". In the document case
  // the texts first differ at byte 49, counted from 0, and the excerpts start eight bytes before
  // it, at 41. Commas in a document count as blanks, so "login,email" is shown as "login email".
  const Case cases[] = {
      {"no expectation",
       {},
       0,
       R"(no expectation matches operation "viewer", variables {"login":"bob"}; none is set)"},
      {"a variable's value",
       {{.operation = "repos"}, {.operation = "viewer", .variables = R"({"login":"ann"})"}},
       0,
       R"(no expectation matches operation "viewer", variables {"login":"bob"}; nearest is #2 )"
       R"((operation "viewer", variables {"login":"ann"}): variables.login is "bob", expected "ann")"},
      {"the operation",
       {{.operation = "repos", .variables = R"({"login":"bob"})"}},
       0,
       R"(no expectation matches operation "viewer", variables {"login":"bob"}; nearest is #1 )"
       R"((operation "repos", variables {"login":"bob"}): operation is "viewer", expected "repos")"},
      {"variables missing, extra and nested",
       {{.variables = R"({"first":10,"login":"bob","filter":{"kind":["a","b"]}})"}},
       0,
       R"(no expectation matches operation "viewer", variables {"login":"bob"}; nearest is #1 )"
       R"((variables {"filter":{"kind":["a","b"]},"first":10,"login":"bob"}): variables.filter )"
       R"(is absent, expected {"kind":["a","b"]}; variables.first is absent, expected 10)"},
      {"more differences than are listed",
       {{.variables = R"({"a":1,"b":2,"c":3,"d":4})"}},
       0,
       R"(no expectation matches operation "viewer", variables {"login":"bob"}; nearest is #1 )"
       R"((variables {"a":1,"b":2,"c":3,"d":4}): variables.a is absent, expected 1; variables.b )"
       R"(is absent, expected 2; variables.c is absent, expected 3; and 2 more)"},
      {"the document",
       {{.document = "query($login:String!){viewer(login:$login){login,email}}"}},
       0,
       R"(no expectation matches operation "viewer", document "query($login:String!){viewer)"
       R"((login:$login){login name}}", variables {"login":"bob"}; nearest is #1 (document )"
       R"("query($login:String!){viewer(login:$login){login email}}"): document has )"
       R"("){login name}}" at byte 41, expected "){login email}}")"},
      {"used up",
       {{.operation = "viewer"}},
       1,
       R"(no expectation matches operation "viewer", variables {"login":"bob"}; nearest is #1 )"
       R"((operation "viewer"): used up after 1 call)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> reported;
    // The callback gets a view, so the text is copied. The list is declared before the fixture and
    // so outlives the fake that writes to it.
    Fixture f({.report = [&](std::string_view text) { reported.emplace_back(text); }});
    for (const Match& m : c.expected) f.fake->Expect(m, Answer::Data(kAnn));
    // These calls must succeed. They use up the expectation, so that the next call fails for that
    // reason and not for a difference.
    for (int i = 0; i < c.uses; ++i) ASSERT_FALSE(f.Viewer("bob")) << c.label;
    const Error err = f.Viewer("bob");
    EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << c.label;
    EXPECT_EQ(err.message(), c.text) << c.label;
    EXPECT_THAT(reported, ElementsAre(c.text)) << c.label;
    // front() on an empty vector is undefined, hence the ASSERT. Expectations left unused may add
    // entries after the mismatch, so the first alone is compared.
    ASSERT_FALSE(f.fake->Verify().empty()) << c.label;
    EXPECT_EQ(f.fake->Verify().front(), c.text) << c.label;
  }
}

TEST(FakeTransport, AnswersWithDataErrorsStatusesAndHeaders) {
  struct Case {
    const char* label;
    Answer answer;
    ErrorKind kind;
    std::string text;
    std::string name;  // what the record holds afterwards
  };
  // The text is looked for as a part of the message, so the empty one for plain data matches
  // anything and the kind decides. 503 comes with its reason phrase, while 599, which has none, is
  // reported by number alone.
  const Case cases[] = {
      {"data", Answer::Data(kAnn), ErrorKind::Ok, "", "Ann"},
      {"an error list", Answer::Errors({"no such user", "and another"}), ErrorKind::GraphQL,
       "no such user", ""},
      {"a status", Answer::Status(503, "busy"), ErrorKind::HttpStatus,
       "unexpected status: 503 Service Unavailable", ""},
      {"a status of no known phrase", Answer::Status(599), ErrorKind::HttpStatus,
       "unexpected status: 599", ""},
      {"a body that is no JSON", Answer::Json(200, "{\"data\":"), ErrorKind::ResponseDecoding,
       "unexpected end of JSON input", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.fake->Expect({}, c.answer);
    const Error err = f.Viewer("ann");
    EXPECT_EQ(err.kind(), c.kind) << c.label;
    EXPECT_THAT(err.message(), HasSubstr(c.text)) << c.label;
    EXPECT_EQ(f.name, c.name) << c.label;
  }

  // Header fields reach the client's links, a Retry-After its retry.
  Fixture f;
  // Two attempts are just enough for the 429 and the answer after it. The short base delay keeps
  // the test quick.
  f.client.Links = {gql::NewRetry({.attempts = 2, .baseDelay = 1ms})};
  f.fake->Expect({}, Answer::Status(429).WithHeader("Retry-After", "0"));
  // Both expectations match any call. The first is used up by the first attempt, which leaves this
  // one for the second.
  f.fake->Expect({}, Answer::Data(kAnn));
  EXPECT_FALSE(f.Viewer("ann"));
  EXPECT_EQ(f.fake->Uses(0), 1);
  EXPECT_EQ(f.fake->Uses(1), 1);
  const std::vector<Call> calls = f.fake->Calls();
  // The size is asserted first because calls[0] is read below. Two calls for one query show that
  // the fake records each attempt.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].url, "http://api.test/graphql");
  ASSERT_NE(calls[0].header.Get("Content-Type"), nullptr);
  EXPECT_EQ(*calls[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].variables, R"({"login":"ann"})");
  EXPECT_FALSE(calls[0].stream);
}

// The kind, code and message of a fault are checked as the client returns them, along with the
// number of answers it took to get there.
TEST(FakeTransport, FaultsFailAsTheDefaultTransportReportsThem) {
  struct Case {
    const char* label;
    std::vector<Answer> answers;
    std::chrono::milliseconds timeout;  // of the call's context; 0 for none
    ErrorKind kind;
    int code;
    std::string text;
    std::string name;
    int uses;  // of the expectations, together
  };
  // WithDelay and WithFault are called on a const value, so they leave it unchanged and return a
  // new Answer; the cases can all start from this one.
  const Answer data = Answer::Data(kAnn);
  // What matters is how far the response got. A stall or a delay past the deadline ends as
  // DeadlineExceeded, but once a body has begun, breaking it off leaves incomplete JSON and gives
  // ResponseDecoding. A first GOAWAY is followed by another try without any retry link, a second
  // one is returned as the error, so the third answer of that case stays unused.
  const Case cases[] = {
      {"reset before the request",
       {Answer::Failure(Fault::ResetBeforeRequest)},
       0ms,
       ErrorKind::Transport,
       55,
       "Send failure: Connection reset by peer",
       "",
       1},
      {"reset after the request",
       {Answer::Failure(Fault::ResetAfterRequest)},
       0ms,
       ErrorKind::Transport,
       56,
       "Recv failure: Connection reset by peer",
       "",
       1},
      {"a stall until the deadline",
       {Answer::Failure(Fault::Stall)},
       50ms,
       ErrorKind::DeadlineExceeded,
       0,
       "context deadline exceeded",
       "",
       1},
      {"a delay past the deadline",
       {data.WithDelay(10s)},
       50ms,
       ErrorKind::DeadlineExceeded,
       0,
       "context deadline exceeded",
       "",
       1},
      {"a delay within it", {data.WithDelay(1ms)}, 10s, ErrorKind::Ok, 0, "", "Ann", 1},
      {"a slow body that ends",
       {data.WithFault(Fault::SlowBody)},
       0ms,
       ErrorKind::Ok,
       0,
       "",
       "Ann",
       1},
      {"a slow body past the deadline",
       {[&] {
         Answer slow = data.WithFault(Fault::SlowBody);
         // A pause between pieces that is far longer than the 200 ms deadline makes sure that the
         // deadline strikes within the body.
         slow.pause = 10s;
         return slow;
       }()},
       200ms,
       ErrorKind::ResponseDecoding,
       0,
       "",
       "",
       1},
      {"a cut body",
       {data.WithFault(Fault::CutBody)},
       0ms,
       ErrorKind::ResponseDecoding,
       0,
       "unterminated string",
       "",
       1},
      {"a GOAWAY, then the answer",
       {Answer::Failure(Fault::GoAway), data},
       0ms,
       ErrorKind::Ok,
       0,
       "",
       "Ann",
       2},
      {"two GOAWAYs",
       {Answer::Failure(Fault::GoAway), Answer::Failure(Fault::GoAway), data},
       0ms,
       ErrorKind::Transport,
       92,
       "Stream error in the HTTP/2 framing layer",
       "",
       2},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const Answer& a : c.answers) f.fake->Expect({}, a);
    // A timeout of 0 selects a context without a deadline; WithTimeout with 0 would have expired
    // at once. Both branches yield a context and its cancel function, which is called after the
    // query in either case.
    auto [ctx, cancel] = c.timeout > 0ms ? WithTimeout(Context::Background(), c.timeout)
                                         : WithCancel(Context::Background());
    const Error err = f.Viewer("ann", ctx);
    cancel();
    EXPECT_EQ(err.kind(), c.kind) << c.label;
    EXPECT_EQ(err.code(), c.code) << c.label;
    EXPECT_THAT(err.message(), HasSubstr(c.text)) << c.label;
    EXPECT_EQ(f.name, c.name) << c.label;
    int uses = 0;
    // Adds up the uses of all the answers: two GOAWAYs followed by data give 1 + 1 + 0 = 2.
    for (std::size_t i = 0; i < c.answers.size(); ++i) uses += f.fake->Uses(i);
    EXPECT_EQ(uses, c.uses) << c.label;
  }
}

// Calls the transport directly, because the client turns a cut body into a decoding error and
// hides bodyError.
TEST(FakeTransport, ACutBodyCarriesTheBytesThatCameAndWhyTheRestDidNot) {
  auto fake = std::make_shared<FakeTransport>();
  // Without a cutAt, the ten bytes are cut after five, so five remain. With cutAt at 3, the body
  // is "012" and seven remain.
  Answer answer = Answer::Status(200, "0123456789").WithFault(Fault::CutBody);
  fake->Expect({}, answer);
  // Changing the variable does not touch the expectation already set: the first call below still
  // gets the cut at five.
  answer.cutAt = 3;
  fake->Expect({}, answer);
  for (const auto& [body, text] :
       {std::pair{"01234", "transfer closed with 5 bytes remaining to read"},
        std::pair{"012", "transfer closed with 7 bytes remaining to read"}}) {
    auto [resp, err] = fake->RoundTrip({.method = "POST", .url = "http://api.test/"});
    // A cut body is no failure of the round trip. The response arrives with the bytes that came,
    // and the reason stands in bodyError.
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.body, body);
    EXPECT_EQ(resp.bodyError.kind(), ErrorKind::Transport);
    EXPECT_EQ(resp.bodyError.code(), 18);
    EXPECT_EQ(resp.bodyError.message(), text);
  }
}

TEST(FakeTransport, RetriesSeeTheFaultsAsTheyWouldTheNetworks) {
  // A query is tried again after a reset; a mutation, which the server may have seen, not.
  Fixture f;
  f.client.Links = {gql::NewRetry({.attempts = 3, .baseDelay = 1ms})};
  f.fake->Expect({.operation = "viewer"}, Answer::Failure(Fault::ResetAfterRequest));
  f.fake->Expect({.operation = "viewer"}, Answer::Data(kAnn));
  // If the mutation were tried again, the next expectation would answer it and the error would be
  // empty. The reset coming back, and #4 left unused in Verify, show a single attempt although
  // three are allowed.
  f.fake->Expect({.operation = "rename"}, Answer::Failure(Fault::ResetBeforeRequest));
  f.fake->Expect({.operation = "rename"}, Answer::Data(R"({"rename":{"name":"Bo"}})"));
  EXPECT_FALSE(f.Viewer("ann"));
  RenameMutation m;
  const Error err = f.client.Mutate(Context::Background(), m,
                                    {{"login", gql::String("ann")}, {"name", gql::String("Bo")}});
  EXPECT_EQ(err.code(), 55);
  EXPECT_THAT(f.fake->Verify(),
              ElementsAre(R"(expectation #4 (operation "rename") answered 0 of its 1 call)"));
}

TEST(FakeTransport, CountsUsesAndVerifiesThatEveryExpectationWasUsed) {
  Fixture f;
  // The last argument is the number of calls an expectation answers, one when left out. Verify
  // names those that fell short, so ann with 2 of 2 is not listed and bob with 1 of 3 is.
  f.fake->Expect({.variables = R"({"login":"ann"})"}, Answer::Data(kAnn), 2);
  f.fake->Expect({.variables = R"({"login":"bob"})"}, Answer::Data(kAnn), 3);
  f.fake->Expect({.variables = R"({"login":"cy"})"}, Answer::Data(kAnn), kAnyTimes);
  // Variables that are not JSON are accepted here but match no call. Verify shows the parse error
  // in their place: after the "n", a "u" for null was expected at offset 1, not the "o".
  f.fake->Expect({.variables = "not json"}, Answer::Data(kAnn));
  for (const char* who : {"ann", "ann", "bob", "cy", "cy", "cy"}) EXPECT_FALSE(f.Viewer(who));
  EXPECT_EQ(f.fake->Uses(0), 2);
  EXPECT_EQ(f.fake->Uses(1), 1);
  EXPECT_EQ(f.fake->Uses(2), 3);
  // An index past the last expectation gives 0 and no error.
  EXPECT_EQ(f.fake->Uses(9), 0);
  EXPECT_THAT(
      f.fake->Verify(),
      ElementsAre(
          R"(expectation #2 (variables {"login":"bob"}) answered 1 of its 3 calls)",
          R"(expectation #4 (variables (not JSON: invalid character 'o' in literal null (expecting 'u') at offset 1)) answered 0 of its 1 call)"));
}

TEST(FakeTransport, MasksTheVariablesNamedAsSecrets) {
  struct LoginMutation {
    struct Login {
      gql::String Token;
      NIMBREL_RECORD(Login, NIMBREL_FIELD(Token))
    } Login;
    NIMBREL_RECORD(LoginMutation, NIMBREL_FIELD(Login, "login(email: $email, password: $password)"))
  };
  Fixture f({.maskedNames = gql::kSecretNames});
  // The variables are masked before they are matched, so the expectation has to be written with
  // "***". One that held the real password would not match.
  f.fake->Expect({.variables = R"({"email":"ann@example.test","password":"***"})"},
                 Answer::Data(R"({"login":{"token":"t-1"}})"));
  const gql::Variables vars{{"email", gql::String("ann@example.test")},
                            {"password", gql::String("hunter22")}};
  LoginMutation m;
  ASSERT_FALSE(f.client.Mutate(Context::Background(), m, vars));
  EXPECT_EQ(m.Login.Token.value, "t-1");
  // The expectation was used up by the first call, so the same call now fails, and its message has
  // to show the masked value too.
  const Error err = f.client.Mutate(Context::Background(), m, vars);
  EXPECT_THAT(err.message(),
              HasSubstr(R"(variables {"email":"ann@example.test","password":"***"})"));
  // The recorded bodies are masked as well, while the token in the answer reached the caller's
  // record unchanged.
  for (const Call& call : f.fake->Calls()) EXPECT_THAT(call.body, Not(HasSubstr("hunter22")));
}

TEST(FakeTransport, ABatchIsMatchedInItsOrderAndAnsweredAtOnce) {
  Fixture f;
  // The first member waits for the second's answer to have come: only a batch answered at
  // once ends.
  auto [slowCtx, cancelSlow] = WithCancel(Context::Background());
  // The stall ends through slowCtx alone, which is cancelled once the second expectation has been
  // used.
  f.fake->Expect({.variables = R"({"login":"ann"})"}, Answer::Failure(Fault::Stall));
  f.fake->Expect({.variables = R"({"login":"bob"})"},
                 Answer::Data(R"({"viewer":{"login":"bob","name":"Bob"}})"));
  ViewerQuery a;
  ViewerQuery b;
  ViewerQuery c;
  std::vector<gql::Operation> ops{
      gql::Operation::Query(slowCtx, a, login("ann")),
      gql::Operation::Query(Context::Background(), b, login("bob")),
      gql::Operation::Query(Context::Background(), c, login("cy")),
  };
  // Waits until bob's answer has been taken, then cancels the first member. RunAll blocks the
  // test's thread, so this has to run on another.
  std::thread canceller([&, cancel = cancelSlow] {
    while (f.fake->Uses(1) == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  gql::RunAll(f.client, ops);
  canceller.join();
  EXPECT_EQ(ops[0].error.kind(), ErrorKind::Canceled);
  EXPECT_FALSE(ops[1].error) << ops[1].error.message();
  EXPECT_EQ(b.Viewer.Name.value, "Bob");
  // A member that matches nothing fails by itself, with the error in its own operation; the other
  // two keep their results.
  EXPECT_THAT(ops[2].error.message(), HasSubstr(R"(variables {"login":"cy"}; nearest is #1)"));
  const std::vector<Call> calls = f.fake->Calls();
  // The unmatched call is recorded too, which makes three. They stand in the order of the batch
  // and not of completion: ann is first although her call was still stalled when bob was answered.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].variables, R"({"login":"ann"})");
  EXPECT_EQ(calls[2].variables, R"({"login":"cy"})");
}

TEST(FakeTransport, AnswersOperationsOnADriver) {
  Fixture f;
  f.fake->Expect({.variables = R"({"login":"ann"})"}, Answer::Data(kAnn).WithDelay(5ms));
  f.fake->Expect({.variables = R"({"login":"bob"})"}, Answer::Failure(Fault::Stall));
  f.fake->Expect({.variables = R"({"login":"cy"})"}, Answer::Data(kAnn).WithFault(Fault::SlowBody));
  ctxhttp::Driver driver;
  const gql::Async async(f.client, driver);
  ViewerQuery a;
  ViewerQuery b;
  ViewerQuery c;
  ViewerQuery d;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The operations write into a, b, c and d from the driver, so these records must live until
  // their futures are ready. The test waits for all four before it returns.
  std::future<Error> ann = async.Query(Context::Background(), a, login("ann"), gql::useFuture);
  std::future<Error> bob = async.Query(ctx, b, login("bob"), gql::useFuture);
  std::future<Error> cy = async.Query(Context::Background(), c, login("cy"), gql::useFuture);
  std::future<Error> dee = async.Query(Context::Background(), d, login("dee"), gql::useFuture);
  EXPECT_FALSE(ann.get());
  EXPECT_EQ(a.Viewer.Name.value, "Ann");
  EXPECT_FALSE(cy.get());
  EXPECT_EQ(c.Viewer.Name.value, "Ann");
  EXPECT_THAT(dee.get().message(), HasSubstr("no expectation matches"));
  // The other three have ended by now, so a future that is still not ready shows that a stall
  // holds up its own operation and nothing else on the driver.
  EXPECT_EQ(bob.wait_for(0s), std::future_status::timeout);
  cancel();
  EXPECT_EQ(bob.get().kind(), ErrorKind::Canceled);
}

TEST(FakeTransport, ADriverShutDownEndsWhatStallsOnIt) {
  Fixture f;
  f.fake->Expect({}, Answer::Failure(Fault::Stall));
  // The future and the record are declared outside the block because they have to outlive the
  // driver, which is destroyed at the end of it.
  std::future<Error> stalled;
  ViewerQuery q;
  {
    ctxhttp::Driver driver;
    // The Async object is a temporary that is gone after this statement, while the operation stays
    // with the driver. The driver's destruction then ends it with Canceled, so get() below does
    // not hang.
    stalled =
        gql::Async(f.client, driver).Query(Context::Background(), q, login("ann"), gql::useFuture);
  }
  const Error err = stalled.get();
  EXPECT_EQ(err.kind(), ErrorKind::Canceled);
  EXPECT_EQ(err.message(), "driver shut down");
}

// What one subscription delivered, for the test's thread to wait on.
struct Delivered {
  std::mutex mutex;
  std::vector<int> ticks;
  std::vector<std::string> statuses;

  std::function<void(Ticks&, const Error&)> OnEvent() {
    return [this](Ticks& t, const Error& err) {
      const std::lock_guard<std::mutex> lock(mutex);
      // An event that comes with an error is kept as -1, so it shows up in the list instead of
      // passing for a tick of 0.
      ticks.push_back(err ? -1 : static_cast<int>(t.Tick.N));
    };
  }
  std::function<void(const gql::SubscriptionStatus&)> OnStatus() {
    return [this](const gql::SubscriptionStatus& s) {
      const std::lock_guard<std::mutex> lock(mutex);
      // The cause goes into the text for a disconnect alone; a reconnect is recorded as a bare
      // word.
      statuses.push_back(s.kind == gql::SubscriptionStatus::Kind::Disconnected
                             ? "disconnected: " + s.cause.message()
                             : "reconnected");
    };
  }
};

TEST(FakeTransport, StreamsSubscriptionsAndTheirDrops) {
  struct Case {
    const char* label;
    Answer first;  // then the events 3 and 4
    std::chrono::milliseconds idle;
    std::vector<int> ticks;
    std::vector<std::string> statuses;
  };
  // Used as it is, this stream ends in good order after 1 and 2, so the second expectation stays
  // unused and no status is reported. The later cases break the first stream, and the client has
  // to connect again to get 3 and 4.
  const Answer events = Answer::Events({R"({"tick":{"n":1}})", R"({"tick":{"n":2}})"});
  const Case cases[] = {
      {"events, then the end", events, 0ms, {1, 2}, {}},
      {"events in slow pieces", events.WithFault(Fault::SlowBody), 0ms, {1, 2}, {}},
      {"a cut stream, then another",
       [&] {
         Answer cutOff = events;
         // The search starts at 1 to pass over the start of the first event and find the second.
         // Cutting there lets event 1 arrive whole and loses event 2, hence the ticks 1, 3 and 4.
         cutOff.cutAt = cutOff.body.find("event: next", 1);
         return cutOff.WithFault(Fault::CutBody);
       }(),
       0ms,
       {1, 3, 4},
       {"disconnected: transfer closed with", "reconnected"}},
      {"a reset, then another",
       Answer::Failure(Fault::ResetAfterRequest),
       0ms,
       {3, 4},
       {"disconnected: Recv failure: Connection reset by peer", "reconnected"}},
      {"a 503, then another",
       Answer::Status(503),
       0ms,
       {3, 4},
       {"disconnected: unexpected status: 503 Service Unavailable", "reconnected"}},
      {"a stall past the idle bound",
       Answer::Failure(Fault::Stall),
       20ms,
       {3, 4},
       {"disconnected: stream idle for 20 ms", "reconnected"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The first answer is good for one call. A second connection finds it used up and gets the
    // next expectation, which asks for the operation alone.
    f.fake->Expect({.operation = "tick", .variables = R"({"count":2})"}, c.first);
    f.fake->Expect({.operation = "tick"},
                   Answer::Events({R"({"tick":{"n":3}})", R"({"tick":{"n":4}})"}));
    ctxhttp::Driver driver;
    Delivered seen;
    // The backoff of 1 ms keeps the reconnecting cases short.
    gql::Subscription sub =
        gql::Subscribe<Ticks>(f.client, driver, Context::Background(), seen.OnEvent(),
                              {.variables = {{"count", gql::Int(2)}},
                               .OnStatus = seen.OnStatus(),
                               .initialBackoff = 1ms,
                               .idle = c.idle});
    // Blocks until the subscription is over, so the lists are complete when they are read. The end
    // is free of error even after a drop, since the second stream finished in good order.
    const Error end = sub.Wait();
    EXPECT_FALSE(end) << c.label << ": " << end.message();
    const std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.ticks, c.ticks) << c.label;
    ASSERT_EQ(seen.statuses.size(), c.statuses.size()) << c.label;
    // Parts of the texts are compared, because the message of a cut stream goes on with a byte
    // count. The sizes were asserted above, so the index is valid in both lists.
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_THAT(seen.statuses[i], HasSubstr(c.statuses[i])) << c.label;
    }
    const std::vector<Call> calls = f.fake->Calls();
    ASSERT_FALSE(calls.empty()) << c.label;
    EXPECT_TRUE(calls[0].stream) << c.label;
    ASSERT_NE(calls[0].header.Get("Accept"), nullptr);
    EXPECT_EQ(*calls[0].header.Get("Accept"), "text/event-stream") << c.label;
  }
}

TEST(FakeTransport, ASubscriptionThatMatchesNothingEndsWithTheMismatch) {
  Fixture f;
  f.fake->Expect({.operation = "viewer"}, Answer::Data(kAnn));
  Delivered seen;
  // A mismatch ends the subscription instead of leading to a new connection; otherwise Wait would
  // not return with this text.
  gql::Subscription sub = gql::Subscribe<Ticks>(f.client, Context::Background(), seen.OnEvent(),
                                                {.variables = {{"count", gql::Int(1)}}});
  EXPECT_EQ(sub.Wait().message(),
            R"(no expectation matches operation "tick", variables {"count":1}; nearest is #1 )"
            R"((operation "viewer"): operation is "tick", expected "viewer")");
}

TEST(FakeTransport, ServesManyThreadsAtOnce) {
  Fixture f;
  // Eight threads with 20 queries each make 160 calls, so the number of uses must not be limited.
  f.fake->Expect({.operation = "viewer"}, Answer::Data(kAnn), kAnyTimes);
  // No call names this operation. It stays at 0 of 40, which shows that the calls are counted for
  // the expectation they match and for no other.
  f.fake->Expect({.operation = "nobody"}, Answer::Data(kAnn), 40);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Each query has a record of its own, and the client is called directly because
        // Fixture::Viewer writes a shared member.
        ViewerQuery q;
        if (f.client.Query(Context::Background(), q, login("ann"))) ++failures;
      }
    });
  }
  // All threads must have ended before the counts are read, or 160 would not yet be reached.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(f.fake->Uses(0), 160);
  EXPECT_EQ(f.fake->Calls().size(), 160u);
  EXPECT_THAT(f.fake->Verify(),
              ElementsAre(R"(expectation #2 (operation "nobody") answered 0 of its 40 calls)"));
}

}  // namespace
}  // namespace nimbrel::testing
