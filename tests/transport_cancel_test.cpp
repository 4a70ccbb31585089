// Cancellation and deadlines while an exchange runs.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::DataSink;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;

// Checks how an exchange ends when its context is cancelled or runs out: before sending, while the
// server is silent, and part-way through a body. Each test sets the server's behaviour, runs the
// exchange on its own thread and then reads the error. An end before any response shows in err;
// one after the response has begun leaves err empty and is reported in resp.bodyError, beside the
// bytes that came.
class CancellationTest : public ::testing::Test {
 protected:
  // Posts to `path` under `ctx` and checks that it returned within a bound that only a
  // hang exceeds.
  Result<Response> PostBounded(const Context& ctx, const std::string& path) {
    auto start = std::chrono::steady_clock::now();
    Result<Response> result = Post(ctx, nullptr, server_.Url(path), "text/plain", "q");
    // ASSERT_LT would not compile here, as it returns nothing from a function that must return a
    // Result.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the exchange was not abandoned";
    return result;
  }

  LoopbackServer server_;
};

TEST_F(CancellationTest, CancelWhileTheServerSaysNothing) {
  server_.Stall();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the request makes the cancel land during the exchange, not before it. If none
    // arrives, cancel() still runs, so the post is not left waiting.
    if (server_.WaitForRequests(1)) std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto [resp, err] = PostBounded(ctx, "/slow");
  // Joined before any check, because destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_EQ(err.kind(), ErrorKind::Canceled);
  // The cancelled exchange was sent once and not tried again.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CancellationTest, DeadlineWhileTheServerSaysNothing) {
  server_.Stall();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  auto [resp, err] = PostBounded(ctx, "/slow");
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_EQ(err.kind(), ErrorKind::DeadlineExceeded);
  cancel();
}

TEST_F(CancellationTest, AFinishedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the post, so the server must record no request at all.
  cancel();
  auto [resp, err] = Post(ctx, nullptr, server_.Url("/never"), "text/plain", "q");
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CancellationTest, CancelPartWayThroughTheBodyKeepsWhatArrived) {
  // Shared with the server's thread, which may still be writing after this test returns.
  auto finish = std::make_shared<std::atomic<bool>>(false);
  server_.SetHandler([finish](const RecordedRequest&, ServerResponse& res) {
    // Not a type the server compresses: a compressed first part would wait for more.
    res.set_chunked_content_provider("application/octet-stream",
                                     [finish](std::size_t offset, DataSink& sink) {
                                       // The first call writes all ten bytes; the next comes with
                                       // offset 10 and falls through to the wait.
                                       if (offset == 0) return sink.write("first part", 10);
                                       // At most 500 waits of 10 ms, about 5 s: far beyond the 300
                                       // ms deadline, so the body cannot end by itself first, yet
                                       // the server's thread is not held for good.
                                       for (int i = 0; i < 500 && !*finish; ++i) {
                                         std::this_thread::sleep_for(10ms);
                                       }
                                       sink.done();
                                       return true;
                                     });
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto [resp, err] = PostBounded(ctx, "/half");
  *finish = true;
  // The status and headers had arrived, so the exchange counts as answered and the deadline
  // appears in bodyError.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 200);
  EXPECT_EQ(resp.body, "first part");
  EXPECT_EQ(resp.bodyError.message(), "context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace nimbrel::ctxhttp
