// The loopback servers of the driver's benchmarks and the record their answers fill: an
// HTTP/1.1 server in this process (the tests' HttpServer, a thread per connection) that
// answers after 20 ms or at once, and the tests' HTTP/2 server under node, which answers
// after 20 ms with the body it received as a text, its connection's number and the
// requests it holds.
#pragma once

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace bench_async
