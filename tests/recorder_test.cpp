// Recorded answers: exchanges recorded through a transport, secrets masked, and replayed
// from the file by operation and variables.
#include "nimbrel/testing/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/redact.h"
#include "nimbrel/graphql/subscription.h"
#include "nimbrel/testing/fake_transport.h"

namespace nimbrel::testing {
namespace {

namespace gql = graphql;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text given to NIMBREL_FIELD goes into the document as it stands and the member's own name
// otherwise becomes the field, so this yields "query($login:String!){viewer(login:
// $login){name}}", which the expectations match as operation "viewer".
struct ViewerQuery {
  struct Viewer {
    gql::String Name;
    NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Name))
  } Viewer;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(Viewer, "viewer(login: $login)"))
};

// Holds a secret in each direction: the password variable going out and the token field coming
// back are both masked by name, while the email stays readable.
struct LoginMutation {
  struct Login {
    gql::String Token;
    NIMBREL_RECORD(Login, NIMBREL_FIELD(Token))
  } Login;
  NIMBREL_RECORD(LoginMutation, NIMBREL_FIELD(Login, "login(email: $email, password: $password)"))
};

struct Ticks {
  struct Tick {
    gql::Int N;
    NIMBREL_RECORD(Tick, NIMBREL_FIELD(N))
  } Tick;
  NIMBREL_RECORD(Ticks, NIMBREL_FIELD(Tick))
};

// Wraps recorder and replaying fake alike, so recorded and replayed calls take the same path
// through the client and differ only in the transport beneath.
gql::Client clientOver(std::shared_ptr<ctxhttp::Transport> transport) {
  return gql::NewClient("http://api.test/graphql",
                        std::make_shared<const ctxhttp::HttpClient>(std::move(transport)),
                        gql::ErrorShape::Standard);
}

// Flattens a call into one string to compare: the name on success, "error: " and the message on
// failure. A caller that needs the error's kind passes a pointer, which is written on success too.
std::string viewer(const gql::Client& client, std::string_view login, Error* error = nullptr) {
  ViewerQuery q;
  const Error err =
      client.Query(Context::Background(), q, {{"login", gql::String(std::string(login))}});
  if (error != nullptr) *error = err;
  return err ? "error: " + err.message() : q.Viewer.Name.value;
}

std::string tempPath(const char* name) { return ::testing::TempDir() + name; }

// A server's stand-in, scripted, under the recorder.
struct Recording {
  Recording()
      : server(std::make_shared<FakeTransport>()),
        recorder(std::make_shared<RecordingTransport>(server)),
        client(clientOver(recorder)) {}

  // Members are initialised in this order, whatever the constructor's list says: the recorder
  // needs the server and the client needs the recorder. The tests keep both pointers to script
  // answers and to read lines after the client has taken its share.
  std::shared_ptr<FakeTransport> server;
  std::shared_ptr<RecordingTransport> recorder;
  gql::Client client;
};

TEST(RecordingTransport, RecordsEachExchangeWithItsSecretsMasked) {
  Recording r;
  r.server->Expect({.operation = "login"},
                   Answer::Data(R"({"login":{"token":"tok-123456"}})").WithHeader("X-Trace", "t1"));
  // This answer quotes the token from the login exchange and the key its own request carries, so
  // masking it depends on values learned outside this body.
  r.server->Expect({.operation = "viewer"},
                   Answer::Errors({"token tok-123456 has no viewer; key key-98765"}));
  LoginMutation m;
  ASSERT_FALSE(r.client.Mutate(
      Context::Background(), m,
      {{"email", gql::String("ann@example.test")}, {"password", gql::String("hunter22")}}));
  EXPECT_EQ(m.Login.Token.value, "tok-123456");  // the caller's answer is as it came

  // A header field named as a secret teaches the mask its value too.
  auto keyed = std::make_shared<const ctxhttp::HttpClient>(
      r.recorder, [](ctxhttp::Request& req) { req.header.Set("X-Api-Key", "key-98765"); });
  // The second client sits over the same recorder, so what was learned from the login still
  // applies and both exchanges land in one list.
  const gql::Client withKey =
      gql::NewClient("http://api.test/graphql", keyed, gql::ErrorShape::Standard);
  Error err;
  viewer(withKey, "ann", &err);
  EXPECT_EQ(err.kind(), ErrorKind::GraphQL);

  // Adjacent raw strings join, so these six literals make two elements. The "header" recorded is
  // the answer's; the request's X-Api-Key does not appear. The body is a JSON string inside JSON,
  // hence its escaped quotes.
  EXPECT_THAT(
      r.recorder->Lines(),
      ElementsAre(
          R"({"operation":"login","document":"mutation($email:String!$password:String!){login(email: $email, password: $password){token}}",)"
          R"("variables":{"email":"ann@example.test","password":"***"},"status":200,)"
          R"("header":{"Content-Type":"application/json","X-Trace":"t1"},"body":"{\"data\":{\"login\":{\"token\":\"***\"}}}"})",
          R"({"operation":"viewer","document":"query($login:String!){viewer(login: $login){name}}",)"
          R"("variables":{"login":"ann"},"status":200,"header":{"Content-Type":"application/json"},)"
          R"("body":"{\"data\":null,\"errors\":[{\"message\":\"token *** has no viewer; key ***\"}]}"})"));
}

