// The loopback servers of the driver's benchmarks and the record their answers fill: an
// HTTP/1.1 server in this process (the tests' HttpServer, a thread per connection) that
// answers after 20 ms or at once, and the tests' HTTP/2 server under node, which answers
// after 20 ms with the body it received as a text, its connection's number and the
// requests it holds.
#pragma once

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/graphql/async.h"

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback_server.h"

namespace bench_async {

struct Echo {
  nimbrel::graphql::String Text;
  nimbrel::graphql::Int Session;
  nimbrel::graphql::Int InFlight;
  NIMBREL_RECORD(Echo, NIMBREL_FIELD(Text, "echo"), NIMBREL_FIELD(Session, "session"),
                 NIMBREL_FIELD(InFlight, "inFlight"))
};
inline constexpr const char* kBody = "{\"query\":\"{echo,session,inFlight}\"}\n";
inline constexpr const char* kAnswer = R"({"data":{"echo":"x","session":1,"inFlight":1}})";

// The HTTP/1.1 server that answers after `delay`, made at the first call for each delay.
template <int DelayMs>
nimbrel::testing::HttpServer& h1() {
  static nimbrel::testing::HttpServer server(
      [](const nimbrel::testing::RecordedRequest&, nimbrel::testing::ServerResponse& res) {
        if (DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
        res.set_content(kAnswer, "application/graphql-response+json");
      });
  return server;
}
inline nimbrel::testing::HttpServer& slowH1() { return h1<20>(); }
inline nimbrel::testing::HttpServer& quickH1() { return h1<0>(); }

inline std::string urlOf(const nimbrel::testing::HttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/graphql";
}

struct H2 {
  nimbrel::testing::TestCa ca;
  nimbrel::testing::Http2Server server{ca};
};
inline H2& h2() {
  static H2 h;
  return h;
}

// libcurl's write callback of the bare loops: appends to the std::string `user`.
inline size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Runs the transfers in `multi` until each has ended and been taken out; one that fails
// fails `state`.
inline void drainMulti(benchmark::State& state, CURLM* multi) {
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->data.result != CURLE_OK) state.SkipWithError(curl_easy_strerror(msg->data.result));
      curl_multi_remove_handle(multi, msg->easy_handle);
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
}

// Starts a query for each of `records` on `async` at once and waits for every one; one
// that fails fails `state`.
inline void queryAll(benchmark::State& state, const nimbrel::graphql::Async& async,
                     std::vector<Echo>& records) {
  std::promise<void> all;
  std::atomic<std::size_t> left{records.size()};
  std::mutex mutex;
  nimbrel::Error failure;
  for (Echo& r : records) {
    async.Query(nimbrel::Context::Background(), r, [&](nimbrel::Error err) {
      if (err) {
        std::lock_guard lock(mutex);
        failure = err;
      }
      if (--left == 0) all.set_value();
    });
  }
  all.get_future().wait();
  if (failure) state.SkipWithError(failure.message().c_str());
}

}  // namespace bench_async
