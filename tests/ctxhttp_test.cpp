#include "nimbrel/ctxhttp/ctxhttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ScopedEnv;
using nimbrel::testing::TestCa;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A transport that keeps what it was given and answers as told.
class FakeTransport : public Transport {
 public:
  std::function<Result<Response>(const Request&)> answer = [](const Request&) {
    Result<Response> r;
    r.value.statusCode = 200;
    r.value.status = "200 OK";
    return r;
  };
  std::vector<Request> seen;
  std::vector<std::string> bodies;

  Result<Response> RoundTrip(const Request& request) override {
    seen.push_back(request);
    bodies.emplace_back(request.body);
    return answer(request);
  }
};

// A complete HTTP/1.1 answer with a Content-Length body, after which the server closes.
std::string RawReply(std::string_view statusLine, std::string_view body = "x",
                     std::string_view moreFields = "") {
  return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(moreFields) + "\r\n" + std::string(body);
}

// The header fields of a raw request, each as "Name: value".
std::vector<std::string> FieldLines(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t end = raw.find("\r\n\r\n");
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t next = raw.find("\r\n", pos);
    lines.push_back(raw.substr(pos, next - pos));
    pos = next + 2;
  }
  return lines;
}

// --- Header ---

TEST(HeaderTest, NamesIgnoreLetterCaseAndSetReplaces) {
  Header h;
  h.Set("Content-Type", "text/plain");
  h.Set("X-One", "1");
  h.Set("content-type", "application/json");
  ASSERT_NE(h.Get("CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*h.Get("Content-Type"), "application/json");
  EXPECT_EQ(std::distance(h.begin(), h.end()), 2);
  h.Add("x-one", "2");
  EXPECT_EQ(*h.Get("X-One"), "1, 2");
  h.Add("X-Two", "b");
  EXPECT_EQ(*h.Get("x-two"), "b");
  h.Del("X-Two");
  h.Del("x-ONE");
  EXPECT_EQ(h.Get("X-One"), nullptr);
  EXPECT_EQ(std::distance(h.begin(), h.end()), 1);
}

// --- Post and Do over a fake transport ---

TEST(PostTest, BuildsOnePostWithTheBodyTypeAndCarriesTheContext) {
  auto fake = std::make_shared<FakeTransport>();
  HttpClient client(fake);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [resp, err] = Post(ctx, &client, "http://example.test/graphql", "application/json",
                          std::string_view("{\"a\":1}\n\0z", 10));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.status, "200 OK");
  ASSERT_EQ(fake->seen.size(), 1u);
  const Request& sent = fake->seen[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://example.test/graphql");
  EXPECT_EQ(fake->bodies[0], std::string_view("{\"a\":1}\n\0z", 10));
  ASSERT_NE(sent.header.Get("content-type"), nullptr);
  EXPECT_EQ(*sent.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(std::distance(sent.header.begin(), sent.header.end()), 1);
  EXPECT_FALSE(sent.ctx.Done());
  cancel();
  EXPECT_TRUE(sent.ctx.Done()) << "the request must carry the caller's context";
}

TEST(PostTest, AnAddressThatDoesNotParseSendsNothing) {
  const char* const kBad[] = {
      "",
      "not a url",
      "example.test/graphql",  // no scheme
      "http://[::1/graphql",
      "http://exa mple.test/",
      "http://example.test:99999/",
      "unknownscheme://example.test/",
  };
  for (const char* url : kBad) {
    auto fake = std::make_shared<FakeTransport>();
    HttpClient client(fake);
    auto [resp, err] = Post(Context::Background(), &client, url, "application/json", "{}");
    EXPECT_TRUE(err) << url;
    EXPECT_THAT(err.message(), StartsWith("parse \"" + std::string(url) + "\": ")) << url;
    EXPECT_TRUE(fake->seen.empty()) << url;
    EXPECT_EQ(resp.statusCode, 0) << url;
  }
}

TEST(DoTest, SendsACopyThatCarriesTheContextAndLeavesTheRequestAlone) {
  auto fake = std::make_shared<FakeTransport>();
  HttpClient client(fake);
  Request request;
  request.method = "PUT";
  request.url = "http://example.test/x";
  request.header.Set("X-Keep", "1");
  request.body = "payload";
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [resp, err] = Do(ctx, &client, request);
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(fake->seen.size(), 1u);
  EXPECT_EQ(fake->seen[0].method, "PUT");
  EXPECT_EQ(fake->bodies[0], "payload");
  ASSERT_NE(fake->seen[0].header.Get("X-Keep"), nullptr);
  cancel();
  EXPECT_TRUE(fake->seen[0].ctx.Done());
  EXPECT_FALSE(request.ctx.Done()) << "the caller's request keeps its own context";
}

TEST(DoTest, AFinishedContextExplainsAFailedSend) {
  struct Case {
    const char* name;
    bool cancelWhileSending;
    bool sendFails;
    const char* wantError;  // empty: success
  };
  const Case kCases[] = {
      {"failure, context live", false, true, "boom"},
      {"failure, context finished", true, true, "context canceled"},
      {"response, context finished", true, false, ""},
  };
  for (const Case& c : kCases) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto fake = std::make_shared<FakeTransport>();
    fake->answer = [&, cancel = cancel](const Request&) {
      if (c.cancelWhileSending) cancel();
      Result<Response> r;
      r.value.statusCode = 202;
      if (c.sendFails) r.error = Error("boom");
      return r;
    };
    HttpClient client(fake);
    Request request;
    request.url = "http://example.test/";
    auto [resp, err] = Do(ctx, &client, request);
    EXPECT_EQ(err.message(), c.wantError) << c.name;
    EXPECT_EQ(err.ok(), *c.wantError == '\0') << c.name;
    EXPECT_EQ(resp.statusCode, 202) << c.name << ": a response is passed on unchanged";
  }
}

// --- the default transport, byte level ---

TEST(DefaultTransportTest, PostSendsTheBodyWithItsLengthAndNoExpect) {
  RawLoopbackServer server(RawReply("HTTP/1.1 200 OK", "done"));
  const std::string body = "{\"query\":\"{a}\"}\n";
  auto [resp, err] =
      Post(Context::Background(), nullptr, server.Url("/graphql?x=1"), "application/json", body);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 200);
  EXPECT_EQ(resp.status, "200 OK");
  EXPECT_EQ(resp.body, "done");
  EXPECT_TRUE(resp.bodyError.ok());

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0];
  EXPECT_THAT(raw, StartsWith("POST /graphql?x=1 HTTP/1.1\r\n"));
  std::vector<std::string> fields = FieldLines(raw);
  EXPECT_THAT(fields, ::testing::Contains("Content-Type: application/json"));
  EXPECT_THAT(fields, ::testing::Contains("Content-Length: " + std::to_string(body.size())));
  EXPECT_THAT(fields, ::testing::Contains("Host: 127.0.0.1:" + std::to_string(server.port())));
  for (const std::string& field : fields) {
    EXPECT_THAT(field, ::testing::Not(StartsWith("Expect"))) << field;
    EXPECT_THAT(field, ::testing::Not(StartsWith("Transfer-Encoding"))) << field;
  }
  EXPECT_EQ(std::count_if(fields.begin(), fields.end(),
                          [](const std::string& f) { return f.starts_with("Content-Type"); }),
            1);
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), body) << "the body, byte for byte, and no more";
}