TEST(RecordingTransport, ReplaysByOperationAndVariablesTheLastOfEachAsOftenAsAsked) {
  Recording r;
  // The two expectations for ann are alike, so only their order decides which answer comes first.
  r.server->Expect({.variables = R"({"login":"ann"})"},
                   Answer::Data(R"({"viewer":{"name":"Ann 1"}})"));
  r.server->Expect({.variables = R"({"login":"ann"})"},
                   Answer::Data(R"({"viewer":{"name":"Ann 2"}})"));
  r.server->Expect({.variables = R"({"login":"bob"})"}, Answer::Status(503, "busy"));
  r.server->Expect({.operation = "login"}, Answer::Data(R"({"login":{"token":"tok-1"}})"));
  EXPECT_EQ(viewer(r.client, "ann"), "Ann 1");
  EXPECT_EQ(viewer(r.client, "bob"), "error: unexpected status: 503 Service Unavailable");
  EXPECT_EQ(viewer(r.client, "ann"), "Ann 2");
  LoginMutation m;
  const gql::Variables secret{{"email", gql::String("ann@example.test")},
                              {"password", gql::String("hunter22")}};
  ASSERT_FALSE(r.client.Mutate(Context::Background(), m, secret));
  const std::string path = tempPath("replay.jsonl");
  ASSERT_FALSE(r.recorder->Save(path));
  std::ifstream saved(path);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // Four exchanges give four newlines, so the last line is ended as well.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(text.find("hunter22"), std::string::npos);
  EXPECT_EQ(text.find("tok-1"), std::string::npos);

  auto [fake, err] = Replay(path);
  ASSERT_FALSE(err) << err.message();
  const gql::Client replayed = clientOver(fake);
  // The file holds ann, bob, ann, login, but the calls here come as ann, ann, ann, bob: answers
  // are picked by variables, not by place in the file. The third ann call finds no further
  // recording and gets "Ann 2" again.
  EXPECT_EQ(viewer(replayed, "ann"), "Ann 1");
  EXPECT_EQ(viewer(replayed, "ann"), "Ann 2");
  EXPECT_EQ(viewer(replayed, "ann"), "Ann 2");
  EXPECT_EQ(viewer(replayed, "bob"), "error: unexpected status: 503 Service Unavailable");
  // Secrets compare masked, whatever their value.
  LoginMutation again;
  ASSERT_FALSE(replayed.Mutate(
      Context::Background(), again,
      {{"email", gql::String("ann@example.test")}, {"password", gql::String("other-pass")}}));
  // The file never held the real token, so a replayed caller receives the mask itself as the
  // value.
  EXPECT_EQ(again.Login.Token.value, "***");
  // Variables that were never recorded fail instead of borrowing another answer, and the message
  // names the closest recording and the variable that differs.
  EXPECT_EQ(viewer(replayed, "cy"),
            R"(error: no expectation matches operation "viewer", variables {"login":"cy"}; )"
            R"(nearest is #1 (operation "viewer", variables {"login":"ann"}): variables.login )"
            R"(is "cy", expected "ann")");
  std::remove(path.c_str());
}

