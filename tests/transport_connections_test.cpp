// Connections and threads: who reuses which connection, and when a lane ends.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;

TEST(DefaultTransportTest, ClientsOverTheDefaultTransportShareOneConnection) {
  LoopbackServer server;
  HttpClient first;
  HttpClient second(BareTransport());
  for (int i = 0; i < 4; ++i) {
    const HttpClient* client = i % 2 == 0 ? &first : &second;
    auto [resp, err] = Post(Context::Background(), client, server.Url("/n"), "text/plain", "q");
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(resp.statusCode, 200);
  }
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url("/n"), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();

  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(server.connections(), 1u);
  for (const RecordedRequest& r : got) EXPECT_EQ(r.remotePort, got[0].remotePort);
}

TEST(DefaultTransportTest, AThreadKeepsItsConnectionWhileAnotherWaits) {
  // While one thread waits on a slow server, this thread's exchanges elsewhere keep to the
  // one connection it opened, before and after the other thread is done.
  LoopbackServer slow;
  LoopbackServer fast;
  auto [warm, warmErr] = Post(Context::Background(), nullptr, fast.Url(), "text/plain", "q");
  ASSERT_TRUE(warmErr.ok()) << warmErr.message();
  slow.Stall();
  std::thread waiting([&] {
    auto [resp, err] = Post(Context::Background(), nullptr, slow.Url(), "text/plain", "q");
    EXPECT_TRUE(err.ok()) << err.message();
  });
  ASSERT_TRUE(slow.WaitForRequests(1));
  for (int i = 0; i < 3; ++i) {
    auto [resp, err] = Post(Context::Background(), nullptr, fast.Url(), "text/plain", "q");
    ASSERT_TRUE(err.ok()) << err.message();
  }
  slow.Release();
  waiting.join();
  for (int i = 0; i < 3; ++i) {
    auto [again, againErr] = Post(Context::Background(), nullptr, fast.Url(), "text/plain", "q");
    ASSERT_TRUE(againErr.ok()) << againErr.message();
  }
  EXPECT_EQ(fast.requests().size(), 7u);
  EXPECT_EQ(fast.connections(), 1u);
}

TEST(DefaultTransportTest, IsSafeToUseFromSeveralThreads) {
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest& req, ServerResponse& res) {
    res.set_content(req.body, "text/plain");
  });
  constexpr int kThreads = 16;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", body);
        if (err.ok() && resp.statusCode == 200 && resp.body == body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * 25);
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads)) << "at most one per thread";
}

// A thread keeps a lane of each transport it used until the thread or the transport ends,
// whichever comes first; a transport made later, even at the same address, starts afresh.
TEST(TransportThreadsTest, ALaneEndsWithItsThreadOrWithItsTransport) {
  LoopbackServer server;
  auto post = [&](const std::shared_ptr<Transport>& transport) {
    const HttpClient client(transport);
    auto [resp, err] = Post(Context::Background(), &client, server.Url(), "text/plain", "q");
    return err.ok() && resp.statusCode == 200;
  };
  std::shared_ptr<Transport> shared = NewTransport({});
  EXPECT_TRUE(post(shared));
  std::thread([&] { EXPECT_TRUE(post(shared)); }).join();  // ends before its transport
  EXPECT_TRUE(post(shared));

  std::thread([&] {
    for (int i = 0; i < 3; ++i) {
      std::shared_ptr<Transport> own = NewTransport({});
      EXPECT_TRUE(post(own));
      EXPECT_TRUE(post(own));
    }  // each transport ends before the thread
  }).join();
  shared.reset();
  EXPECT_EQ(server.requests().size(), 9u);
}

}  // namespace
}  // namespace nimbrel::ctxhttp
