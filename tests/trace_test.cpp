// The trace link: one event per exchange, with libcurl's phases in order, over HTTP/1.1
// and HTTP/2.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/graphql/trace.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Its one field is mapped to the name "echo", which is why the first test expects the document
// "query Echo{echo}".
struct EchoQuery {
  String Echo;
  NIMBREL_RECORD(EchoQuery, NIMBREL_FIELD(Echo, "echo"))
};

// What a sink keeps of each event.
struct Kept {
  std::string span;
  int attempt, status;
  ctxhttp::Timings timings;
  std::map<std::string, std::string> attributes;
};

// The link holds `kept` by reference, so the vector must outlive every request made through it.
// Attributes are copied into a map of strings, which lets tests look them up by key after the
// exchange is over.
std::shared_ptr<Link> Keep(std::vector<Kept>& kept) {
  return NewTrace([&kept](const TraceEvent& e) {
    auto attributes = e.attributes();
    kept.push_back(
        {e.spanName(), e.attempt, e.status, e.timings, {attributes.begin(), attributes.end()}});
  });
}

// Each phase is compared with the one after it, so the timings are read as points on one clock,
// not as separate durations. Without TLS the tls value must be exactly zero, so it is left out of
// the chain and connect is compared with firstByte directly.
void ExpectPhasesInOrder(const ctxhttp::Timings& t, bool tls) {
  EXPECT_LE(t.nameLookup, t.connect);
  if (tls) {
    EXPECT_LE(t.connect, t.tls);
    EXPECT_LE(t.tls, t.firstByte);
  } else {
    EXPECT_EQ(t.tls, 0us);
    EXPECT_LE(t.connect, t.firstByte);
  }
  EXPECT_LE(t.firstByte, t.total);
  EXPECT_GT(t.total, 0us);
  EXPECT_GT(t.bytesSent, 100);
  EXPECT_GT(t.bytesReceived, 20);
}

TEST(TraceTest, OverHttp11EveryAttemptIsAnEventWithItsPhasesInOrder) {
  testing::LoopbackServer server;
  int answered = 0;
  server.SetHandler([&](const testing::RecordedRequest&, testing::ServerResponse& res) {
    // Only the first request gets the 503; the retry finds the counter at 1 and is answered with
    // data.
    if (answered++ == 0) {
      res.status = 503;
      return;
    }
    res.set_content(R"({"data":{"echo":"hi"}})", "application/json");
  });
  Client client = NewClient(server.Url("/graphql"));
  std::vector<Kept> kept;
  // The retry comes ahead of the trace, so each attempt passes through the trace link and is kept
  // as its own event.
  client.Links = {NewRetry({.baseDelay = 1ms}), Keep(kept)};
  EchoQuery q;
  ASSERT_FALSE(client.Query(Context::Background(), q, {}, "Echo"));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].status, 503);
  EXPECT_EQ(kept[0].attributes["error.type"], "HttpStatus");
  EXPECT_FALSE(kept[0].timings.reused);
  EXPECT_TRUE(kept[1].timings.reused);
  // Uses count because operator[] on the map would insert an empty value for a missing key.
  EXPECT_EQ(kept[1].attributes.count("error.type"), 0u);
  for (Kept& k : kept) {
    SCOPED_TRACE(k.attempt);
    EXPECT_EQ(k.span, "query Echo");
    EXPECT_EQ(k.timings.httpVersion, "1.1");
    ExpectPhasesInOrder(k.timings, false);
    EXPECT_EQ(k.attributes["network.protocol.version"], "1.1");
    EXPECT_EQ(k.attributes["graphql.operation.type"], "query");
    EXPECT_EQ(k.attributes["graphql.operation.name"], "Echo");
    EXPECT_EQ(k.attributes["graphql.document"], "query Echo{echo}");
    EXPECT_EQ(k.attributes["url.full"], server.Url("/graphql"));
    EXPECT_EQ(k.attributes["server.address"], "127.0.0.1");
    EXPECT_EQ(k.attributes["http.request.method"], "POST");
    // Attempts count from 1 and resends from 0: the first attempt reports "0", the retry "1".
    EXPECT_EQ(k.attributes["http.request.resend_count"], std::to_string(k.attempt - 1));
  }
}

TEST(TraceTest, OverHttp2ABatchGivesOneEventPerMemberWithTheTlsPhase) {
  if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2)) {
    FAIL() << "libcurl without HTTP/2";
  }
  testing::TestCa ca;
  auto server =
      std::make_unique<testing::Http2Server>(ca);  // throws, failing the test, without node
  auto http =
      std::make_shared<const ctxhttp::HttpClient>(ctxhttp::NewTransport({.caFile = ca.certFile()}));
  Client client = NewClient(server->Url("/graphql"), http);
  std::vector<Kept> kept;
  client.Links = {Keep(kept)};
  std::vector<EchoQuery> records(3);
  std::vector<Operation> ops;
  for (auto& r : records) ops.push_back(Operation::Query(Context::Background(), r));
  RunAll(client, ops);
  ASSERT_EQ(kept.size(), 3u);
  int reused = 0;
  for (Kept& k : kept) {
    EXPECT_EQ(k.status, 200);
    EXPECT_EQ(k.timings.httpVersion, "2");
    EXPECT_EQ(k.attributes["network.protocol.version"], "2");
    // A member on a reused connection made no handshake of its own, so the TLS phase order is
    // checked only for the one that opened the connection.
    if (k.timings.reused) {
      ++reused;
    } else {
      ExpectPhasesInOrder(k.timings, true);
    }
  }
  EXPECT_EQ(reused, 2);  // the members share one connection
}

TEST(TraceTest, AnExchangeWithoutAResponseIsAnEventToo) {
  const auto [fd, port] = testing::ListenOnLoopback();
  // Closing the listener leaves a port that was just free with nothing accepting on it, so the
  // connection fails before any response.
  close(fd);
  Client client = NewClient("http://127.0.0.1:" + std::to_string(port) + "/graphql");
  std::vector<Kept> kept;
  client.Links = {Keep(kept)};
  EchoQuery q;
  EXPECT_EQ(client.Mutate(Context::Background(), q).kind(), ErrorKind::Transport);
  ASSERT_EQ(kept.size(), 1u);
  // No operation name is passed here, so the span ends in the field name "echo", not in a name
  // such as "Echo".
  EXPECT_EQ(kept[0].span, "mutation echo");
  EXPECT_EQ(kept[0].status, 0);
  EXPECT_EQ(kept[0].attributes["error.type"], "Transport");
  // Without a response the status attribute is absent, not present with a value of 0.
  EXPECT_EQ(kept[0].attributes.count("http.response.status_code"), 0u);
}

}  // namespace
}  // namespace nimbrel::graphql