TEST(RecordingTransport, RecordsBatchesDriversAndStreams) {
  Recording r;
  // With no variables named and kAnyTimes set, this one expectation answers the logins a, b and c
  // alike.
  r.server->Expect({.operation = "viewer"}, Answer::Data(R"({"viewer":{"name":"Ann"}})"),
                   kAnyTimes);
  r.server->Expect({.operation = "tick"},
                   Answer::Events({R"({"tick":{"n":1}})", R"({"tick":{"n":2}})"}));
  ViewerQuery a;
  ViewerQuery b;
  ViewerQuery c;
  std::vector<gql::Operation> ops{
      gql::Operation::Query(Context::Background(), a, {{"login", gql::String("a")}}),
      gql::Operation::Query(Context::Background(), b, {{"login", gql::String("b")}}),
  };
  gql::RunAll(r.client, ops);
  ctxhttp::Driver driver;
  // Waiting on the future puts this exchange's line before the stream's, which the indexes below
  // rely on.
  EXPECT_FALSE(gql::Async(r.client, driver)
                   .Query(Context::Background(), c, {{"login", gql::String("c")}}, gql::useFuture)
                   .get());
  std::vector<int> ticks;
  std::mutex mutex;
  const auto onTick = [&](Ticks& t, const Error&) {
    // The lock covers callbacks that run off the test's thread. The clear and the check below need
    // none, since they come after Wait() has returned.
    const std::lock_guard<std::mutex> lock(mutex);
    ticks.push_back(static_cast<int>(t.Tick.N));
  };
  EXPECT_FALSE(gql::Subscribe<Ticks>(r.client, driver, Context::Background(), onTick).Wait());
  const std::vector<std::string> lines = r.recorder->Lines();
  // Two batched operations, one asynchronous query and one stream make four lines: each batched
  // operation has its own, and the stream has a single line for both its events.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr(R"("variables":{"login":"a"})"));
  EXPECT_THAT(lines[1], HasSubstr(R"("variables":{"login":"b"})"));
  EXPECT_THAT(lines[2], HasSubstr(R"("variables":{"login":"c"})"));
  EXPECT_THAT(lines[3], HasSubstr(R"("header":{"Content-Type":"text/event-stream"})"));

  // The stream replays as it came.
  const std::string path = tempPath("stream.jsonl");
  ASSERT_FALSE(r.recorder->Save(path));
  auto [fake, err] = Replay(path);
  ASSERT_FALSE(err) << err.message();
  // Drops the live run's ticks; otherwise the replay would leave 1, 2, 1, 2.
  ticks.clear();
  EXPECT_FALSE(
      gql::Subscribe<Ticks>(clientOver(fake), driver, Context::Background(), onTick).Wait());
  EXPECT_THAT(ticks, ElementsAre(1, 2));
  std::remove(path.c_str());
}

TEST(RecordingTransport, MasksEachEventOfAStreamOnItsOwn) {
  struct Sessions {
    struct Session {
      gql::Int N;
      gql::String Token;
      NIMBREL_RECORD(Session, NIMBREL_FIELD(N), NIMBREL_FIELD(Token))
    } Session;
    NIMBREL_RECORD(Sessions, NIMBREL_FIELD(Session))
  };
  Recording r;
  // An empty expectation matches whatever operation arrives.
  r.server->Expect({}, Answer::Events({R"({"session":{"n":1,"token":"tok-abcdef"}})"}));
  std::string token;
  EXPECT_FALSE(
      gql::Subscribe<Sessions>(r.client, Context::Background(), [&](Sessions& s, const Error&) {
        token = s.Session.Token.value;
      }).Wait());
  EXPECT_EQ(token, "tok-abcdef");
  ASSERT_EQ(r.recorder->Lines().size(), 1u);
  // The body as a whole is event-stream text, not JSON, so the token can only be found by name
  // within an event's data. In the raw string \n is two characters, as the recorded JSON escapes
  // it.
  EXPECT_THAT(
      r.recorder->Lines()[0],
      HasSubstr(
          R"("body":"event: next\ndata: {\"data\":{\"session\":{\"n\":1,\"token\":\"***\"}}}\n\nevent: complete\ndata:\n\n")"));
}

TEST(Replay, RefusesWhatIsNoRecording) {
  const std::string path = tempPath("bad.jsonl");
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {R"({"operation":"a","variables":{},"status":200,"header":{},"body":""})"
       "\n\n"
       R"({"operation":"b","variables":{},"status":"200","header":{},"body":""})",
       path + ":3: not a recorded exchange"},
      {"not json", path + ":1: not a recorded exchange"},
      {R"({"variables":[],"status":200,"header":{}})", path + ":1: not a recorded exchange"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // Replay reads it, and opening it truncates what the previous case left.
    std::ofstream(path) << c.text;
    auto [fake, err] = Replay(path);
    EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << c.text;
    EXPECT_EQ(err.message(), c.error);
  }
  std::remove(path.c_str());
  // With the file gone the failure is one of reading, not of format: the message carries no line
  // number and the transport is null.
  auto [fake, err] = Replay(path);
  EXPECT_EQ(err.message(), "cannot read the recording " + path);
  EXPECT_EQ(fake, nullptr);
}

TEST(RecordingTransport, SaveFailsWhereItCannotWrite) {
  Recording r;
  // The parent directory does not exist, so the file cannot be created; the failure comes back as
  // an Error that names the path.
  const Error err = r.recorder->Save("/nonexistent-dir/recording.jsonl");
  EXPECT_EQ(err.message(), "cannot write the recording /nonexistent-dir/recording.jsonl");
}

}  // namespace
}  // namespace nimbrel::testing
