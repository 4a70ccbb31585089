#include "nimbrel/ctxhttp/ctxhttp.h"

#include <curl/curl.h>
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
#include "nimbrel/env/transport_env.h"
#include "nimbrel/version.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::DataSink;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ScopedEnv;
using nimbrel::testing::ServerResponse;
using nimbrel::testing::SilentListener;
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

TEST(HeaderTest, ManyFieldsKeepTheirValuesOrderAndCase) {
  // Past a few fields the header keeps an index; every operation must agree with it.
  Header h;
  constexpr int kFields = 2000;
  for (int i = 0; i < kFields; ++i) h.Add("X-Field-" + std::to_string(i), std::to_string(i));
  h.Add("x-field-7", "again");
  h.Set("X-FIELD-8", "replaced");
  h.Del("x-Field-9");
  h.Add("X-Field-9", "back");
  ASSERT_NE(h.Get("X-FIELD-7"), nullptr);
  EXPECT_EQ(*h.Get("X-Field-7"), "7, again");
  EXPECT_EQ(*h.Get("x-field-8"), "replaced");
  EXPECT_EQ(*h.Get("X-Field-9"), "back");
  EXPECT_EQ(*h.Get("X-Field-1999"), "1999");
  EXPECT_EQ(h.Get("X-Field-2000"), nullptr);
  EXPECT_EQ(std::distance(h.begin(), h.end()), kFields);
  EXPECT_EQ(h.begin()->first, "X-Field-0");
  EXPECT_EQ(std::prev(h.end())->first, "X-Field-9") << "a field added again goes last";
  EXPECT_EQ(std::next(h.begin(), 8)->first, "X-FIELD-8") << "Set keeps the place, takes the name";
  // A copy has an index of its own.
  Header copy = h;
  copy.Set("x-field-7", "copied");
  EXPECT_EQ(*copy.Get("X-Field-7"), "copied");
  EXPECT_EQ(*h.Get("X-Field-7"), "7, again");
  // Shrunk back to a few fields, the header still finds them.
  for (int i = 0; i < kFields - 3; ++i) copy.Del("X-Field-" + std::to_string(i));
  EXPECT_EQ(std::distance(copy.begin(), copy.end()), 3);
  ASSERT_NE(copy.Get("x-field-1998"), nullptr);
  EXPECT_EQ(*copy.Get("x-field-1998"), "1998");
  EXPECT_EQ(copy.Get("X-Field-7"), nullptr);
  copy.Add("X-Field-1999", "more");
  EXPECT_EQ(*copy.Get("X-FIELD-1999"), "1999, more");
  for (int i = 0; i < kFields; ++i) h.Del("X-Field-" + std::to_string(i));
  EXPECT_EQ(h.begin(), h.end());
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

// The address as libcurl reads it: the target as written (dot segments resolved, the
// fragment left out), the host as named, credentials in the address as Basic authorisation.
TEST(DefaultTransportTest, TheAddressGivesTheRequestLineHostAndCredentials) {
  struct Case {
    std::string_view before, after;  // around "127.0.0.1:PORT" in the address
    std::string_view requestLine;
    std::string_view hostName;
    std::string_view authorization;  // "" for none
  };
  const Case kCases[] = {
      {"http://", "/graphql?x=1&y=%2F", "GET /graphql?x=1&y=%2F HTTP/1.1", "127.0.0.1", ""},
      {"http://", "/a%20b/./c/../d#part", "GET /a%20b/d HTTP/1.1", "127.0.0.1", ""},
      {"HTTP://", "", "GET / HTTP/1.1", "127.0.0.1", ""},
      {"http://ann:s%3Acret@", "/p", "GET /p HTTP/1.1", "127.0.0.1", "Basic YW5uOnM6Y3JldA=="},
  };
  for (const Case& c : kCases) {
    RawLoopbackServer server(RawReply("HTTP/1.1 200 OK"));
    Request request;
    request.url =
        std::string(c.before) + "127.0.0.1:" + std::to_string(server.port()) + std::string(c.after);
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    ASSERT_TRUE(err.ok()) << request.url << ": " << err.message();
    ASSERT_EQ(server.requests().size(), 1u) << request.url;
    const std::string raw = server.requests()[0];
    EXPECT_THAT(raw, StartsWith(std::string(c.requestLine) + "\r\n")) << request.url;
    const std::vector<std::string> fields = FieldLines(raw);
    EXPECT_THAT(fields, ::testing::Contains(std::string("Host: ") + std::string(c.hostName) + ":" +
                                            std::to_string(server.port())))
        << request.url;
    if (c.authorization.empty()) {
      EXPECT_THAT(fields, ::testing::Not(::testing::Contains(StartsWith("Authorization:"))))
          << request.url;
    } else {
      EXPECT_THAT(fields, ::testing::Contains("Authorization: " + std::string(c.authorization)))
          << request.url;
    }
  }
}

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
  EXPECT_THAT(fields, ::testing::Contains(std::string("User-Agent: nimbrel/") + NIMBREL_VERSION));
  EXPECT_THAT(fields, ::testing::Contains(
                          ::testing::AllOf(StartsWith("Accept-Encoding: "), HasSubstr("gzip"))));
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
  request.header.Set("X-Tab", "a\tb");
  request.header.Set("User-Agent", "caller/2");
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
  EXPECT_THAT(fields, ::testing::Contains("X-Tab: a\tb"));
  EXPECT_THAT(fields, ::testing::Contains("User-Agent: caller/2"));
  for (const std::string& field : fields) {
    EXPECT_THAT(field, ::testing::Not(StartsWith("Content-"))) << field;
    EXPECT_THAT(field, ::testing::Not(HasSubstr("nimbrel/"))) << "the caller's agent replaces ours";
  }
}

