// Bounds on a response body and on connecting.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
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
using nimbrel::testing::SilentListener;
using ::testing::StartsWith;

TEST(TransportLimitsTest, ABodyPastTheLimitEndsTheExchange) {
  LoopbackServer server;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  server.SetHandler([stop](const RecordedRequest& req, ServerResponse& res) {
    if (req.path == "/declared") {
      res.set_content(std::string(5000, 'd'), "application/octet-stream");
      return;
    }
    // Endless: chunks until the client goes away.
    res.set_chunked_content_provider("application/octet-stream",
                                     [stop](std::size_t, DataSink& sink) {
                                       static const std::string chunk(4096, 'e');
                                       return !*stop && sink.write(chunk.data(), chunk.size());
                                     });
  });
  auto transport = NewTransport({.maxResponseBytes = 4096});
  HttpClient client(transport);
  for (const char* path : {"/declared", "/endless"}) {
    auto [resp, err] = Post(Context::Background(), &client, server.Url(path), "text/plain", "q");
    EXPECT_EQ(err.kind(), ErrorKind::Transport) << path;
    EXPECT_EQ(err.code(), CURLE_FILESIZE_EXCEEDED) << path;
    EXPECT_EQ(err.message(),
              "Post \"" + server.Url(path) + "\": response body exceeds the limit of 4096 bytes")
        << path;
    EXPECT_TRUE(resp.body.empty()) << path;
  }
  *stop = true;
  // The limit itself is no failure.
  server.Reply(200, std::string(4096, 'x'), "application/octet-stream");
  auto [resp, err] = Post(Context::Background(), &client, server.Url("/exact"), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body.size(), 4096u);
}

TEST(TransportLimitsTest, AHundredMegabyteAnswerFitsTheDefaultLimit) {
  constexpr std::size_t kSize = std::size_t{100} << 20;
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest&, ServerResponse& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, DataSink& sink) {
                               static const std::string block(1 << 16, 'b');
                               (void)offset;
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body.size(), kSize);
  EXPECT_TRUE(resp.bodyError.ok()) << resp.bodyError.message();
}

TEST(TransportLimitsTest, ConnectingAndTheHandshakeAreBounded) {
  SilentListener silent;  // accepts in the kernel, never says a word of TLS
  auto transport = NewTransport({.connectTimeout = 200ms});
  HttpClient client(transport);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto start = std::chrono::steady_clock::now();
  auto [resp, err] = Post(Context::Background(), &client, url, "text/plain", "q");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  EXPECT_EQ(err.code(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_THAT(err.message(), StartsWith("Post \"" + url + "\": "));
}

TEST(TransportLimitsTest, AnExchangeMayLastLongerThanTheConnectBound) {
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest&, ServerResponse& res) {
    std::this_thread::sleep_for(400ms);
    res.set_content("late", "text/plain");
  });
  auto transport = NewTransport({.connectTimeout = 100ms});
  HttpClient client(transport);
  auto [resp, err] = Post(Context::Background(), &client, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body, "late");
}

}  // namespace
}  // namespace nimbrel::ctxhttp
