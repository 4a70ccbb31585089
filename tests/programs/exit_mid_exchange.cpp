// Returns from main while worker threads are inside exchanges through the default transports,
// one through a GraphQL client made without an HTTP client (env/'s, which trusts
// SSL_CERT_FILE) and one through ctxhttp::Post with none (ctxhttp's, which reads no
// environment: over https to a test certificate it fails every handshake, so the process
// exits with that thread inside one). The argument is the address to post to; a server that
// holds the requests keeps the workers inside their exchanges, one that answers keeps them
// exchanging.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/graphql/graphql.h"

namespace {

struct Viewer {
  nimbrel::graphql::String Login;
  NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login, "login"))
};
struct ViewerQuery {
  Viewer V;
  NIMBREL_RECORD(ViewerQuery, NIMBREL_FIELD(V, "viewer"))
};

// Workers that have begun sending; they outlive main, so nothing they touch is main's.
std::atomic<int> sending{0};

void QueryForEver(const std::string& url) {
  nimbrel::graphql::Client client = nimbrel::graphql::NewClient(url);
  bool first = true;
  client.Log = [&first](std::string_view) {
    if (first) ++sending;
    first = false;
  };
  for (;;) {
    ViewerQuery q;
    (void)client.Query(nimbrel::Context::Background(), q);
  }
}

void PostForEver(const std::string& url) {
  for (bool first = true;; first = false) {
    if (first) ++sending;
    (void)nimbrel::ctxhttp::Post(nimbrel::Context::Background(), nullptr, url, "application/json",
                                 R"({"query":"{viewer{login}}"})");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string url = argv[1];
  std::thread(QueryForEver, url).detach();
  std::thread(PostForEver, url).detach();
  while (sending < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Long enough for both requests to reach the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
