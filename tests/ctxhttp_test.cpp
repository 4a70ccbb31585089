// Post and Do over a transport that keeps what it is given, and transports that forward.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/stream.h"

namespace nimbrel::ctxhttp {
namespace {

using ::testing::StartsWith;

// A transport that keeps what it was given and answers as told.
class FakeTransport : public Transport {
 public:
  // With no error set, the default is a success: 200 with "200 OK". A test that needs another
  // outcome assigns its own function before it sends.
  std::function<Result<Response>(const Request&)> answer = [](const Request&) {
    Result<Response> r;
    r.value.statusCode = 200;
    r.value.status = "200 OK";
    return r;
  };
  std::vector<Request> seen;
  // Filled in step with seen, so bodies[i] belongs to seen[i]. Holding the bytes in a string of
  // its own keeps the checks independent of the storage behind request.body.
  std::vector<std::string> bodies;

  Result<Response> RoundTrip(const Request& request) override {
    // Recording comes before answering, so a request whose answer is an error, or cancels the
    // context, still counts as sent.
    seen.push_back(request);
    bodies.emplace_back(request.body);
    return answer(request);
  }
  // Counts the batches it was handed, then sends them as Transport does.
  std::vector<Result<Response>> RoundTripAll(std::span<const Request> requests) override {
    // The base version has to come back to RoundTrip for the individual requests, since seen and
    // bodies are filled only there. A batch of three therefore adds 1 here and 3 to seen.
    ++batches;
    return Transport::RoundTripAll(requests);
  }
  int batches = 0;
};

TEST(PostTest, BuildsOnePostWithTheBodyTypeAndCarriesTheContext) {
  auto fake = std::make_shared<FakeTransport>();
  HttpClient client(fake);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The explicit length matters because the body holds a NUL: 7 bytes of JSON, a newline, the NUL
  // and "z" make 10. Built from the bare literal, the view would stop after 8 bytes and the test
  // would no longer show that binary bodies pass whole.
  auto [resp, err] = Post(ctx, &client, "http://example.test/graphql", "application/json",
                          std::string_view("{\"a\":1}\n\0z", 10));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.status, "200 OK");
  ASSERT_EQ(fake->seen.size(), 1u);
  const Request& sent = fake->seen[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://example.test/graphql");
  EXPECT_EQ(fake->bodies[0], std::string_view("{\"a\":1}\n\0z", 10));
  // Looked up in lower case here and in mixed case on the next line, so the lookup must ignore
  // case. The null check has to stop the test, because the pointer is dereferenced next.
  ASSERT_NE(sent.header.Get("content-type"), nullptr);
  EXPECT_EQ(*sent.header.Get("Content-Type"), "application/json");
  // Exactly one header: neither Post nor the client may add another to what the transport
  // receives.
  EXPECT_EQ(std::distance(sent.header.begin(), sent.header.end()), 1);
  // The recorded request was copied before the cancel, so seeing false here and true after
  // cancel() shows that the copy shares cancellation state with ctx and holds no snapshot of it.
  EXPECT_FALSE(sent.ctx.Done());
  cancel();
  EXPECT_TRUE(sent.ctx.Done()) << "the request must carry the caller's context";
}

TEST(PostTest, AnAddressThatDoesNotParseSendsNothing) {
  // The entries fail for different reasons: an empty string, no scheme, a bracket left open, a
  // space in the host, a port above 65535, and a scheme that is not accepted.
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
    // A fresh transport for each address, so an entry in seen can only come from the address under
    // test.
    auto fake = std::make_shared<FakeTransport>();
    HttpClient client(fake);
    auto [resp, err] = Post(Context::Background(), &client, url, "application/json", "{}");
    EXPECT_TRUE(err) << url;
    // Only the prefix is fixed, with the address quoted as given, for example: parse "not a url":
    // and then a reason that the test leaves open.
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
  // Cancelling ctx finished the context of the sent copy just above. Had Do written ctx into the
  // caller's request, this one would be finished too.
  EXPECT_FALSE(request.ctx.Done()) << "the caller's request keeps its own context";
}

// The client's editor edits a copy of every request, alone or in a batch; a batch reaches
// the transport as one, so that a transport that sends at once still can.
TEST(HttpClientTest, TheEditorSeesEveryRequestAndABatchStaysOne) {
  auto fake = std::make_shared<FakeTransport>();
  int edits = 0;
  // The editor holds edits by reference and numbers the requests in the order it sees them: 1 for
  // the one sent alone, 2 to 4 for the batch. It both adds and removes a header, so both kinds of
  // change are checked for leaking back to the caller.
  const HttpClient client(fake, [&](Request& r) {
    r.header.Set("X-Edit", std::to_string(++edits));
    r.header.Del("X-Drop");
  });
  Request request{.method = "POST", .url = "http://example.test/x"};
  request.header.Set("X-Drop", "secret");
  ASSERT_FALSE(Do(Context::Background(), &client, request).error);
  // These three copies still carry X-Drop, because the Do above edited its own copy and not
  // request.
  const std::vector<Request> batch(3, request);
  for (const auto& result : DoAll(&client, batch)) ASSERT_FALSE(result.error);

  // Four requests but one batch: the one sent with Do goes straight to RoundTrip and does not
  // count. Splitting the batch in the client would leave this at 0.
  EXPECT_EQ(fake->batches, 1);
  ASSERT_EQ(fake->seen.size(), 4U);
  for (std::size_t i = 0; i < fake->seen.size(); ++i) {
    const std::string* edit = fake->seen[i].header.Get("X-Edit");
    ASSERT_NE(edit, nullptr);
    // seen[0] is the single request with stamp "1", and seen[3] is the last of the batch with "4".
    // An editor run twice on one request, or out of order, would break the match.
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
  // The context's error replaces the transport's only when both conditions hold: the send failed
  // and the context is finished. A response that arrived counts as success even if the context was
  // cancelled meanwhile.
  const Case kCases[] = {
      {"failure, context live", false, true, "boom"},
      {"failure, context finished", true, true, "context canceled"},
      {"response, context finished", true, false, ""},
  };
  for (const Case& c : kCases) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto fake = std::make_shared<FakeTransport>();
    fake->answer = [&, cancel = cancel](const Request&) {
      // Cancelling inside the transport makes the context live when Do starts and finished by the
      // time Do gets the result.
      if (c.cancelWhileSending) cancel();
      Result<Response> r;
      // Set for failures as well, so the last check of the loop can tell that Do replaces at most
      // the error and keeps the response beside it.
      r.value.statusCode = 202;
      if (c.sendFails) r.error = Error("boom");
      return r;
    };
    HttpClient client(fake);
    Request request;
    request.url = "http://example.test/";
    auto [resp, err] = Do(ctx, &client, request);
    EXPECT_EQ(err.message(), c.wantError) << c.name;
    EXPECT_EQ(err.ok(), *c.wantError == '\0') << c.name;
    EXPECT_EQ(resp.statusCode, 202) << c.name << ": a response is passed on unchanged";
  }
}

// A transport that records which operation each request reached and answers at once.
class EveryOperation final : public Transport {
 public:
  struct Seen {
    std::string operation;
    std::string url;
    std::string stamp;  // X-Stamp, or "none"
  };
  std::vector<Seen> seen;

