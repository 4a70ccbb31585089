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
#include "tests/support/compress.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_http.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::ChunkedReply;
using nimbrel::testing::CompressedZeros;
using nimbrel::testing::DataSink;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RawReply;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;
using nimbrel::testing::SilentListener;
using ::testing::StartsWith;

// Sends one client past the same limit in two ways, a body of fixed size and an endless one, then
// to a body of exactly that size. The client is reused after both refusals, so the last part also
// shows that an aborted exchange leaves it fit for use.
TEST(TransportLimitsTest, ABodyPastTheLimitEndsTheExchange) {
  LoopbackServer server;
  // Shared with the handler by value: the server is declared first and destroyed last, so its
  // handler may still read the flag once this local pointer is gone.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  server.SetHandler([stop](const RecordedRequest& req, ServerResponse& res) {
    if (req.path == "/declared") {
      // 5000 bytes are 904 past the limit of 4096.
      res.set_content(std::string(5000, 'd'), "application/octet-stream");
      return;
    }
    // Endless: chunks until the client goes away.
    res.set_chunked_content_provider("application/octet-stream",
                                     [stop](std::size_t, DataSink& sink) {
                                       // One chunk is exactly the limit, so the first still fits
                                       // and the second is the one that goes past it.
                                       static const std::string chunk(4096, 'e');
                                       // A false return ends the stream, either because the test
                                       // raised the flag or because the write failed once the
                                       // client hung up.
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
    // What had arrived before the refusal is not handed out as a partial body.
    EXPECT_TRUE(resp.body.empty()) << path;
  }
  *stop = true;
  // The limit itself is no failure.
  server.Reply(200, std::string(4096, 'x'), "application/octet-stream");
  auto [resp, err] = Post(Context::Background(), &client, server.Url("/exact"), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body.size(), 4096u);
}

// Decompression bombs, with and without an announced length, and bodies near the limit:
// the buffer never holds room for more than the limit, so the memory a response takes is
// bounded by the limit whatever the server sends.
TEST(TransportLimitsTest, TheBodysRoomNeverPassesTheLimit) {
  // 3145733 bytes, five past a round 3 MiB, so a buffer that grows by doubling from a power of two
  // would overshoot it: 2 MiB would become 4 MiB.
  constexpr std::size_t kLimit = (std::size_t{3} << 20) + 5;
  struct Case {
    const char* name;
    std::size_t size;  // decoded
    bool gzip;
    bool announced;
  };
  // The sizes aim at the edges of buffer growth. Half the limit plus one is 1572867, and twice
  // that is 3145734, one byte over the limit, so plain doubling would already fail there. The
  // bombs decode to 50331728 bytes.
  const Case kCases[] = {
      {"gzip bomb, announced", 16 * kLimit, true, true},
      {"gzip bomb, chunked", 16 * kLimit, true, false},
      {"exactly the limit, gzip, announced", kLimit, true, true},
      {"exactly the limit, gzip, chunked", kLimit, true, false},
      {"just over half the limit, gzip", kLimit / 2 + 1, true, false},
      {"exactly the limit, plain, chunked", kLimit, false, false},
      {"one short of the limit, plain, announced", kLimit - 1, false, true},
  };
  const HttpClient client(NewTransport({.maxResponseBytes = kLimit}));
  for (const Case& c : kCases) {
    // The limit counts decoded bytes. Zeros shrink by up to about a thousand to one under gzip, so
    // even a bomb is far below the limit on the wire, and its announced length gives no warning.
    const std::string body = c.gzip ? CompressedZeros(c.size) : std::string(c.size, '\0');
    const std::string coding = c.gzip ? "Content-Encoding: gzip\r\n" : "";
    RawLoopbackServer server(c.announced ? RawReply("HTTP/1.1 200 OK", body, coding)
                                         : ChunkedReply("HTTP/1.1 200 OK", body, coding));
    auto [resp, err] = Post(Context::Background(), &client, server.Url(), "text/plain", "q");
    if (c.size > kLimit) {
      EXPECT_EQ(err.code(), CURLE_FILESIZE_EXCEEDED) << c.name << ": " << err.message();
      // A refused body leaves no buffer worth measuring.
      continue;
    }
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(resp.body.size(), c.size) << c.name;
    // The 16 bytes leave room for the string's own rounding of its capacity.
    EXPECT_LE(resp.body.capacity(), kLimit + 16) << c.name;
  }
}

// A body that is not coded is held in room of its announced length, however far below the
// limit: a large answer takes its own size once, not the limit. A coded body's announced
// length is its coded size, which says nothing of the room it needs.
TEST(TransportLimitsTest, ABodyOfAnnouncedLengthTakesThatRoom) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  struct Case {
    const char* name;
    std::size_t size;
    bool gzip;
  };
  const Case kCases[] = {
      {"within the first room", std::size_t{1} << 10, false},
      {"past the first room", (std::size_t{20} << 20) + 3, false},
      {"past the first room, gzip", (std::size_t{20} << 20) + 3, true},
  };
  const HttpClient client(NewTransport({.maxResponseBytes = kLimit}));
  for (const Case& c : kCases) {
    const std::string body = c.gzip ? CompressedZeros(c.size) : std::string(c.size, 'b');
    RawLoopbackServer server(
        RawReply("HTTP/1.1 200 OK", body, c.gzip ? "Content-Encoding: gzip\r\n" : ""));
    auto [resp, err] = Post(Context::Background(), &client, server.Url(), "text/plain", "q");
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(resp.body.size(), c.size) << c.name;
    // libc++ rounds a reserved capacity up to its alignment.
    if (!c.gzip) {
      EXPECT_LE(resp.body.capacity(), c.size + 16) << c.name;
    }
  }
}

