// A standard GraphQL server for the client's tests: tests/support/graphql_server.js (graphql-js
// behind graphql-http, installed by the sandbox's npm ci) under node on 127.0.0.1, over
// HTTP/1.1 or over HTTP/2 with TLS. Its schema and paths are listed at the top of the script.
//
//   class Statuses : public nimbrel::testing::StandardServerTest {};
//   TEST_P(Statuses, Rejected) {
//     graphql::Client client = server().NewClient("/status/400/graphql");
//     ...
//     EXPECT_EQ(server().Stats().MaxInFlight.value, 3);
//   }
//   NIMBREL_STANDARD_SERVER_SUITE(Statuses);   // every case on HTTP/1.1 and on HTTP/2
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::testing {

// What the server counted since it started or was last reset.
struct GraphQLServerStats {
  graphql::Int Requests;     // GraphQL requests received
  graphql::Int InFlight;     // GraphQL requests being answered now
  graphql::Int MaxInFlight;  // the most GraphQL requests it answered at once
  graphql::Int Sessions;     // connections accepted
  std::vector<std::optional<graphql::String>> OperationNames;  // each request's "operationName"
  std::vector<graphql::String> Protocols;                      // each request's HTTP version
  NIMBREL_RECORD(GraphQLServerStats, NIMBREL_FIELD(Requests), NIMBREL_FIELD(InFlight),
                 NIMBREL_FIELD(MaxInFlight), NIMBREL_FIELD(Sessions), NIMBREL_FIELD(OperationNames),
                 NIMBREL_FIELD(Protocols))
};

class GraphQLServer {
 public:
  enum class Protocol { Http1, Http2 };

  // Throws std::runtime_error when node or the sandbox's packages are missing.
  explicit GraphQLServer(Protocol protocol);

  Protocol protocol() const { return protocol_; }
  // "http://127.0.0.1:PORT/graphql" over HTTP/1.1, "https://..." over HTTP/2.
  std::string Url(std::string_view path = "/graphql") const;
  // A transport of its own (no proxy) that trusts the server's certificate.
  const std::shared_ptr<ctxhttp::Transport>& transport() const { return transport_; }
  // A client of `path` in the standard error shape over `httpClient`, or over transport().
  graphql::Client NewClient(std::string_view path = "/graphql",
                            std::shared_ptr<const ctxhttp::HttpClient> httpClient = nullptr) const;

  // The counters; throws std::runtime_error when they cannot be read.
  GraphQLServerStats Stats() const;
  // Zeroes the counters and restores the server's users.
  void Reset() const;

 private:
  std::string Get(std::string_view path) const;

  Protocol protocol_;
  std::unique_ptr<TestCa> ca_;        // HTTP/2 only
  std::unique_ptr<CertFiles> files_;  // HTTP/2 only
  NodeServer node_;
  std::shared_ptr<ctxhttp::Transport> transport_;
};

// "Http1" or "Http2", for the names of parameterised cases.
std::string ProtocolName(const ::testing::TestParamInfo<GraphQLServer::Protocol>& info);

// A suite whose cases run against the server of their parameter's protocol. The server
// starts at its first use in the program and is reset before every case.
class StandardServerTest : public ::testing::TestWithParam<GraphQLServer::Protocol> {
 protected:
  void SetUp() override { server().Reset(); }
  static GraphQLServer& server();
};

#define NIMBREL_STANDARD_SERVER_SUITE(Suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Protocols, Suite,                                                      \
                           ::testing::Values(::nimbrel::testing::GraphQLServer::Protocol::Http1,  \
                                             ::nimbrel::testing::GraphQLServer::Protocol::Http2), \
                           ::nimbrel::testing::ProtocolName)

}  // namespace nimbrel::testing
