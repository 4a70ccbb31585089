// The idle bound of TransportOptions: no byte for N seconds ends an exchange, a server that
// keeps sending, however slowly, does not; off by default.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using testing::DataSink;
using testing::RecordedRequest;
using testing::ServerResponse;
using Clock = std::chrono::steady_clock;

// Posts through transports with and without an idle bound to a server that is silent, slow or
// stops part-way. Post makes a new transport from the options of each call, and Drip installs a
// handler that streams single bytes at a set pace. Silence before any response shows as err,
// silence after the first byte as bodyError. The handler shares the stop flag, so that TearDown
// can cut short a stall still running.
class IdleTest : public ::testing::Test {
 protected:
  Result<Response> Post(const TransportOptions& options,
                        const Context& ctx = Context::Background()) {
    HttpClient client(NewTransport(options));
    // Qualified because the member of the same name hides the free function.
    return ctxhttp::Post(ctx, &client, server.Url("/"), "text/plain", "x");
  }
  // A body of `bytes` bytes, one every `gap`, then (with `stallAfter`) nothing for 6 s.
  void Drip(int bytes, std::chrono::milliseconds gap, bool stallAfter = false) {
    // A local copy for the lambdas to capture: naming stop_ in them would capture `this`, and the
    // flag could then be gone before the handler is.
    auto stop = stop_;
    server.SetHandler([=](const RecordedRequest&, ServerResponse& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [=](std::size_t offset, DataSink& sink) {
                                         // `offset` is the number of bytes already written. The
                                         // first goes out without a wait, so ten bytes at 250 ms
                                         // take nine gaps, 2.25 s.
                                         if (offset < static_cast<std::size_t>(bytes)) {
                                           if (offset > 0) std::this_thread::sleep_for(gap);
                                           return sink.write("x", 1);
                                         }
                                         // Without stallAfter the loop is skipped and the body
                                         // ends at once.
                                         for (int i = 0; stallAfter && i < 600 && !*stop; ++i)
                                           std::this_thread::sleep_for(10ms);
                                         sink.done();
                                         return true;
                                       });
    });
  }
  void TearDown() override { *stop_ = true; }

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  testing::LoopbackServer server;
};

TEST_F(IdleTest, AServerThatSendsNothingEndsTheExchangeAfterTheBound) {
  server.Stall();
  const auto start = Clock::now();
  auto [resp, err] = Post({.idleTimeout = 1s});
  const auto took = Clock::now() - start;
  // Lets the stalled handler go, now that the time has been taken.
  server.Release();
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  EXPECT_EQ(err.code(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("too slow"));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 6s);  // libcurl looks at the rate about once a second
}

TEST_F(IdleTest, AServerThatDripsIsLeftAloneAndOneThatStopsPartWayKeepsWhatCame) {
  Drip(10, 250ms);
  const auto start = Clock::now();
  auto [resp, err] = Post({.idleTimeout = 1s});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.body, "xxxxxxxxxx");
  EXPECT_FALSE(resp.bodyError);
  EXPECT_GE(Clock::now() - start, 2s);  // longer than the bound, in all

  // One byte and then silence: the response has begun, so the bound cuts the body and the byte is
  // kept.
  Drip(1, 0ms, /*stallAfter=*/true);
  auto [cut, cutErr] = Post({.idleTimeout = 1s});
  ASSERT_FALSE(cutErr) << cutErr.message();
  EXPECT_EQ(cut.body, "x");
  EXPECT_THAT(cut.bodyError.message(), ::testing::HasSubstr("too slow"));
}

TEST_F(IdleTest, ThereIsNoBoundByDefault) {
  EXPECT_EQ(TransportOptions{}.idleTimeout, 0s);
  server.Stall();
  // Longer than the 1 s bound of the other tests. The kind tells which limit ended the exchange:
  // the context's gives DeadlineExceeded, an idle bound Transport.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  auto [resp, err] = Post({}, ctx);
  server.Release();
  EXPECT_EQ(err.kind(), ErrorKind::DeadlineExceeded);
}

}  // namespace
}  // namespace nimbrel::ctxhttp
