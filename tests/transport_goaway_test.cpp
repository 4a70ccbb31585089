// HTTP/2 requests that a server's GOAWAY left unprocessed are sent once more on another
// connection, whatever their method; a request the server may have processed is not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using nimbrel::testing::Http2Server;
using nimbrel::testing::TestCa;
using ::testing::HasSubstr;

class GoawayTest : public ::testing::Test {
 protected:
  // Starts h2_server.js in `modes`; false, the test failed, when node cannot run it.
  bool Serve(std::vector<std::string> modes) {
    try {
      server_ = std::make_unique<Http2Server>(ca_, std::move(modes));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return false;
    }
    return true;
  }

  // A POST whose body is `body`, which the server echoes.
  Request Post(const std::string& body, bool sendOnce) {
    auto [request, err] = NewPost(Context::Background(), server_->Url("/q"), "text/plain", body);
    EXPECT_FALSE(err) << err.message();
    request.sendOnce = sendOnce;
    return request;
  }

  // Every result answered with the echo of its body, bodies_[i].
  void ExpectEchoes(const std::vector<Result<Response>>& results) {
    ASSERT_EQ(results.size(), bodies_.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_FALSE(results[i].error) << i << ": " << results[i].error.message();
      EXPECT_THAT(results[i].value.body, HasSubstr("\"echo\":\"" + bodies_[i] + "\"")) << i;
    }
  }

  // How many requests the server read to their end, each counted once.
  std::string Processed() {
    auto [resp, err] = Do(Context::Background(), &client_, Request{.url = server_->Url("/stats")});
    EXPECT_FALSE(err) << err.message();
    const std::size_t at = resp.body.find("\"processed\":");
    return at == std::string::npos ? resp.body : resp.body.substr(at);
  }

  TestCa ca_;
  std::unique_ptr<Http2Server> server_;
  HttpClient client_{NewTransport({.caFile = ca_.certFile()})};
  std::vector<std::string> bodies_;
};

class GoawayAfterAnswerTest : public GoawayTest, public ::testing::WithParamInterface<bool> {};

// The server ends each connection with a GOAWAY right after its fifth answer, so the next
// request often goes out on that connection before the GOAWAY arrives: libcurl fails it
// with "Error in the HTTP2 framing layer", although the server never saw it. Each is
// answered once, mutations (sent once) too.
TEST_P(GoawayAfterAnswerTest, EveryRequestIsAnsweredAndProcessedOnce) {
  if (!Serve({"goaway=5", "late", "delay=0"})) return;
  constexpr int kCount = 400;
  std::vector<Result<Response>> results;
  for (int i = 0; i < kCount; ++i) {
    bodies_.push_back(std::to_string(i));
    results.push_back(Do(Context::Background(), &client_, Post(bodies_.back(), GetParam())));
  }
  ExpectEchoes(results);
  EXPECT_EQ(Processed(), "\"processed\":400}");
}

INSTANTIATE_TEST_SUITE_P(SentOnceOrNot, GoawayAfterAnswerTest, ::testing::Bool());

// libcurl counts the streams it sends again over an easy handle's whole life and fails
// every one past the fifth: rounds of batches (or driver exchanges) on one transport,
// which reuse their handles, must not run into it. The server takes seven streams a
// connection, so that members of every other round or so go out above a GOAWAY's last
// stream; a round of five needs one connection more at most.
class GoawayRoundsTest : public GoawayTest, public ::testing::WithParamInterface<bool> {
 protected:
  // `count` POSTs at once through RoundTripAll or a driver.
  std::vector<Result<Response>> Round(Driver& driver, std::size_t count) {
    bodies_.clear();
    for (std::size_t i = 0; i < count; ++i) bodies_.push_back(std::to_string(i));
    if (!GetParam()) {
      std::vector<Request> requests;
      for (const std::string& body : bodies_) requests.push_back(Post(body, false));
      return client_.SendAll(requests);
    }
    std::vector<std::promise<Result<Response>>> done(count);
    for (std::size_t i = 0; i < count; ++i) {
      Start(driver, &client_, Post(bodies_[i], false),
            [&out = done[i]](Result<Response> r) { out.set_value(std::move(r)); });
    }
    std::vector<Result<Response>> results;
    results.reserve(count);
    for (auto& d : done) results.push_back(d.get_future().get());
    return results;
  }
};

