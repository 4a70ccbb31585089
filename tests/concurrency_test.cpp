// Many exchanges at once: threads sharing one client, and batches on one thread.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::Http2Server;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;
using nimbrel::testing::TestCa;
using ::testing::HasSubstr;

// AnswerViewer gives the login's length in bytes as the age, so a record that mixes two answers
// shows whenever the lengths differ.
struct Viewer {
  String Login;
  Int Age;
  NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login, "login"), NIMBREL_FIELD(Age, "age"))
};
struct ViewerQuery {
  Viewer V;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(V, "viewer(login: $login)"))
};

// The login variable of a request body.
std::string LoginOf(const std::string& body) {
  // The key includes the quotes and the colon, so it matches the variable "login":"ann" and not
  // the words login: $login in the query text. A body without it gives an empty string. The value
  // ends at the next quote, so logins used here must need no escaping.
  const std::string key = R"("login":")";
  std::size_t start = body.find(key);
  if (start == std::string::npos) return {};
  start += key.size();
  return body.substr(start, body.find('"', start) - start);
}

// Answers a viewer query with the login it asked for and that login's length as the age.
void AnswerViewer(const RecordedRequest& req, ServerResponse& res) {
  const std::string login = LoginOf(req.body);
  res.set_content(R"({"data":{"viewer":{"login":")" + login + R"(","age":)" +
                      std::to_string(login.size()) + "}}}",
                  "application/json");
}

std::shared_ptr<const ctxhttp::HttpClient> ClientOver(ctxhttp::TransportOptions options) {
  return std::make_shared<const ctxhttp::HttpClient>(ctxhttp::NewTransport(std::move(options)));
}

// --- threads ---

TEST(ClientThreads, SixteenThreadsShareOneClientAndKeepTheirConnections) {
  LoopbackServer server;
  server.SetHandler(AnswerViewer);
  const Client client = NewClient(server.Url("/graphql"));
  constexpr int kThreads = 16;
  constexpr int kEach = 20;
  // Wrong answers only leave the sum short; the worker threads make no assertions themselves.
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // No two queries share a login, so an answer that lands in another thread's record shows.
        // The lengths run from 7 (user0-0) to 9 (user15-19), which the age check covers as well.
        const std::string login = "user" + std::to_string(t) + "-" + std::to_string(i);
        ViewerQuery q;
        Error err = client.Query(Context::Background(), q, {{"login", String(login)}});
        if (!err && q.V.Login.value == login && q.V.Age.value == static_cast<int>(login.size())) {
          ++right;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), kThreads * kEach) << "every answer in its own record";
  // A thread waits for each answer before it sends its next query, so sixteen connections are
  // enough for the 320 exchanges; more would mean that finished ones were not reused.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads)) << "at most one per thread";
}