TEST(DefaultTransportTest, EachExchangeSendsItsOwnAddressAndFields) {
  // One after another, so that the pooled handle of one exchange serves the next: what it
  // sent last time (address, fields, method, body) must not leak into a request that differs.
  LoopbackServer server;
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* body = "q";
  };
  const Case kCases[] = {
      {"POST", "/a", {{"Content-Type", "text/x"}, {"X-One", "1"}}},
      {"POST", "/a", {{"Content-Type", "text/x"}, {"X-One", "1"}}},
      {"POST", "/b", {{"Content-Type", "text/x"}, {"X-One", "2"}}},
      {"POST", "/b", {{"Content-Type", "text/x"}, {"X-One", "2"}, {"X-Two", "2"}}},
      {"POST", "/b", {{"X-Two", "2"}}},
      {"GET", "/a", {{"X-Two", "2"}}, ""},
      {"POST", "/a", {}},
      {"POST", "/a", {}, "another body"},
      {"PUT", "/a", {}, "p1"},
      {"PUT", "/a", {}, "p2"},
      {"GET", "/a", {}, ""},
      {"DELETE", "/a", {}, ""},
      {"POST", "/a", {}, "last"},
  };
  for (const Case& c : kCases) {
    Request request;
    request.method = c.method;
    request.url = server.Url(c.path);
    for (const auto& [name, value] : c.fields) request.header.Set(name, value);
    request.body = c.body;
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), std::size(kCases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Case& c = kCases[i];
    EXPECT_EQ(got[i].method, c.method) << i;
    EXPECT_EQ(got[i].path, c.path) << i;
    EXPECT_EQ(got[i].body, c.body) << i;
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

TEST(DefaultTransportTest, HeaderFieldsWithControlCharactersAreRefused) {
  RawLoopbackServer server(RawReply("HTTP/1.1 200 OK"));
  const std::pair<std::string, std::string> kFields[] = {
      {"X-Evil", "a\r\nInjected: yes"},
      {"X-Evil", "a\nb"},
      {"X-Evil", std::string("a\0b", 3)},
      {"X-Evil", "\x1b]0;title\x07"},
      {"X-Evil", "a\x7f"},
      {"X-Evil", "\x01"},
      {"Bad Name", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : kFields) {
    Request request;
    request.url = server.Url();
    request.header.Set(name, value);
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << name;
    EXPECT_THAT(err.message(), StartsWith("Get \"" + server.Url() + "\": invalid header field"));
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
      // Only the status line counts: later lines are fields however they begin.
      {RawReply("HTTP/1.1 500 Kaputt", "x", "HTTP/1.1 200: OK\r\n"), 500, "500 Kaputt"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "1\r\nx\r\n0\r\nHTTP/1.1: 500\r\n\r\n",
       200, "200 OK"},
      {RawReply("HTTP/1.1  200 OK"), 200, "200 OK"},        // two blanks after the version
      {RawReply("HTTP/1.1 202Done"), 202, "202 Accepted"},  // libcurl's lenient reading
      // Statuses that are not followed, with or without a target.
      {RawReply("HTTP/1.1 302 Found", "x", "Location:\r\n"), 302, "302 Found"},
      {RawReply("HTTP/1.1 300 Multiple Choices", "x", "Location: /other\r\n"), 300,
       "300 Multiple Choices"},
      {RawReply("HTTP/1.1 305 Use Proxy", "x", "Location: /other\r\n"), 305, "305 Use Proxy"},
  };
  for (const Case& c : kCases) {
    RawLoopbackServer server(c.reply);
    auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
    ASSERT_TRUE(err.ok()) << c.status << ": " << err.message();
    EXPECT_EQ(resp.statusCode, c.code);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.header.Get("X-Interim"), nullptr) << c.status;
    EXPECT_EQ(resp.body, c.code == 204 ? "" : "x") << c.status;
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

TEST(DefaultTransportTest, AStatusLikeFieldKeepsTheFieldsAroundIt) {
  RawLoopbackServer server(
      RawReply("HTTP/1.1 500 Kaputt", "body", "X-Before: 1\r\nHTTP/1.1 200: OK\r\nX-After: 2\r\n"));
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 500);
  EXPECT_EQ(resp.body, "body");
  ASSERT_NE(resp.header.Get("X-Before"), nullptr);
  ASSERT_NE(resp.header.Get("X-After"), nullptr);
  EXPECT_EQ(*resp.header.Get("X-After"), "2");
}

TEST(DefaultTransportTest, ConflictingContentLengthsFailTheExchange) {
  struct Case {
    const char* name;
    const char* reply;
    bool ok;
  };
  const Case kCases[] = {
      {"two different fields",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false},
      {"two values in one field", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nabc", false},
      {"the same value twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", true},
      {"the same value listed twice", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nab", true},
  };
  for (const Case& c : kCases) {
    RawLoopbackServer server(c.reply);
    auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(resp.body, "ab") << c.name;
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::Transport) << c.name;
      EXPECT_THAT(err.message(), HasSubstr("conflicting Content-Length")) << c.name;
      EXPECT_EQ(resp.statusCode, 0) << c.name;
    }
  }
}

TEST(DefaultTransportTest, TensOfThousandsOfFieldsArriveWhole) {
  constexpr int kFields = 24000;  // within libcurl's 300 KiB for a response head
  std::string fields;
  for (int i = 0; i < kFields; ++i) fields += "F" + std::to_string(i) + ": v\r\n";
  RawLoopbackServer server(RawReply("HTTP/1.1 200 OK", "x", fields));
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(std::distance(resp.header.begin(), resp.header.end()), kFields + 2);
  ASSERT_NE(resp.header.Get("f23999"), nullptr);
  EXPECT_EQ(*resp.header.Get("F23999"), "v");
}

TEST(DefaultTransportTest, ACompressedBodyArrivesDecoded) {
  // {"data":{"squeezed":true}} under gzip.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x49\x2c\x49\x54\xb2\xaa\x56\x2a\x2e"
      "\x2c\x4d\x4d\xad\x4a\x4d\x51\xb2\x2a\x29\x2a\x4d\xad\xad\x05\x00\xdc\xc5\x7f\x55\x1a\x00"
      "\x00\x00",
      46);
  RawLoopbackServer server(RawReply("HTTP/1.1 200 OK", gzipped, "Content-Encoding: gzip\r\n"));
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "application/json", "{}");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body, R"({"data":{"squeezed":true}})");
  EXPECT_TRUE(resp.bodyError.ok());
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
    EXPECT_EQ(err.kind(), ErrorKind::Transport) << reply;
    EXPECT_NE(err.code(), 0) << reply;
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
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  EXPECT_EQ(err.code(), CURLE_COULDNT_CONNECT);
  EXPECT_THAT(err.message(), StartsWith("Post \"" + url + "\": Failed to connect to 127.0.0.1"));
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