TEST_P(GoawayRoundsTest, RoundsAfterRoundsOfUnprocessedStreamsAllSucceed) {
  if (!Serve({"goaway=7", "late", "delay=0"})) return;
  Driver driver;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ExpectEchoes(Round(driver, 5));
    if (HasFailure()) return;
  }
  EXPECT_EQ(Processed(), "\"processed\":200}");
}

INSTANTIATE_TEST_SUITE_P(BatchOrDriver, GoawayRoundsTest, ::testing::Bool());

// libcurl sends a refused stream again itself, but counts such sends over an easy
// handle's whole life and fails the sixth: every second stream refused, one request after
// another, must not run into it.
TEST_F(GoawayTest, RefusedStreamsAreSentAgainHoweverManyCameBefore) {
  if (!Serve({"refuse=2", "delay=0"})) return;
  std::vector<Result<Response>> results;
  for (int i = 0; i < 40; ++i) {
    bodies_.push_back(std::to_string(i));
    results.push_back(Do(Context::Background(), &client_, Post(bodies_.back(), false)));
  }
  ExpectEchoes(results);
  EXPECT_EQ(Processed(), "\"processed\":40}");
}

// One request alone (RoundTrip), in a batch (RoundTripAll) or on a driver (Begin), each of
// which keeps its own book of GOAWAYs.
enum class Way { Alone, Batch, Driver };

Result<Response> SendBy(Way way, const HttpClient& client, Request request) {
  if (way == Way::Alone) return Do(Context::Background(), &client, request);
  if (way == Way::Batch) return std::move(client.SendAll({&request, 1}).front());
  Driver driver;
  std::promise<Result<Response>> done;
  Start(driver, &client, std::move(request),
        [&done](Result<Response> r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

// The first connections send a GOAWAY that names no stream as soon as they open, so the
// request that went out on one was never processed. Telling that takes libcurl's texts for
// the connection, the stream and the GOAWAY: when a libcurl words them otherwise, these
// requests fail where they must be answered.
TEST_F(GoawayTest, ARequestAGoawayLeftUnprocessedIsSentOnceMoreAndOnlyOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> modes;
    bool answered;  // by the second connection; otherwise the request fails, never processed
  };
  const Case cases[] = {
      {"one GOAWAY", {"unprocessed=1", "delay=0"}, true},
      // A shutdown announced first (naming every stream) and then the true last stream: the
      // later GOAWAY is the one that holds.
      {"a second GOAWAY", {"unprocessed=1", "graceful", "delay=0"}, true},
      // Left unprocessed on its second connection too: not sent a third time.
      {"unprocessed twice", {"unprocessed=2", "delay=0"}, false},
  };
  for (const Case& c : cases) {
    for (Way way : {Way::Alone, Way::Batch, Way::Driver}) {
      for (bool sendOnce : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + ", way " + std::to_string(static_cast<int>(way)) +
                     (sendOnce ? ", sent once" : ""));
        if (!Serve(c.modes)) return;
        // A client of its own each time: no connection outlives its server.
        client_ = HttpClient(NewTransport({.caFile = ca_.certFile()}));
        Result<Response> result = SendBy(way, client_, Post("q", sendOnce));
        if (c.answered) {
          ASSERT_FALSE(result.error) << result.error.message();
          EXPECT_THAT(result.value.body, HasSubstr("\"session\":2,"));
          EXPECT_EQ(Processed(), "\"processed\":1}");
        } else {
          EXPECT_TRUE(result.error);
          EXPECT_EQ(Processed(), "\"processed\":0}");
        }
      }
    }
  }
}

// The second request on a connection is read and then the connection dropped, after a
// GOAWAY that names it as processed: a request sent once fails and is not sent again.
TEST_F(GoawayTest, ARequestTheGoawayCoversIsNotSentAgain) {
  if (!Serve({"goaway=2", "drop"})) return;
  Result<Response> first = Do(Context::Background(), &client_, Post("first", true));
  ASSERT_FALSE(first.error) << first.error.message();
  Result<Response> second = Do(Context::Background(), &client_, Post("second", true));
  EXPECT_TRUE(second.error);
  EXPECT_EQ(Processed(), "\"processed\":2}");
}

}  // namespace
}  // namespace nimbrel::ctxhttp