TEST(DefaultTransportTest, BodiesOfEveryKindArriveWhole) {
  LoopbackServer server;
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::string kBodies[] = {
      "", binary,
      std::string(3 << 20, 'b'),  // large enough that libcurl would otherwise ask to continue
  };
  for (const std::string& body : kBodies) {
    auto [resp, err] =
        Post(Context::Background(), nullptr, server.Url("/in"), "application/octet-stream", body);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(resp.statusCode, 200);
  }
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), std::size(kBodies));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/in");
    EXPECT_TRUE(got[i].body == kBodies[i]) << "body " << i << " differs";
    EXPECT_EQ(got[i].Header("Content-Length"), std::to_string(kBodies[i].size()));
    EXPECT_EQ(got[i].Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got[i].HeaderCount("Expect"), 0u);
  }
}

TEST(DefaultTransportTest, DoSendsMethodAndHeadersAsGivenWithTheDefaultClient) {
  RawLoopbackServer server(
      RawReply("HTTP/1.1 200 OK", "got it", "X-Answer:  42 \r\nX-Multi: a\r\nx-multi: b\r\n"));
  Request request;
  request.method = "GET";
  request.url = server.Url("/resource");
  request.header.Set("X-Custom", "yes");
  request.header.Set("X-Empty", "");
  auto [resp, err] = Do(Context::Background(), nullptr, request);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body, "got it");
  ASSERT_NE(resp.header.Get("x-answer"), nullptr);
  EXPECT_EQ(*resp.header.Get("X-Answer"), "42");
  ASSERT_NE(resp.header.Get("X-Multi"), nullptr);
  EXPECT_EQ(*resp.header.Get("X-Multi"), "a, b");
  ASSERT_NE(resp.header.Get("Content-Length"), nullptr);

  ASSERT_EQ(server.requests().size(), 1u);
  const std::string raw = server.requests()[0];
  EXPECT_THAT(raw, StartsWith("GET /resource HTTP/1.1\r\n"));
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << "no body";
  std::vector<std::string> fields = FieldLines(raw);
  EXPECT_THAT(fields, ::testing::Contains("X-Custom: yes"));
  EXPECT_THAT(fields, ::testing::Contains("X-Empty:"));
  for (const std::string& field : fields) {
    EXPECT_THAT(field, ::testing::Not(StartsWith("Content-"))) << field;
  }
}