// --- limits ---

TEST(TransportLimitsTest, ABodyPastTheLimitEndsTheExchange) {
  LoopbackServer server;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  server.SetHandler([stop](const RecordedRequest& req, ServerResponse& res) {
    if (req.path == "/declared") {
      res.set_content(std::string(5000, 'd'), "application/octet-stream");
      return;
    }
    // Endless: chunks until the client goes away.
    res.set_chunked_content_provider("application/octet-stream",
                                     [stop](std::size_t, DataSink& sink) {
                                       static const std::string chunk(4096, 'e');
                                       return !*stop && sink.write(chunk.data(), chunk.size());
                                     });
  });
  auto transport = NewTransport({.maxResponseBytes = 4096});
  HttpClient client(transport);
  for (const char* path : {"/declared", "/endless"}) {
    auto [resp, err] = Post(Context::Background(), &client, server.Url(path), "text/plain", "q");
    EXPECT_EQ(err.kind(), ErrorKind::Transport) << path;
    EXPECT_EQ(err.code(), CURLE_FILESIZE_EXCEEDED) << path;
    EXPECT_EQ(err.message(),
              "Post \"" + server.Url(path) + "\": response body exceeds the limit of 4096 bytes")
        << path;
    EXPECT_TRUE(resp.body.empty()) << path;
  }
  *stop = true;
  // The limit itself is no failure.
  server.Reply(200, std::string(4096, 'x'), "application/octet-stream");
  auto [resp, err] = Post(Context::Background(), &client, server.Url("/exact"), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body.size(), 4096u);
}