TEST(ClientThreads, ACancelFromAnotherThreadEndsTheExchange) {
  LoopbackServer server;
  server.Stall();
  const Client client = NewClient(server.Url("/graphql"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  auto start = std::chrono::steady_clock::now();
  // The thread takes its own copy of the context, while err is shared by reference and so is read
  // only after the join.
  std::thread caller([&, ctx = ctx] {
    ViewerQuery q;
    err = client.Query(ctx, q, {{"login", String("ann")}});
  });
  // The cancel has to meet an exchange that is under way: given earlier, it would show only what a
  // context cancelled beforehand does.
  ASSERT_TRUE(server.WaitForRequests(1));
  cancel();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(err.kind(), ErrorKind::Canceled);
  EXPECT_EQ(err.message(), "context canceled");
}

// --- batches ---

TEST(Batch, FailingAndCancelledMembersLeaveTheOthersAlone) {
  LoopbackServer server;
  // The handler holds its own reference, so the flag lives as long as the handler does. Setting it
  // lets a stalled handler leave early once the batch is over.
  auto released = std::make_shared<std::atomic<bool>>(false);
  server.SetHandler([released](const RecordedRequest& req, ServerResponse& res) {
    const std::string login = LoginOf(req.body);
    if (login == "fail") {
      res.status = 500;
      res.set_content("down", "text/plain");
    } else if (login == "stall") {
      // Gives up after 500 waits of 10 ms, about five seconds, if the flag is never set.
      for (int i = 0; i < 500 && !*released; ++i) std::this_thread::sleep_for(10ms);
      AnswerViewer(req, res);
    } else {
      AnswerViewer(req, res);
    }
  });
  Client client = NewClient(server.Url("/graphql"));
  std::vector<std::string> lines;
  // Appends without a lock, so the batch must log from one thread at a time.
  client.Log = [&](std::string_view line) { lines.emplace_back(line); };

  auto [stallCtx, cancelStall] = WithCancel(Context::Background());
  auto [doneCtx, cancelDone] = WithCancel(Context::Background());
  // Cancelled before the batch starts: this member must fail without sending a request, which the
  // loop over the server's recorded requests confirms.
  cancelDone();
  ViewerQuery ann;
  ViewerQuery fail;
  ViewerQuery stall;
  ViewerQuery bob;
  ViewerQuery never;
  std::vector<Operation> ops{
      Operation::Query(Context::Background(), ann, {{"login", String("ann")}}),
      Operation::Query(Context::Background(), fail, {{"login", String("fail")}}),
      Operation::Query(stallCtx, stall, {{"login", String("stall")}}),
      Operation::Query(Context::Background(), bob, {{"login", String("bob")}}),
      Operation::Query(doneCtx, never, {{"login", String("never")}}),
  };
  std::thread canceller([&, cancel = cancelStall] {
    // Waits for four requests, not five, since the member cancelled beforehand sends none. The
    // pause gives the other answers time to come in. The cancel runs even when the wait fails, so
    // the stalled member is still ended.
    if (server.WaitForRequests(4)) std::this_thread::sleep_for(20ms);
    cancel();
  });
  RunAll(client, ops);
  canceller.join();
  *released = true;

  EXPECT_FALSE(ops[0].error) << ops[0].error.message();
  EXPECT_EQ(ann.V.Login.value, "ann");
  EXPECT_EQ(ops[1].error.kind(), ErrorKind::HttpStatus);
  EXPECT_EQ(ops[1].error.message(), "unexpected status: 500 Internal Server Error");
  EXPECT_EQ(ops[2].error.kind(), ErrorKind::Canceled);
  EXPECT_EQ(stall.V.Login.value, "");
  EXPECT_FALSE(ops[3].error) << ops[3].error.message();
  EXPECT_EQ(bob.V.Login.value, "bob");
  EXPECT_EQ(bob.V.Age.value, 3);
  EXPECT_EQ(ops[4].error.kind(), ErrorKind::Canceled);
  for (const RecordedRequest& r : server.requests()) EXPECT_NE(LoginOf(r.body), "never");

  // Every exchange's lines whole and in order: its request heading and body together, and
  // for a 200 its response heading, body and separator together.
  const std::string kRequest = R"({"debug>>>>": "request body"})";
  const std::string kResponse = R"({"debug>>>>": "response body"})";
  // The failed and the cancelled member are included, since both had sent their requests. A line
  // of another member between heading and body would make the check on the previous line fail.
  for (const char* login : {"ann", "fail", "stall", "bob"}) {
    auto body = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(R"({"query":)") && LoginOf(l) == login;
    });
    ASSERT_NE(body, lines.end()) << login;
    EXPECT_EQ(*std::prev(body), kRequest) << login;
  }
  for (const char* login : {"ann", "bob"}) {
    auto answer = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(R"({"data":)") && l.find(login) != std::string::npos;
    });
    ASSERT_NE(answer, lines.end()) << login;
    EXPECT_EQ(*std::prev(answer), kResponse) << login;
    ASSERT_NE(std::next(answer), lines.end()) << login;
    EXPECT_EQ(*std::next(answer), "----------------------\n") << login;
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kResponse), 2) << "only the 200 answers";
}