TEST(DefaultTransportTest, EachExchangeSendsItsOwnAddressAndFields) {
  // One after another, so that the pooled handle of one exchange serves the next: what it
  // sent last time must not leak into a request that differs.
  LoopbackServer server;
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case kCases[] = {
      {"POST", "/a", {{"Content-Type", "text/x"}, {"X-One", "1"}}},
      {"POST", "/a", {{"Content-Type", "text/x"}, {"X-One", "1"}}},
      {"POST", "/b", {{"Content-Type", "text/x"}, {"X-One", "2"}}},
      {"POST", "/b", {{"Content-Type", "text/x"}, {"X-One", "2"}, {"X-Two", "2"}}},
      {"POST", "/b", {{"X-Two", "2"}}},
      {"GET", "/a", {{"X-Two", "2"}}},
      {"POST", "/a", {}},
  };
  for (const Case& c : kCases) {
    Request request;
    request.method = c.method;
    request.url = server.Url(c.path);
    for (const auto& [name, value] : c.fields) request.header.Set(name, value);
    request.body = std::string_view(c.method) == "POST" ? "q" : "";
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), std::size(kCases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Case& c = kCases[i];
    EXPECT_EQ(got[i].method, c.method) << i;
    EXPECT_EQ(got[i].path, c.path) << i;
    for (const char* name : {"Content-Type", "X-One", "X-Two"}) {
      auto field = std::find_if(c.fields.begin(), c.fields.end(),
                                [&](const auto& f) { return f.first == name; });
      if (field == c.fields.end()) {
        EXPECT_EQ(got[i].HeaderCount(name), 0u) << i << ' ' << name;
      } else {
        EXPECT_EQ(got[i].Header(name), field->second) << i << ' ' << name;
      }
    }
  }
}

TEST(DefaultTransportTest, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
  RawLoopbackServer server(RawReply("HTTP/1.1 200 OK"));
  const std::pair<const char*, const char*> kFields[] = {
      {"X-Evil", "a\r\nInjected: yes"},
      {"X-Evil", "a\nb"},
      {"Bad Name", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : kFields) {
    Request request;
    request.url = server.Url();
    request.header.Set(name, value);
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    EXPECT_TRUE(err) << name;
  }
  EXPECT_TRUE(server.requests().empty());
}

// --- status text, headers and bodies of answers ---

TEST(DefaultTransportTest, StatusTextIsTheCodeAndTheReasonPhrase) {
  struct Case {
    std::string reply;
    int code;
    const char* status;
  };
  const Case kCases[] = {
      {RawReply("HTTP/1.1 404 Not Found"), 404, "404 Not Found"},
      {RawReply("HTTP/1.1 201 Created"), 201, "201 Created"},
      {RawReply("HTTP/1.1 200 Everything Is Fine Here"), 200, "200 Everything Is Fine Here"},
      {RawReply("HTTP/1.1 500 Kaputt"), 500, "500 Kaputt"},
      {RawReply("HTTP/1.0 418 I'm a teapot"), 418, "418 I'm a teapot"},
      // No phrase on the wire: the standard one for the code.
      {RawReply("HTTP/1.1 503 "), 503, "503 Service Unavailable"},
      {RawReply("HTTP/1.1 204"), 204, "204 No Content"},
      {RawReply("HTTP/1.1 299 "), 299, "299 "},
      // An interim answer is not the response.
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + RawReply("HTTP/1.1 202 Taken"), 202,
       "202 Taken"},
  };
  for (const Case& c : kCases) {
    RawLoopbackServer server(c.reply);
    auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
    ASSERT_TRUE(err.ok()) << c.status << ": " << err.message();
    EXPECT_EQ(resp.statusCode, c.code);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.header.Get("X-Interim"), nullptr) << c.status;
    EXPECT_EQ(resp.body, c.code == 204 ? "" : "x") << c.status;
  }
}

