// Post and Do over a transport that keeps what it is given.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"

namespace nimbrel::ctxhttp {
namespace {

using ::testing::StartsWith;

// A transport that keeps what it was given and answers as told.
class FakeTransport : public Transport {
 public:
  // By default each send succeeds with 200 and no error. A test that needs a failure, or something
  // to happen in the middle of a send, replaces this function before it sends.
  std::function<Result<Response>(const Request&)> answer = [](const Request&) {
    Result<Response> r;
    r.value.statusCode = 200;
    r.value.status = "200 OK";
    return r;
  };
  std::vector<Request> seen;
  // Filled together with seen, so bodies[i] belongs to seen[i]. These are owned strings, so a
  // check made after the call doesn't depend on how long the bytes behind request.body live.
  std::vector<std::string> bodies;

  Result<Response> RoundTrip(const Request& request) override {
    // Recorded before answer runs, so a send that is told to fail still shows up in seen.
    seen.push_back(request);
    bodies.emplace_back(request.body);
    return answer(request);
  }
  // Counts the batches it was handed, then sends them as Transport does.
  std::vector<Result<Response>> RoundTripAll(std::span<const Request> requests) override {
    ++batches;
    // The qualified name calls the base version directly; an unqualified call would come back to
    // this override and never end.
    return Transport::RoundTripAll(requests);
  }
  int batches = 0;
};

TEST(PostTest, BuildsOnePostWithTheBodyTypeAndCarriesTheContext) {
  auto fake = std::make_shared<FakeTransport>();
  HttpClient client(fake);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The length is given because the body holds a NUL: 7 bytes of JSON, a newline, the NUL and a z
  // make 10. Built from the pointer alone, the view would end after 8 bytes and the test would
  // miss a body cut short at the NUL.
  auto [resp, err] = Post(ctx, &client, "http://example.test/graphql", "application/json",
                          std::string_view("{\"a\":1}\n\0z", 10));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.status, "200 OK");
  ASSERT_EQ(fake->seen.size(), 1u);
  const Request& sent = fake->seen[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://example.test/graphql");
  EXPECT_EQ(fake->bodies[0], std::string_view("{\"a\":1}\n\0z", 10));
  ASSERT_NE(sent.header.Get("content-type"), nullptr);
  EXPECT_EQ(*sent.header.Get("Content-Type"), "application/json");
  // Exactly one header entry: Post adds the content type and nothing else that a transport would
  // see.
  EXPECT_EQ(std::distance(sent.header.begin(), sent.header.end()), 1);
  EXPECT_FALSE(sent.ctx.Done());
  // Cancelled only after the send, so the recorded copy of the request must share its state with
  // ctx, not hold a snapshot of it.
  cancel();
  EXPECT_TRUE(sent.ctx.Done()) << "the request must carry the caller's context";
}

TEST(PostTest, AnAddressThatDoesNotParseSendsNothing) {
  // Each row fails in its own way: port 99999 is above the limit of 65535, one bracket is never
  // closed, one host holds a space. The last is well formed but has a scheme that is refused, and
  // it must be reported with the same prefix.
  const char* const kBad[] = {
      "",
      "not a url",
      "example.test/graphql",  // no scheme
      "http://[::1/graphql",
      "http://exa mple.test/",
      "http://example.test:99999/",
      "unknownscheme://example.test/",
  };
  for (const char* url : kBad) {
    auto fake = std::make_shared<FakeTransport>();
    HttpClient client(fake);
    auto [resp, err] = Post(Context::Background(), &client, url, "application/json", "{}");
    EXPECT_TRUE(err) << url;
    // Only the prefix is fixed and the reason after it is left open. For the empty address the
    // prefix is parse "": with nothing between the quotes.
    EXPECT_THAT(err.message(), StartsWith("parse \"" + std::string(url) + "\": ")) << url;
    EXPECT_TRUE(fake->seen.empty()) << url;
    EXPECT_EQ(resp.statusCode, 0) << url;
  }
}

TEST(DoTest, SendsACopyThatCarriesTheContextAndLeavesTheRequestAlone) {
  auto fake = std::make_shared<FakeTransport>();
  HttpClient client(fake);
  Request request;
  request.method = "PUT";
  request.url = "http://example.test/x";
  request.header.Set("X-Keep", "1");
  request.body = "payload";
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [resp, err] = Do(ctx, &client, request);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(fake->seen.size(), 1u);
  EXPECT_EQ(fake->seen[0].method, "PUT");
  EXPECT_EQ(fake->bodies[0], "payload");
  ASSERT_NE(fake->seen[0].header.Get("X-Keep"), nullptr);
  cancel();
  EXPECT_TRUE(fake->seen[0].ctx.Done());
  EXPECT_FALSE(request.ctx.Done()) << "the caller's request keeps its own context";
}

// The client's editor edits a copy of every request, alone or in a batch; a batch reaches
// the transport as one, so that a transport that sends at once still can.
TEST(HttpClientTest, TheEditorSeesEveryRequestAndABatchStaysOne) {
  auto fake = std::make_shared<FakeTransport>();
  // Counts across single and batched sends alike, so the stamped numbers also give the order in
  // which requests were edited.
  int edits = 0;
  const HttpClient client(fake, [&](Request& r) {
    r.header.Set("X-Edit", std::to_string(++edits));
    r.header.Del("X-Drop");
  });
  Request request{.method = "POST", .url = "http://example.test/x"};
  request.header.Set("X-Drop", "secret");
  ASSERT_FALSE(Do(Context::Background(), &client, request).error);
  const std::vector<Request> batch(3, request);
  for (const auto& result : DoAll(&client, batch)) ASSERT_FALSE(result.error);

  // The single Do must not pass through RoundTripAll, or this would be 2.
  EXPECT_EQ(fake->batches, 1);
  ASSERT_EQ(fake->seen.size(), 4U);
  for (std::size_t i = 0; i < fake->seen.size(); ++i) {
    const std::string* edit = fake->seen[i].header.Get("X-Edit");
    ASSERT_NE(edit, nullptr);
    // The single send is stamped 1 and the three of the batch 2, 3 and 4, so seen[i] carries i +
    // 1.
    EXPECT_EQ(*edit, std::to_string(i + 1));
    EXPECT_EQ(fake->seen[i].header.Get("X-Drop"), nullptr);
  }
  ASSERT_NE(request.header.Get("X-Drop"), nullptr) << "the caller's request stays as it was";
  EXPECT_EQ(request.header.Get("X-Edit"), nullptr);
  EXPECT_NE(batch[0].header.Get("X-Drop"), nullptr);
}

TEST(DoTest, AFinishedContextExplainsAFailedSend) {
  struct Case {
    const char* name;
    bool cancelWhileSending;
    bool sendFails;
    const char* wantError;  // empty: success
  };
  const Case kCases[] = {
      {"failure, context live", false, true, "boom"},
      {"failure, context finished", true, true, "context canceled"},
      {"response, context finished", true, false, ""},
  };
  for (const Case& c : kCases) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto fake = std::make_shared<FakeTransport>();
    // The init capture gives the lambda its own copy of cancel. The rest, c included, is held by
    // reference, which holds because Do runs within the same turn of the loop.
    fake->answer = [&, cancel = cancel](const Request&) {
      // Cancelling here means the context is live when Do starts and finished by the time the
      // transport returns.
      if (c.cancelWhileSending) cancel();
      Result<Response> r;
      // Set even when the send fails, and different from the fake's default 200, so the last check
      // shows that Do keeps the response beside an error.
      r.value.statusCode = 202;
      if (c.sendFails) r.error = Error("boom");
      return r;
    };
    HttpClient client(fake);
    Request request;
    request.url = "http://example.test/";
    auto [resp, err] = Do(ctx, &client, request);
    // A finished context replaces "boom" with its own error, but it doesn't turn a response that
    // did arrive into a failure.
    EXPECT_EQ(err.message(), c.wantError) << c.name;
    EXPECT_EQ(err.ok(), *c.wantError == '\0') << c.name;
    EXPECT_EQ(resp.statusCode, 202) << c.name << ": a response is passed on unchanged";
  }
}

}  // namespace
}  // namespace nimbrel::ctxhttp