TEST(TransportLimitsTest, AHundredMegabyteAnswerFitsTheDefaultLimit) {
  constexpr std::size_t kSize = std::size_t{100} << 20;
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest&, ServerResponse& res) {
    res.set_content_provider(kSize, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, DataSink& sink) {
                               static const std::string block(1 << 16, 'b');
                               (void)offset;
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body.size(), kSize);
  EXPECT_TRUE(resp.bodyError.ok()) << resp.bodyError.message();
}

TEST(TransportLimitsTest, ConnectingAndTheHandshakeAreBounded) {
  SilentListener silent;  // accepts in the kernel, never says a word of TLS
  auto transport = NewTransport({.connectTimeout = 200ms});
  HttpClient client(transport);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto start = std::chrono::steady_clock::now();
  auto [resp, err] = Post(Context::Background(), &client, url, "text/plain", "q");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  EXPECT_EQ(err.code(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_THAT(err.message(), StartsWith("Post \"" + url + "\": "));
}

TEST(TransportLimitsTest, AnExchangeMayLastLongerThanTheConnectBound) {
  LoopbackServer server;
  server.SetHandler([](const RecordedRequest&, ServerResponse& res) {
    std::this_thread::sleep_for(400ms);
    res.set_content("late", "text/plain");
  });
  auto transport = NewTransport({.connectTimeout = 100ms});
  HttpClient client(transport);
  auto [resp, err] = Post(Context::Background(), &client, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body, "late");
}

// --- redirects ---

TEST(DefaultTransportTest, RedirectsKeepAuthorizationOnlyOnTheSameHost) {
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

TEST(DefaultTransportTest, OnlyTheFiveRedirectStatusesAreFollowed) {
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

TEST(DefaultTransportTest, RedirectsStopAfterTen) {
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

// --- TLS ---

class TlsTest : public ::testing::Test {
 protected:
  // A client that trusts `ca` alone.
  static HttpClient Trusting(const TestCa& ca) {
    return HttpClient(NewTransport({.caFile = ca.certFile()}));
  }

  TestCa trusted_{"trusted test CA"};
  TestCa stranger_{"untrusted test CA"};
};

TEST_F(TlsTest, VerifiesTheChainAndTheHostName) {
  struct Case {
    const char* name;
    std::vector<std::string> certNames;
    const TestCa* issuer;
    std::string host;
    bool altNames;
    bool trustTheTestCa;
    bool ok;
  };
  const Case kCases[] = {
      {"trusted, by address", {"127.0.0.1", "localhost"}, &trusted_, "127.0.0.1", true, true, true},
      {"trusted, by name", {"127.0.0.1", "localhost"}, &trusted_, "localhost", true, true, true},
      {"untrusted issuer", {"127.0.0.1", "localhost"}, &stranger_, "127.0.0.1", true, true, false},
      {"wrong host name", {"wrong.example"}, &trusted_, "127.0.0.1", true, true, false},
      {"name only for another host", {"localhost"}, &trusted_, "127.0.0.1", true, true, false},
      {"system store only", {"127.0.0.1"}, &trusted_, "127.0.0.1", true, false, false},
      // The subject's common name is never matched against the host.
      {"common name only, by name", {"localhost"}, &trusted_, "localhost", false, true, false},
      {"common name only, by address", {"127.0.0.1"}, &trusted_, "127.0.0.1", false, true, false},
  };
  for (const Case& c : kCases) {
    LoopbackServer server(
        {.https = true, .certNames = c.certNames, .issuer = c.issuer, .altNames = c.altNames});
    server.Reply(200, "secure");
    HttpClient client = c.trustTheTestCa ? Trusting(trusted_) : HttpClient(NewTransport({}));
    auto [resp, err] =
        Post(Context::Background(), &client, server.Url("/s", c.host), "text/plain", "q");
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(resp.body, "secure") << c.name;
      EXPECT_EQ(server.requests().size(), 1u) << c.name;
    } else {
      EXPECT_EQ(err.kind(), ErrorKind::Transport) << c.name;
      EXPECT_TRUE(server.requests().empty()) << c.name << ": nothing may reach the server";
    }
  }
}

TEST_F(TlsTest, TrustAnchorsFromACertificateDirectory) {
  // A directory in OpenSSL's hashed layout: <subject hash>.0 holding the CA certificate.
  std::string dir = ::testing::TempDir() + "nimbrel-ca-dir-XXXXXX";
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
  HttpClient client(NewTransport({.caDir = dir}));
  auto [resp, err] = Post(Context::Background(), &client, server.Url("/d"), "text/plain", "q");
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.statusCode, 200);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST_F(TlsTest, NeverFollowsARedirectFromHttpsToHttp) {
  LoopbackServer plain;
  LoopbackServer secure({.https = true, .issuer = &trusted_});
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
  HttpClient client = Trusting(trusted_);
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

// --- options from the environment ---

TEST(TransportOptionsTest, TheEnvironmentFillsTrustAnchorsAndProxies) {
  const char* const kNames[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy",
                                "HTTPS_PROXY",   "all_proxy",    "ALL_PROXY",  "no_proxy",
                                "NO_PROXY",      "HTTP_PROXY"};
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    TransportOptions want;
  };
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
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : kNames) {
      const char* value = nullptr;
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
  auto [viaProxy, err1] =
      Post(Context::Background(), &client, "http://backend.test/graphql", "text/plain", "q");
  ASSERT_TRUE(err1.ok()) << err1.message();
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].Header("Host"), "backend.test");
  auto [bypass, err2] =
      Post(Context::Background(), &client, direct.Url("/d", "localhost"), "text/plain", "q");
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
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
  EXPECT_EQ(err.kind(), ErrorKind::Canceled);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(CancellationTest, DeadlineWhileTheServerSaysNothing) {
  server_.Stall();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 150ms);
  auto [resp, err] = PostBounded(ctx, "/slow");
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_EQ(err.kind(), ErrorKind::DeadlineExceeded);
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
  server_.SetHandler([finish](const RecordedRequest&, ServerResponse& res) {
    // Not a type the server compresses: a compressed first part would wait for more.
    res.set_chunked_content_provider("application/octet-stream",
                                     [finish](std::size_t offset, DataSink& sink) {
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
