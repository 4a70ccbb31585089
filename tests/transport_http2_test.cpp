// HTTP/2: a batch, or as many exchanges on a driver, on one connection.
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

// A server of h2_server.js, and a client that trusts it.
class Http2Test : public ::testing::Test {
 protected:
  // Throws, failing the test, when node cannot serve.
  void Serve() { server_ = std::make_unique<Http2Server>(ca_); }

  // `count` POSTs with bodies "0", "1", ... through RoundTripAll.
  std::vector<Result<Response>> Batch(std::size_t count) {
    bodies_.clear();
    for (std::size_t i = 0; i < count; ++i) bodies_.push_back(std::to_string(i));
    std::vector<Request> requests;
    for (const std::string& body : bodies_) {
      auto [request, err] = NewPost(Context::Background(), server_->Url("/q"), "text/plain", body);
      EXPECT_FALSE(err) << err.message();
      requests.push_back(std::move(request));
    }
    return client_.SendAll(requests);
  }

  // The server's counters: sessions, maxInFlight, processed.
  std::string Stats() {
    auto [resp, err] = Do(Context::Background(), &client_, Request{.url = server_->Url("/stats")});
    EXPECT_FALSE(err) << err.message();
    return resp.body;
  }

  TestCa ca_;
  std::unique_ptr<Http2Server> server_;
  HttpClient client_{NewTransport({.caFile = ca_.certFile()})};
  std::vector<std::string> bodies_;
};

// libcurl's own bound of 100 streams a connection would open more connections for a
// larger batch; only the server's bound counts. The connection is opened first: on a new
// one libcurl assumes 100 streams until the server's settings arrive, and members attached
// before then may take other connections.
TEST_F(Http2Test, ABatchOfHundredsSharesOneConnection) {
  Serve();
  if (!server_) return;
  (void)Stats();
  std::vector<Result<Response>> results = Batch(300);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i].error) << i << ": " << results[i].error.message();
    EXPECT_THAT(results[i].value.body, HasSubstr("\"echo\":\"" + bodies_[i] + "\""));
  }
  const std::string stats = Stats();
  EXPECT_THAT(stats, HasSubstr("\"sessions\":1,")) << stats;
  EXPECT_THAT(stats, HasSubstr("\"processed\":300}")) << stats;
}

// The driver's multi handle has the same bound of libcurl's to lift.
TEST_F(Http2Test, HundredsOnADriverShareOneConnection) {
  Serve();
  if (!server_) return;
  constexpr int kCount = 300;
  // One more for the server's counters, asked on the driver so that they count its
  // connection only.
  std::vector<std::promise<Result<Response>>> done(kCount + 1);
  Driver driver;
  auto start = [&](Request request, int i) {
    Start(driver, &client_, std::move(request),
          [&out = done[i]](Result<Response> r) { out.set_value(std::move(r)); });
  };
  start(Request{.url = server_->Url("/stats")}, kCount);  // the connection, opened first
  ASSERT_FALSE(done[kCount].get_future().get().error);
  done[kCount] = {};
  for (int i = 0; i < kCount; ++i) bodies_.push_back(std::to_string(i));
  for (int i = 0; i < kCount; ++i) {
    auto [request, err] =
        NewPost(Context::Background(), server_->Url("/q"), "text/plain", bodies_[i]);
    ASSERT_FALSE(err) << err.message();
    start(std::move(request), i);
  }
  for (int i = 0; i < kCount; ++i) {
    Result<Response> r = done[i].get_future().get();
    ASSERT_FALSE(r.error) << i << ": " << r.error.message();
    EXPECT_THAT(r.value.body, HasSubstr("\"echo\":\"" + bodies_[i] + "\""));
  }
  start(Request{.url = server_->Url("/stats")}, kCount);
  Result<Response> last = done[kCount].get_future().get();
  ASSERT_FALSE(last.error) << last.error.message();
  const std::string& stats = last.value.body;
  EXPECT_THAT(stats, HasSubstr("\"sessions\":1,")) << stats;
  EXPECT_THAT(stats, HasSubstr("\"processed\":300}")) << stats;
}