  Result<Response> RoundTrip(const Request& request) override {
    Record("RoundTrip", request);
    return Ok();
  }
  std::vector<Result<Response>> RoundTripAll(std::span<const Request> requests) override {
    for (const Request& r : requests) Record("RoundTripAll", r);
    // One result per request, as SendEveryKind checks that the sizes agree.
    std::vector<Result<Response>> results(requests.size(), Ok());
    return results;
  }
  void Begin(Driver& /*driver*/, Request request, Completion done) override {
    Record("Begin", request);
    // The completion runs before Begin returns, on the calling thread, which is why SendEveryKind
    // can read the status without running the driver.
    done(Ok());
  }
  void Stream(Driver& /*driver*/, Request request, std::string /*body*/,
              std::shared_ptr<StreamHandler> handler, StreamOptions /*options*/) override {
    Record("Stream", request);
    // A default Error means a clean end. The stream ends at once, with no head and no data passed
    // to the handler.
    handler->OnEnd({});
  }

 private:
  static Result<Response> Ok() {
    Result<Response> r;
    r.value.statusCode = 204;
    return r;
  }
  void Record(const char* operation, const Request& request) {
    const std::string* stamp = request.header.Get("X-Stamp");
    // The record copies its strings, so it stays valid after the request is gone. A missing header
    // becomes "none", which keeps it distinct from a header with an empty value.
    seen.push_back({operation, request.url, stamp != nullptr ? *stamp : "none"});
  }
};

// A decorator that only edits: stamps every request.
class Stamper final : public ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;

 protected:
  // Works on the copy that the forwarding base is about to send, so the caller's request stays
  // without the header.
  void Edit(Request& request) const override { request.header.Set("X-Stamp", "s"); }
};

// A decorator that overrides RoundTrip alone, counting what it sees.
class RoundTripCounter final : public ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;
  Result<Response> RoundTrip(const Request& request) override {
    ++count;
    // The qualified call runs the base's forwarding to the inner transport. An unqualified one
    // would call this override again without end.
    return ForwardingTransport::RoundTrip(request);
  }
  int count = 0;
};

