// Redirects: which are followed, what each hop carries, and where they stop.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;
using nimbrel::testing::TestCa;
using ::testing::HasSubstr;

TEST(RedirectTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
  LoopbackServer target;
  LoopbackServer origin;
  origin.SetHandler([&](const RecordedRequest& req, ServerResponse& res) {
    if (req.path == "/same") {
      res.set_redirect(origin.Url("/final"), 307);
    } else if (req.path == "/cross") {
      res.set_redirect(target.Url("/final", "localhost"), 307);
    } else if (req.path == "/cross-and-back") {
      res.set_redirect(target.Url("/back", "localhost"), 307);
    } else {
      res.set_content("here", "text/plain");
    }
  });
  target.SetHandler([&](const RecordedRequest& req, ServerResponse& res) {
    if (req.path == "/back") {
      res.set_redirect(origin.Url("/final"), 307);
    } else {
      res.set_content("there", "text/plain");
    }
  });
  struct Case {
    const char* path;
    LoopbackServer* landing;
    bool authorizationKept;
  };
  const Case kCases[] = {
      {"/same", &origin, true}, {"/cross", &target, false}, {"/cross-and-back", &origin, true}};
  for (const Case& c : kCases) {
    std::size_t before = c.landing->requests().size();
    Request request;
    request.method = "POST";
    request.url = origin.Url(c.path);
    request.header.Set("Authorization", "Bearer secret-token");
    request.header.Set("X-Trace", "t1");
    request.body = "payload";
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    ASSERT_TRUE(err.ok()) << c.path << ": " << err.message();
    EXPECT_EQ(resp.statusCode, 200) << c.path;

    std::vector<RecordedRequest> got = c.landing->requests();
    ASSERT_GT(got.size(), before) << c.path;
    const RecordedRequest& landed = got.back();
    EXPECT_EQ(landed.path, "/final");
    EXPECT_EQ(landed.method, "POST") << "307 keeps the method";
    EXPECT_EQ(landed.body, "payload");
    EXPECT_EQ(landed.Header("X-Trace"), "t1");
    if (c.authorizationKept) {
      EXPECT_EQ(landed.Header("Authorization"), "Bearer secret-token") << c.path;
    } else {
      EXPECT_EQ(landed.HeaderCount("Authorization"), 0u) << c.path;
    }
  }
  for (const RecordedRequest& r : target.requests()) {
    EXPECT_EQ(r.HeaderCount("Authorization"), 0u) << r.path << ": never to the other host";
  }
}

TEST(RedirectTest, OnlyTheFiveRedirectStatusesAreFollowed) {
  struct Case {
    int status;
    bool followed;
    const char* methodThere;  // the method that reaches the target of a POST
  };
  const Case kCases[] = {
      {301, true, "GET"},    {302, true, "GET"},    {303, true, "GET"},
      {307, true, "POST"},   {308, true, "POST"},   {300, false, nullptr},
      {304, false, nullptr}, {305, false, nullptr}, {306, false, nullptr},
  };
  LoopbackServer server;
  server.SetHandler([&](const RecordedRequest& req, ServerResponse& res) {
    if (req.path == "/final") {
      res.set_content("final", "text/plain");
      return;
    }
    res.status = std::stoi(req.path.substr(1));
    res.set_header("Location", server.Url("/final"));
    if (res.status != 304) res.set_content("moved", "text/plain");
  });
  for (const Case& c : kCases) {
    std::size_t before = server.requests().size();
    auto [resp, err] = Post(Context::Background(), nullptr,
                            server.Url("/" + std::to_string(c.status)), "text/plain", "payload");
    ASSERT_TRUE(err.ok()) << c.status << ": " << err.message();
    std::vector<RecordedRequest> got = server.requests();
    if (!c.followed) {
      EXPECT_EQ(resp.statusCode, c.status);
      EXPECT_EQ(got.size(), before + 1) << c.status;
      continue;
    }
    EXPECT_EQ(resp.statusCode, 200) << c.status;
    EXPECT_EQ(resp.body, "final") << c.status;
    ASSERT_EQ(got.size(), before + 2) << c.status;
    EXPECT_EQ(got.back().method, c.methodThere) << c.status;
    EXPECT_EQ(got.back().body, std::string(c.methodThere) == "POST" ? "payload" : "") << c.status;
  }
}

TEST(RedirectTest, RedirectsStopAfterTen) {
  LoopbackServer server;
  server.SetHandler([&](const RecordedRequest&, ServerResponse& res) {
    res.set_redirect(server.Url("/again"), 302);
  });
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url("/start"), "text/plain", "q");
  EXPECT_EQ(err.message(),
            "Post \"" + server.Url("/start") + "\": Maximum (10) redirects followed");
  EXPECT_EQ(err.code(), CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(server.requests().size(), 11u) << "the first request and ten redirects";
}

TEST(RedirectTest, NeverFromHttpsToHttp) {
  const TestCa ca;
  LoopbackServer plain;
  LoopbackServer secure({.https = true, .issuer = &ca});
  secure.SetHandler([&](const RecordedRequest& req, ServerResponse& res) {
    if (req.path == "/down") {
      res.set_redirect(plain.Url("/leak"), 307);
    } else if (req.path == "/up") {
      res.set_redirect(secure.Url("/final"), 307);
    } else {
      res.set_content("final", "text/plain");
    }
  });
  plain.SetHandler([&](const RecordedRequest&, ServerResponse& res) {
    res.set_redirect(secure.Url("/down"), 302);
  });
  const HttpClient client(NewTransport({.caFile = ca.certFile()}));
  struct Case {
    std::string url;
    bool ok;
  };
  const Case kCases[] = {
      {secure.Url("/down"), false},  // https -> http
      {plain.Url("/start"), false},  // http -> https -> http
      {secure.Url("/up"), true},     // https -> https
  };
  for (const Case& c : kCases) {
    auto [resp, err] = Post(Context::Background(), &client, c.url, "text/plain", "secret");
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << c.url << ": " << err.message();
      EXPECT_EQ(resp.body, "final");
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::Transport) << c.url;
      EXPECT_THAT(err.message(),
                  HasSubstr("redirect from https to \"" + plain.Url("/leak") + "\" refused"))
          << c.url;
    }
  }
  for (const RecordedRequest& r : plain.requests()) EXPECT_NE(r.path, "/leak");
}

}  // namespace
}  // namespace nimbrel::ctxhttp
