// TransportOptions from the environment, and the proxy settings at work.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/env/transport_env.h"
#include "nimbrel/version.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::ScopedEnv;

// Each case fixes the value of every listed variable, set or unset, so neither the machine's
// settings nor an earlier case can show through.
TEST(TransportOptionsTest, TheEnvironmentFillsTrustAnchorsAndProxies) {
  const char* const kNames[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                                "HTTPS_PROXY",   "all_proxy",    "ALL_PROXY",  "no_proxy",
                                "NO_PROXY",      "HTTP_PROXY"};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    TransportOptions want;
  };
  // Fields a row leaves out keep their defaults and are compared too. In the last row the empty
  // http_proxy does not block the fallback: all_proxy supplies "a:3" for both schemes, and caFile
  // stays empty. Upper-case HTTP_PROXY must have no effect, which is libcurl's own rule, since CGI
  // servers fill that name from a request header.
  const Case kCases[] = {
      {"nothing set", {}, {}},
      {"trust anchors",
       {{"SSL_CERT_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/certs"}},
       {.caFile = "/ca.pem", .caDir = "/certs"}},
      {"one proxy each",
       {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"no_proxy", "local"}},
       {.httpProxy = "h:1", .httpsProxy = "s:2", .noProxy = "local"}},
      {"upper case where libcurl reads it",
       {{"HTTPS_PROXY", "S:2"}, {"NO_PROXY", "L"}, {"HTTP_PROXY", "ignored:9"}},
       {.httpsProxy = "S:2", .noProxy = "L"}},
      {"all_proxy for both", {{"ALL_PROXY", "a:3"}}, {.httpProxy = "a:3", .httpsProxy = "a:3"}},
      {"empty is unset",
       {{"SSL_CERT_FILE", ""}, {"http_proxy", ""}, {"all_proxy", "a:3"}},
       {.httpProxy = "a:3", .httpsProxy = "a:3"}},
  };
  for (const Case& c : kCases) {
    // Held until the end of the iteration, so that the settings are in place when the options are
    // read.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : kNames) {
      const char* value = nullptr;
      // The names are compared as text, not as pointers. A name the case doesn't list stays null
      // and is unset, while one listed as "" is really set to an empty value.
      for (const auto& [n, v] : c.set) value = std::string_view(n) == name ? v : value;
      env.push_back(std::make_unique<ScopedEnv>(
          name, value ? std::optional<std::string>(value) : std::nullopt));
    }
    TransportOptions got = env::TransportOptionsFromEnvironment();
    EXPECT_EQ(got.caFile, c.want.caFile) << c.name;
    EXPECT_EQ(got.caDir, c.want.caDir) << c.name;
    EXPECT_EQ(got.httpProxy, c.want.httpProxy) << c.name;
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy) << c.name;
    EXPECT_EQ(got.noProxy, c.want.noProxy) << c.name;
    // The environment has no say in these three, so they hold their defaults in every case.
    EXPECT_EQ(got.connectTimeout, 30s) << c.name;
    EXPECT_EQ(got.maxResponseBytes, std::size_t{512} << 20) << c.name;
    EXPECT_EQ(got.userAgent, std::string("nimbrel/") + NIMBREL_VERSION) << c.name;
  }
}

TEST(TransportOptionsTest, AProxyCarriesTheRequestAndNoProxyBypassesIt) {
  // The loopback server plays the proxy: a request for another host arrives there in
  // absolute form.
  LoopbackServer proxy;
  LoopbackServer direct;
  auto transport = NewTransport(
      {.httpProxy = "127.0.0.1:" + std::to_string(proxy.port()), .noProxy = "localhost"});
  HttpClient client(transport);
  // The .test domain is reserved and resolves nowhere, so this request can succeed only if the
  // proxy takes it.
  auto [viaProxy, err1] =
      Post(Context::Background(), &client, "http://backend.test/graphql", "text/plain", "q");
  ASSERT_TRUE(err1.ok()) << err1.message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].Header("Host"), "backend.test");
  // Both servers listen on the same machine; it is the name "localhost" in the address that
  // matches noProxy and sends the request straight to its target.
  auto [bypass, err2] =
      Post(Context::Background(), &client, direct.Url("/d", "localhost"), "text/plain", "q");
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(direct.requests().size(), 1u);
  // Still the one request from before, so the second did not pass through the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// The environment reaches env/'s process-wide client, never the one ctxhttp falls back on
// without a client. Nothing else in this program uses env/'s before this test, which
// reads the environment at that first use.
TEST(TransportOptionsTest, OnlyTheEnvironmentsDefaultClientTakesItsProxy) {
  LoopbackServer proxy;
  LoopbackServer direct;
  // Has to be in place before env::DefaultClient() is first called below, or the client would be
  // built without the proxy.
  const ScopedEnv set("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  // Any of these in the machine's environment could reroute a request or exempt its host from the
  // proxy.
  const ScopedEnv unset[] = {{"all_proxy", std::nullopt},
                             {"ALL_PROXY", std::nullopt},
                             {"no_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt}};
  // libcurl reads http_proxy by itself unless told not to, so a direct arrival here shows that the
  // fallback client keeps the variable out.
  auto [plain, err1] = Post(Context::Background(), nullptr, direct.Url("/d"), "text/plain", "q");
  ASSERT_TRUE(err1.ok()) << err1.message();
  EXPECT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 0u);
  auto [viaProxy, err2] = Post(Context::Background(), &env::DefaultClient(),
                               "http://backend.test/graphql", "text/plain", "q");
  ASSERT_TRUE(err2.ok()) << err2.message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].Header("Host"), "backend.test");
}

}  // namespace
}  // namespace nimbrel::ctxhttp