TEST(Batch, OverHttp1ConnectionsToOneHostAreBounded) {
  struct Case {
    long limit;
    std::size_t members;
  };
  // With a limit of 2, six members have to take turns on the connections; with a limit of 6 they
  // can all be in flight at once.
  for (const Case c : {Case{2, 6}, Case{6, 6}}) {
    LoopbackServer server;
    auto inFlight = std::make_shared<std::atomic<std::size_t>>(0);
    auto most = std::make_shared<std::atomic<std::size_t>>(0);
    server.SetHandler([=](const RecordedRequest& req, ServerResponse& res) {
      const std::size_t now = ++*inFlight;
      // Raises the maximum to now unless it is already that high. A failed exchange reloads m, so
      // the loop also ends once another handler has stored a value at least as large.
      for (std::size_t m = *most; now > m && !most->compare_exchange_weak(m, now);) {
      }
      // Hold each request until as many as the limit allows are in, or a while has passed.
      for (int i = 0; i < 100 && *inFlight < static_cast<std::size_t>(c.limit); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(20ms);
      // Counted down before the answer goes out, so the next request on this connection cannot
      // overlap with this one in the count and push the maximum past the limit.
      --*inFlight;
      AnswerViewer(req, res);
    });
    const Client client =
        NewClient(server.Url("/graphql"), ClientOver({.maxConnectionsPerHost = c.limit}));
    // Sized once, before the operations are made: each operation fills its own element, and
    // growing the vector afterwards would move the records.
    std::vector<ViewerQuery> records(c.members);
    std::vector<Operation> ops;
    for (std::size_t i = 0; i < c.members; ++i) {
      ops.push_back(Operation::Query(Context::Background(), records[i],
                                     {{"login", String("u" + std::to_string(i))}}));
    }
    RunAll(client, ops);
    for (std::size_t i = 0; i < c.members; ++i) {
      EXPECT_FALSE(ops[i].error) << ops[i].error.message();
      EXPECT_EQ(records[i].V.Login.value, "u" + std::to_string(i));
    }
    // Checks for equality, so a batch that uses fewer connections than it may fails too.
    EXPECT_EQ(most->load(), static_cast<std::size_t>(c.limit)) << "limit " << c.limit;
    EXPECT_LE(server.connections(), static_cast<std::size_t>(c.limit)) << "limit " << c.limit;
  }
}

struct Echo {
  String Body;
  Int Session;
  Int InFlight;
  NIMBREL_RECORD(Echo, NIMBREL_FIELD(Body, "echo"), NIMBREL_FIELD(Session, "session"),
                 NIMBREL_FIELD(InFlight, "inFlight"))
};

TEST(Batch, OverHttp2TheMembersShareOneConnection) {
  if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2)) {
    FAIL() << "libcurl without HTTP/2";
  }
  TestCa ca;
  auto server = std::make_unique<Http2Server>(ca);  // throws, failing the test, without node
  auto http = ClientOver({.caFile = ca.certFile()});
  const Client client = NewClient(server->Url("/graphql"), http);
  constexpr int kMembers = 10;
  std::vector<Echo> records(kMembers);
  std::vector<Operation> ops;
  ops.reserve(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    ops.push_back(Operation::Query(Context::Background(), records[i],
                                   {{"n", String("member" + std::to_string(i))}}));
  }
  RunAll(client, ops);
  for (int i = 0; i < kMembers; ++i) {
    EXPECT_FALSE(ops[i].error) << ops[i].error.message();
    EXPECT_THAT(records[i].Body.value, HasSubstr("\"member" + std::to_string(i) + "\""));
    EXPECT_EQ(records[i].Session.value, 1);
  }
  // Sent through the same HTTP client, so it can reuse the batch's connection; a new one would
  // raise the very session count it asks for.
  auto [stats, err] = ctxhttp::Do(Context::Background(), http.get(),
                                  {.method = "GET", .url = server->Url("/stats")});
  ASSERT_FALSE(err) << err.message();
  // The comma here and the closing brace in the next check end the numbers, so a count of 10 is
  // not taken for 1.
  EXPECT_THAT(stats.body, HasSubstr(R"("sessions":1,)")) << "one connection for all members";
  EXPECT_THAT(stats.body, ::testing::Not(HasSubstr(R"("maxInFlight":1})")))
      << "the members were in flight together: " << stats.body;
}

}  // namespace
}  // namespace nimbrel::graphql
