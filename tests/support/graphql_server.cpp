/*
 * Runs the Node GraphQL server for the tests and gives them clients and counters for it. For
 * HTTP/2 a test CA and its certificate files are made first, since the server is started with them
 * and the transport has to trust them. Stats and Reset are plain GET requests over that transport,
 * and the suite's server() keeps one running server per protocol.
 */
#include "tests/support/graphql_server.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "nimbrel/graphql/internal/jsonutil/graphql.h"

namespace nimbrel::testing {

namespace {

std::vector<std::string> ServerArgs(const CertFiles* files) {
  if (files == nullptr) return {};
  return {files->certFile(), files->keyFile()};
}

}  // namespace

// Members are initialised in the order the class declares them, and each of these uses earlier
// ones, so reordering the declarations would break the start. Over HTTP/1.1 both ca_ and files_
// stay null.
GraphQLServer::GraphQLServer(Protocol protocol)
    : protocol_(protocol),
      ca_(protocol == Protocol::Http2 ? std::make_unique<TestCa>() : nullptr),
      files_(ca_ ? std::make_unique<CertFiles>(*ca_) : nullptr),
      node_("graphql_server.js", ServerArgs(files_.get())),
      transport_(ctxhttp::NewTransport({.caFile = ca_ ? ca_->certFile() : std::string()})) {}

std::string GraphQLServer::Url(std::string_view path) const {
  return std::string(protocol_ == Protocol::Http2 ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(node_.port()) + std::string(path);
}

graphql::Client GraphQLServer::NewClient(
    std::string_view path, std::shared_ptr<const ctxhttp::HttpClient> httpClient) const {
  // Clients made without an HttpClient of their own all share transport_.
  if (!httpClient) httpClient = std::make_shared<const ctxhttp::HttpClient>(transport_);
  return graphql::NewClient(Url(path), std::move(httpClient), graphql::ErrorShape::Standard);
}

std::string GraphQLServer::Get(std::string_view path) const {
  ctxhttp::Request request{.url = Url(path)};
  auto [resp, err] = transport_->RoundTrip(request);
  // Integer division accepts any 2xx status: 204 / 100 is 2, while 302 / 100 is 3 and throws.
  if (err || resp.statusCode / 100 != 2) {
    throw std::runtime_error("graphql server: GET " + std::string(path) +
                             " failed: " + (err ? err.message() : resp.status));
  }
  return resp.body;
}

GraphQLServerStats GraphQLServer::Stats() const {
  GraphQLServerStats stats;
  if (Error err = graphql::jsonutil::UnmarshalGraphQL(Get("/stats"), graphql::ref(stats))) {
    throw std::runtime_error("graphql server: bad stats: " + err.message());
  }
  return stats;
}

// The reply's body is dropped, but a failed request still throws and so fails SetUp.
void GraphQLServer::Reset() const { (void)Get("/reset"); }

std::string ProtocolName(const ::testing::TestParamInfo<GraphQLServer::Protocol>& info) {
  return info.param == GraphQLServer::Protocol::Http2 ? "Http2" : "Http1";
}

GraphQLServer& StandardServerTest::server() {
  // One per protocol for the whole program: node takes a while to start.
  static std::map<GraphQLServer::Protocol, std::unique_ptr<GraphQLServer>> servers;
  // The first use of a protocol inserts a null entry. If the constructor below throws, the entry
  // stays null and the next call tries again.
  std::unique_ptr<GraphQLServer>& s = servers[GetParam()];
  if (!s) s = std::make_unique<GraphQLServer>(GetParam());
  return *s;
}

}  // namespace nimbrel::testing