// A burst started before any connection to the host is open waits for the first one to
// tell its protocol, then multiplexes on it, rather than opening a connection for each
// exchange that starts meanwhile: on a driver with or without a connection bound, and in a
// batch.
struct Burst {
  const char* name;
  enum { kDriver, kBatch } on;
  long maxConnectionsPerHost;  // the driver's
};

class Http2BurstTest : public Http2Test, public ::testing::WithParamInterface<Burst> {};

TEST_P(Http2BurstTest, WaitsForTheFirstConnection) {
  const Burst& burst = GetParam();
  Serve();
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) bodies_.push_back(std::to_string(i));
  std::vector<Result<Response>> results;
  std::string stats;
  if (burst.on == Burst::kBatch) {
    results = Batch(kCount);
    stats = Stats();
  } else {
    std::vector<std::promise<Result<Response>>> done(kCount + 1);
    Driver driver({.maxConnectionsPerHost = burst.maxConnectionsPerHost});
    auto start = [&](Request request, int i) {
      Start(driver, &client_, std::move(request),
            [&out = done[i]](Result<Response> r) { out.set_value(std::move(r)); });
    };
    for (int i = 0; i < kCount; ++i) {
      auto [request, err] =
          NewPost(Context::Background(), server_->Url("/q"), "text/plain", bodies_[i]);
      ASSERT_FALSE(err) << err.message();
      start(std::move(request), i);
    }
    for (int i = 0; i < kCount; ++i) results.push_back(done[i].get_future().get());
    start(Request{.url = server_->Url("/stats")}, kCount);
    Result<Response> last = done[kCount].get_future().get();
    ASSERT_FALSE(last.error) << last.error.message();
    stats = last.value.body;
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_FALSE(results[i].error) << i << ": " << results[i].error.message();
    EXPECT_THAT(results[i].value.body, HasSubstr("\"echo\":\"" + bodies_[i] + "\""));
  }
  EXPECT_THAT(stats, HasSubstr("\"sessions\":1,")) << stats;
  EXPECT_THAT(stats, HasSubstr("\"processed\":1000}")) << stats;
}

INSTANTIATE_TEST_SUITE_P(Bursts, Http2BurstTest,
                         ::testing::Values(Burst{"DriverUnbounded", Burst::kDriver, 0},
                                           Burst{"DriverBounded", Burst::kDriver, 16},
                                           Burst{"Batch", Burst::kBatch, 0}),
                         [](const ::testing::TestParamInfo<Burst>& info) {
                           return std::string(info.param.name);
                         });

// Exchanges waiting behind a first one that never gets through still end when they are
// cancelled, and when the driver goes.
TEST(Http2Held, CancelledOrShutDownBehindAFirstExchangeThatHangs) {
  nimbrel::testing::SilentListener silent;  // TLS never starts
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/q";
  HttpClient client(NewTransport({}));
  constexpr int kCount = 4;
  std::vector<std::promise<Result<Response>>> done(kCount);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  {
    Driver driver;
    for (int i = 0; i < kCount; ++i) {
      auto [request, err] =
          NewPost(i == 1 ? cancelled : Context::Background(), url, "text/plain", "x");
      ASSERT_FALSE(err) << err.message();
      Start(driver, &client, std::move(request),
            [&out = done[i]](Result<Response> r) { out.set_value(std::move(r)); });
    }
    cancel();
    Result<Response> second = done[1].get_future().get();  // while the driver lives
    EXPECT_EQ(second.error.kind(), ErrorKind::Canceled) << second.error.message();
  }
  for (int i : {0, 2, 3}) {
    Result<Response> r = done[i].get_future().get();
    EXPECT_EQ(r.error.kind(), ErrorKind::Canceled) << i << ": " << r.error.message();
    EXPECT_THAT(r.error.message(), HasSubstr("driver shut down")) << i;
  }
}

}  // namespace
}  // namespace nimbrel::ctxhttp