// A server that announces almost the limit and then stalls: the context still ends the
// exchange at once, and no room is made for what was only announced.
TEST(TransportLimitsTest, AHugeAnnouncedLengthThenAStall) {
  // 500 MiB lies below the default limit of 512 MiB, so the announcement alone is no ground for a
  // refusal and the exchange goes on to the stall.
  constexpr std::size_t kAnnounced = std::size_t{500} << 20;
  LoopbackServer server;
  // The stalled provider loops until this flag is set. It is raised before the first ASSERT below,
  // because a failed ASSERT leaves the test at once and the loop would then never end.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  server.SetHandler([stop](const RecordedRequest&, ServerResponse& res) {
    res.set_content_provider(kAnnounced, "application/octet-stream",
                             [stop](std::size_t offset, std::size_t, DataSink& sink) {
                               // The first call, at offset 0, delivers five bytes; the next comes
                               // at offset 5 and hangs in the loop.
                               if (offset == 0) return sink.write("first", 5);
                               while (!*stop) std::this_thread::sleep_for(5ms);
                               return false;
                             });
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  const auto start = std::chrono::steady_clock::now();
  auto [resp, err] = Post(ctx, nullptr, server.Url(), "text/plain", "q");
  // Ten times the 200 ms deadline, to leave slack for a slow machine while still catching a wait
  // for the whole body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the deadline was not kept";
  *stop = true;
  // The head had arrived before the deadline, so the exchange counts as answered: the five bytes
  // are kept and the deadline is reported in bodyError instead of err.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body, "first");
  EXPECT_EQ(resp.bodyError.kind(), ErrorKind::DeadlineExceeded);
  // libc++ rounds a reserved capacity up to its alignment.
  EXPECT_LE(resp.body.capacity(), (std::size_t{16} << 20) + 16)
      << "room made for the announced length";
  cancel();
}

// libcurl bounds a response field at 100 KiB, the response head at 300 KiB and the
// request head at 1 MiB, and fails past each as if memory had run out: the failure says
// which head it was and, for the request's, that nothing went out.
TEST(TransportLimitsTest, AHeadPastLibcurlsBoundIsNamed) {
  struct Case {
    const char* name;
    std::string replyFields;
    std::size_t requestField;  // bytes of an Authorization value; 0 for none
    const char* text;
    bool sent;
  };
  const Case kCases[] = {
      {"response field of 1 MiB", "X-Huge: " + std::string(std::size_t{1} << 20, 'h') + "\r\n", 0,
       "response header too large: a field past 100 KiB or a head past 300 KiB", true},
      {"response field of 200 KB", "X-Big: " + std::string(200000, 'b') + "\r\n", 0,
       "response header too large: a field past 100 KiB or a head past 300 KiB", true},
      {"request field of 1 MiB", "", std::size_t{1} << 20,
       "request header too large: libcurl makes a request head of at most 1 MiB and its fields "
       "take 1048619 bytes; the request was not sent",
       false},
  };
  for (const Case& c : kCases) {
    RawLoopbackServer server(RawReply("HTTP/1.1 200 OK", "x", c.replyFields));
    auto [request, made] = NewPost(Context::Background(), server.Url(), "text/plain", "q");
    ASSERT_FALSE(made) << made.message();
    if (c.requestField > 0) {
      request.header.Set("Authorization", "Bearer " + std::string(c.requestField - 7, 't'));
    }
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    EXPECT_EQ(err.kind(), ErrorKind::Transport) << c.name;
    EXPECT_EQ(err.code(), CURLE_OUT_OF_MEMORY) << c.name;
    EXPECT_EQ(err.message(), "Post \"" + server.Url() + "\": " + c.text) << c.name;
    const std::vector<std::string> got = server.requests();
    const bool arrived =
        std::any_of(got.begin(), got.end(), [](const std::string& raw) { return !raw.empty(); });
    EXPECT_EQ(arrived, c.sent) << c.name;
  }
}

// 100 MiB is sent as 1600 blocks of 64 KiB, without a client, so the fallback's own limit applies.
TEST(TransportLimitsTest, AHundredMegabyteAnswerFitsTheDefaultLimit) {
  constexpr std::size_t kSize = std::size_t{100} << 20;
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest&, ServerResponse& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, DataSink& sink) {
                               static const std::string block(1 << 16, 'b');
                               (void)offset;
                               // A call writes at most one block and never more than the length
                               // still asked for, so the total cannot pass the announced size.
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
  // The kernel completes the TCP connection, so with https it is the TLS handshake that hangs. A
  // bound on the TCP connect alone would not end this exchange.
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto start = std::chrono::steady_clock::now();
  auto [resp, err] = Post(Context::Background(), &client, url, "text/plain", "q");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  // The context has no deadline, so the timeout is the transport's own and is reported as
  // Transport, not DeadlineExceeded.
  EXPECT_EQ(err.code(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_THAT(err.message(), StartsWith("Post \"" + url + "\": "));
}

TEST(TransportLimitsTest, AnExchangeMayLastLongerThanTheConnectBound) {
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest&, ServerResponse& res) {
    // Four times the connect bound, spent after the connection is up. If that bound covered the
    // whole exchange, this answer would never arrive.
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