TEST(DefaultTransportTest, ABodyCutShortStillGivesTheResponse) {
  RawLoopbackServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Kind: cut\r\n\r\n0123456789");
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 200);
  EXPECT_EQ(resp.status, "200 OK");
  EXPECT_EQ(resp.body, "0123456789");
  ASSERT_NE(resp.header.Get("X-Kind"), nullptr);
  EXPECT_TRUE(resp.bodyError);
  EXPECT_FALSE(resp.bodyError.message().empty());
}

TEST(DefaultTransportTest, NoCompleteStatusAndHeadersIsAFailedExchange) {
  const char* const kReplies[] = {
      "",                                      // closed without a byte
      "HTTP/1.1 200 OK\r\nContent-Le",         // cut inside the head
      "HTTP/1.1 200 OK\r\nContent-Length: 5",  // head never finished
      "garbage that is no HTTP at all\r\n\r\n",
  };
  for (const char* reply : kReplies) {
    RawLoopbackServer server(reply);
    auto [resp, err] = Post(Context::Background(), nullptr, server.Url("/p"), "text/plain", "q");
    EXPECT_TRUE(err) << reply;
    EXPECT_THAT(err.message(), StartsWith("Post \"" + server.Url("/p") + "\": ")) << reply;
    EXPECT_EQ(resp.statusCode, 0) << reply;
  }
}

TEST(DefaultTransportTest, NobodyListeningFails) {
  std::string url;
  {
    RawLoopbackServer gone("");
    url = gone.Url("/");
  }
  auto [resp, err] = Post(Context::Background(), nullptr, url, "text/plain", "q");
  EXPECT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("Post \"" + url + "\": "));
}

// --- connections ---