struct Ended final : StreamHandler {
  bool OnResponse(const Response& /*head*/) override { return true; }
  bool OnData(std::string_view /*bytes*/) override { return true; }
  void OnEnd(const Error& /*err*/) override { ended = true; }
  bool ended = false;
};

// Sends one request of each kind through `transport`: alone, a batch of two, on a driver
// and as a stream; fails the test when a completion or a stream's end did not arrive.
void SendEveryKind(Transport& transport, Driver& driver, const Request& request) {
  // The order of the calls below is the order of the operations in the test's want list, so a
  // change here needs the same change there.
  EXPECT_EQ(transport.RoundTrip(request).value.statusCode, 204);
  const std::vector<Request> batch(2, request);
  const auto results = transport.RoundTripAll(batch);
  // A failed ASSERT leaves only this helper, not the test that called it. The caller then finds
  // too few records and stops at its own size check.
  ASSERT_EQ(results.size(), 2U);
  for (const auto& r : results) EXPECT_EQ(r.value.statusCode, 204);
  // Shared: a completion that came later, on the driver's thread, finds it still there.
  auto status = std::make_shared<std::atomic<int>>(0);
  transport.Begin(driver, request,
                  [status](const Result<Response>& r) { *status = r.value.statusCode; });
  EXPECT_EQ(*status, 204) << "completed at once by the inner transport";
  auto handler = std::make_shared<Ended>();
  // The local handler pointer keeps the object alive after the call, so that ended can still be
  // read.
  transport.Stream(driver, request, "{}", handler, {});
  EXPECT_TRUE(handler->ended);
}

// Every operation reaches the inner transport as itself, a batch whole, with the request
// edited on a copy; a decorator that overrides one operation keeps the others.
TEST(ForwardingTransportTest, EveryOperationReachesTheInnerTransportAsItself) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Transport>(std::shared_ptr<Transport>)> wrap;
    const char* stamp;  // what the inner transport sees in X-Stamp
  };
  // The two plain forwarding cases expect "none", which shows that forwarding alone adds no stamp.
  // In the last case the client has no editor, so the outer decorator's "s" must pass through it
  // untouched.
  const Case kCases[] = {
      {"plain forwarder",
       [](std::shared_ptr<Transport> inner) {
         return std::make_shared<ForwardingTransport>(std::move(inner));
       },
       "none"},
      {"editing decorator",
       [](std::shared_ptr<Transport> inner) { return std::make_shared<Stamper>(std::move(inner)); },
       "s"},
      {"decorator of RoundTrip alone",
       [](std::shared_ptr<Transport> inner) {
         return std::make_shared<RoundTripCounter>(std::move(inner));
       },
       "none"},
      {"HTTP client as a transport",
       [](std::shared_ptr<Transport> inner) {
         return ClientTransport(std::make_shared<const HttpClient>(
             std::move(inner), [](Request& r) { r.header.Set("X-Stamp", "client"); }));
       },
       "client"},
      {"decorator over a client",
       [](std::shared_ptr<Transport> inner) {
         return std::make_shared<Stamper>(
             ClientTransport(std::make_shared<const HttpClient>(std::move(inner))));
       },
       "s"},
  };
  Driver driver;
  for (const Case& c : kCases) {
    // The test keeps its own pointer, because wrap takes and moves a copy and the records are read
    // from the innermost transport afterwards.
    auto inner = std::make_shared<EveryOperation>();
    std::shared_ptr<Transport> transport = c.wrap(inner);
    Request request{.method = "POST", .url = "http://example.test/x"};
    SendEveryKind(*transport, driver, request);

    // Five records from four calls: the batch of two leaves two entries. A forwarder that broke
    // the batch up would show RoundTrip in their place.
    const std::vector<std::string> want = {"RoundTrip", "RoundTripAll", "RoundTripAll", "Begin",
                                           "Stream"};
    ASSERT_EQ(inner->seen.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(inner->seen[i].operation, want[i]) << c.name << ", request " << i;
      EXPECT_EQ(inner->seen[i].url, request.url) << c.name << ", request " << i;
      EXPECT_EQ(inner->seen[i].stamp, c.stamp) << c.name << ", request " << i;
    }
    EXPECT_EQ(request.header.Get("X-Stamp"), nullptr) << c.name << ": the caller's is unchanged";
    // The cast gives null for the other wrappers, so the count is checked in one case only. It
    // would be 3 if the forwarding base sent the batch of two through RoundTrip.
    if (auto* counter = dynamic_cast<RoundTripCounter*>(transport.get())) {
      EXPECT_EQ(counter->count, 1) << "only the request sent alone goes through RoundTrip";
    }
  }
}

}  // namespace
}  // namespace nimbrel::ctxhttp