TEST(DefaultTransportTest, ClientsOverTheDefaultTransportShareOneConnection) {
  LoopbackServer server;
  HttpClient first;
  HttpClient second(DefaultTransport());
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

TEST(DefaultTransportTest, AConnectionOpenedForOneExchangeServesTheNext) {
  // While one exchange waits on a slow server, another opens a connection elsewhere; later
  // exchanges there reuse that connection, whichever exchange opened it.
  LoopbackServer slow;
  LoopbackServer fast;
  slow.Stall();
  std::thread waiting([&] {
    auto [resp, err] = Post(Context::Background(), nullptr, slow.Url(), "text/plain", "q");
    EXPECT_TRUE(err.ok()) << err.message();
  });
  ASSERT_TRUE(slow.WaitForRequests(1));
  auto [resp, err] = Post(Context::Background(), nullptr, fast.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  slow.Release();
  waiting.join();
  for (int i = 0; i < 3; ++i) {
    auto [again, againErr] = Post(Context::Background(), nullptr, fast.Url(), "text/plain", "q");
    ASSERT_TRUE(againErr.ok()) << againErr.message();
  }
  EXPECT_EQ(fast.requests().size(), 4u);
  EXPECT_EQ(fast.connections(), 1u);
}

TEST(DefaultTransportTest, IsSafeToUseFromSeveralThreads) {
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", body);
        if (err.ok() && resp.statusCode == 200 && resp.body == body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 100);
  EXPECT_LE(server.connections(), 4u) << "connections are reused";
}

// --- redirects ---

TEST(DefaultTransportTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
  LoopbackServer target;
  LoopbackServer origin;
  origin.SetHandler([&](const RecordedRequest& req, httplib::Response& res) {
    if (req.path == "/same") {
      res.set_redirect(origin.Url("/final"), 307);
    } else if (req.path == "/cross") {
      res.set_redirect(target.Url("/final", "localhost"), 307);
    } else {
      res.set_content("here", "text/plain");
    }
  });
  struct Case {
    const char* path;
    LoopbackServer* landing;
    bool authorizationKept;
  };
  const Case kCases[] = {{"/same", &origin, true}, {"/cross", &target, false}};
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
}

TEST(DefaultTransportTest, RedirectsStopAfterTen) {
  LoopbackServer server;
  server.SetHandler([&](const RecordedRequest&, httplib::Response& res) {
    res.set_redirect(server.Url("/again"), 302);
  });
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url("/start"), "text/plain", "q");
  EXPECT_TRUE(err);
  EXPECT_EQ(server.requests().size(), 11u) << "the first request and ten redirects";
}

// --- TLS ---

class TlsTest : public ::testing::Test {
 protected:
  TestCa trusted_{"trusted test CA"};
  TestCa stranger_{"untrusted test CA"};
};

TEST_F(TlsTest, VerifiesTheChainAndTheHostName) {
  struct Case {
    const char* name;
    std::vector<std::string> certNames;
    const TestCa* issuer;
    bool trustTheTestCa;
    std::string host;
    bool ok;
  };
  const Case kCases[] = {
      {"trusted, by address", {"127.0.0.1", "localhost"}, &trusted_, true, "127.0.0.1", true},
      {"trusted, by name", {"127.0.0.1", "localhost"}, &trusted_, true, "localhost", true},
      {"untrusted issuer", {"127.0.0.1", "localhost"}, &stranger_, true, "127.0.0.1", false},
      {"wrong host name", {"wrong.example"}, &trusted_, true, "127.0.0.1", false},
      {"name only for another host", {"localhost"}, &trusted_, true, "127.0.0.1", false},
      {"system store only", {"127.0.0.1"}, &trusted_, false, "127.0.0.1", false},
  };
  for (const Case& c : kCases) {
    LoopbackServer server({.https = true, .certNames = c.certNames, .issuer = c.issuer});
    server.Reply(200, "secure");
    ScopedEnv file("SSL_CERT_FILE",
                   c.trustTheTestCa ? std::optional(trusted_.certFile()) : std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    auto [resp, err] =
        Post(Context::Background(), nullptr, server.Url("/s", c.host), "text/plain", "q");
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(resp.body, "secure") << c.name;
      EXPECT_EQ(server.requests().size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name;
      EXPECT_TRUE(server.requests().empty()) << c.name << ": nothing may reach the server";
    }
  }
}

TEST_F(TlsTest, TrustAnchorsFromACertificateDirectory) {
  // A directory in OpenSSL's hashed layout: <subject hash>.0 holding the CA certificate.
  std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    std::string("/nimbrel-ca-dir-XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string pem = trusted_.certPem();
  std::shared_ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::shared_ptr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_NE(cert, nullptr);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(pem.data(), 1, pem.size(), f);
  std::fclose(f);

  LoopbackServer server({.https = true, .issuer = &trusted_});
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv certDir("SSL_CERT_DIR", dir);
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url("/d"), "text/plain", "q");
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 200);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

// --- cancellation ---

class CancellationTest : public ::testing::Test {
 protected:
  // Posts to `path` under `ctx` and checks that it returned within a bound that only a
  // hang exceeds.
  Result<Response> PostBounded(const Context& ctx, const std::string& path) {
    auto start = std::chrono::steady_clock::now();
    Result<Response> result = Post(ctx, nullptr, server_.Url(path), "text/plain", "q");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the exchange was not abandoned";
    return result;
  }

  LoopbackServer server_;
};

TEST_F(CancellationTest, CancelWhileTheServerSaysNothing) {
  server_.Stall();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    if (server_.WaitForRequests(1)) std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto [resp, err] = PostBounded(ctx, "/slow");
  canceller.join();
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CancellationTest, DeadlineWhileTheServerSaysNothing) {
  server_.Stall();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  auto [resp, err] = PostBounded(ctx, "/slow");
  EXPECT_EQ(err.message(), "context deadline exceeded");
  cancel();
}

TEST_F(CancellationTest, AFinishedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto [resp, err] = Post(ctx, nullptr, server_.Url("/never"), "text/plain", "q");
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CancellationTest, CancelPartWayThroughTheBodyKeepsWhatArrived) {
  // Shared with the server's thread, which may still be writing after this test returns.
  auto finish = std::make_shared<std::atomic<bool>>(false);
  server_.SetHandler([finish](const RecordedRequest&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [finish](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) return sink.write("first part", 10);
                                       for (int i = 0; i < 500 && !*finish; ++i) {
                                         std::this_thread::sleep_for(10ms);
                                       }
                                       sink.done();
                                       return true;
                                     });
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto [resp, err] = PostBounded(ctx, "/half");
  *finish = true;
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 200);
  EXPECT_EQ(resp.body, "first part");
  EXPECT_EQ(resp.bodyError.message(), "context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace nimbrel::ctxhttp
