// Redirects: which are followed, what each hop carries, and where they stop.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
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

// Two servers, each answering "/to?code=C&url=U" with a C redirect to U and anything else
// with 200 "landed".
class RedirectHopsTest : public ::testing::Test {
 protected:
  // Both servers get the same handler, so either can stand at any point of a chain: the address of
  // one hop can carry the address of the next as its target.
  RedirectHopsTest() {
    for (LoopbackServer* server : {&first_, &second_}) {
      server->SetHandler([](const RecordedRequest& req, ServerResponse& res) {
        if (req.path != "/to") {
          res.set_content("landed", "text/plain");
          return;
        }
        const std::string& q = req.target;
        const std::size_t code = q.find("code=") + 5;
        const std::size_t url = q.find("&url=") + 5;
        res.set_redirect(Unescape(q.substr(url)), std::stoi(q.substr(code, 3)));
      });
    }
  }

  // The address of `server`'s "/to" redirecting with `code` to `target`.
  static std::string Hop(const LoopbackServer& server, int code, const std::string& target,
                         std::string_view host = "127.0.0.1") {
    std::string escaped;
    for (char c : target) escaped += c == '&' ? "%26" : c == '?' ? "%3F" : std::string(1, c);
    return server.Url("/to?code=" + std::to_string(code) + "&url=" + escaped, host);
  }

  static std::string Unescape(std::string s) {
    for (auto [from, to] : {std::pair{"%26", "&"}, std::pair{"%3F", "?"}}) {
      // Three characters become one that can't form the pattern again, so the string shrinks with
      // every round and the loop ends.
      for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, 3, to);
    }
    return s;
  }

  LoopbackServer first_;
  LoopbackServer second_;
};

// Credentials and the fields the caller names sensitive go to the request's origin alone:
// another host name, another port or another scheme drops them, on every hop after it.
TEST_F(RedirectHopsTest, CredentialsStayWithTheRequestsOrigin) {
  // Declared before the server that is given its address, so that it outlives it.
  const TestCa ca;
  LoopbackServer secure({.https = true, .issuer = &ca});
  secure.Reply(200, "landed");
  const std::string landing = first_.Url("/landing");
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    // The server that should receive the last request of the chain, where the fields are then
    // checked.
    const LoopbackServer* landsOn;
    bool kept;
  };
  const Case kCases[] = {
      {"same origin, 307", "POST", Hop(first_, 307, landing), &first_, true},
      {"same origin, 302", "POST", Hop(first_, 302, landing), &first_, true},
      {"another host name, same port", "GET", Hop(first_, 302, first_.Url("/landing", "localhost")),
       &first_, false},
      {"same host, another port, 307", "GET", Hop(first_, 307, second_.Url("/landing")), &second_,
       false},
      {"same host, another port, 302", "POST", Hop(first_, 302, second_.Url("/landing")), &second_,
       false},
      {"another scheme", "GET", Hop(first_, 302, secure.Url("/landing")), &secure, false},
      {"away and back", "GET", Hop(first_, 302, Hop(second_, 302, landing)), &first_, true},
      {"same origin, then away", "GET", Hop(first_, 307, Hop(first_, 301, second_.Url("/l"))),
       &second_, false},
  };
  const HttpClient client(
      NewTransport({.caFile = ca.certFile(), .sensitiveHeaders = {"x-api-key"}}));
  // The first three are withheld without being named in the options; X-Api-Key is withheld only
  // because sensitiveHeaders lists it, in lower case, so the match must ignore case.
  const char* const kSecret[] = {"Authorization", "Cookie", "Proxy-Authorization", "X-Api-Key"};
  for (const Case& c : kCases) {
    // The servers are shared by all cases and keep their records, so the growth of the count
    // proves that the last record belongs to this case.
    const std::size_t before = c.landsOn->requests().size();
    Request request;
    request.method = c.method;
    request.url = c.url;
    for (const char* name : kSecret) request.header.Set(name, "secret");
    request.header.Set("X-Trace", "t1");
    if (c.method == "POST") request.body = "payload";
    auto [resp, err] = Do(Context::Background(), &client, request);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(resp.body, "landed") << c.name;
    const std::vector<RecordedRequest> got = c.landsOn->requests();
    ASSERT_GT(got.size(), before) << c.name;
    const RecordedRequest& landed = got.back();
    EXPECT_EQ(landed.Header("X-Trace"), "t1") << c.name << ": other fields always go";
    for (const char* name : kSecret) {
      // Counting, instead of reading the value, also catches a field that was sent twice.
      EXPECT_EQ(landed.HeaderCount(name), c.kept ? 1u : 0u) << c.name << ": " << name;
    }
  }
  // The loop above looks only at the landing. This one covers the hops in between, such as the
  // second server's part in "away and back".
  for (const LoopbackServer* server : {&second_, &secure}) {
    for (const RecordedRequest& r : server->requests()) {
      for (const char* name : kSecret) EXPECT_EQ(r.HeaderCount(name), 0u) << r.path << name;
    }
  }
}

// A 307 or 308 keeps the method and the body: it is followed within the request's origin
// and is the response when it points elsewhere, so the body never reaches another origin.
TEST_F(RedirectHopsTest, ABodyIsNeverCarriedToAnotherOrigin) {
  const std::string same = first_.Url("/landing");
  const std::string otherPort = second_.Url("/landing");
  const std::string otherHost = first_.Url("/landing", "localhost");
  struct Case {
    const char* name;
    int code;
    std::string method;
    std::string body;
    std::string target;
    std::string refused;  // the redirect's target that is the response; "" when it lands
    // Requests seen by both servers together: 2 means the redirect and one more hop, 1 means that
    // nothing followed the first answer.
    std::size_t requests;
  };
  // The empty POST is refused all the same, so the method decides and not the length of the body,
  // while a GET under the same 307 goes through. In the two-step row the first 307 stays within
  // the origin and is followed, and the second is the response, which makes two requests.
  const Case kCases[] = {
      {"307, same origin", 307, "POST", "secret", same, "", 2},
      {"308, same origin", 308, "PUT", "secret", same, "", 2},
      {"307, another port", 307, "POST", "secret", otherPort, otherPort, 1},
      {"308, another port", 308, "POST", "secret", otherPort, otherPort, 1},
      {"307, another host name", 307, "POST", "secret", otherHost, otherHost, 1},
      {"307 within the origin, then to another port", 307, "POST", "secret",
       Hop(first_, 307, otherPort), otherPort, 2},
      {"307, an empty POST", 307, "POST", "", otherPort, otherPort, 1},
      {"307, a GET has no body to carry", 307, "GET", "", otherPort, "", 2},
      {"302 drops the body and goes", 302, "POST", "secret", otherPort, "", 2},
  };
  for (const Case& c : kCases) {
    // Summed over both servers, since a case may end on either.
    const std::size_t before = second_.requests().size() + first_.requests().size();
    Request request;
    request.method = c.method;
    request.url = Hop(first_, c.code, c.target);
    request.body = c.body;
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(second_.requests().size() + first_.requests().size() - before, c.requests) << c.name;
    if (c.refused.empty()) {
      EXPECT_EQ(resp.statusCode, 200) << c.name;
      continue;
    }
    // A redirect that is not followed is no error: err is ok and the caller gets the 307 or 308
    // itself.
    EXPECT_EQ(resp.status, c.code == 307 ? "307 Temporary Redirect" : "308 Permanent Redirect")
        << c.name;
    // Get gives a null pointer for an absent field, so this has to stop the test before the next
    // line reads through it.
    ASSERT_NE(resp.header.Get("Location"), nullptr) << c.name;
    // The caller can still see where the redirect pointed; in the two-step row this is the second
    // redirect's target.
    EXPECT_EQ(*resp.header.Get("Location"), c.refused) << c.name;
  }
  // Covers the followed 302 as well, which reaches this server as a request without the body.
  for (const RecordedRequest& r : second_.requests()) {
    EXPECT_NE(r.body, "secret") << r.path << ": the body reached another origin";
  }
}

TEST(RedirectTest, OnlyTheFiveRedirectStatusesAreFollowed) {
  struct Case {
    int status;
    bool followed;
    // Null where nothing is followed, and read only after the check that leaves those rows early.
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
    // The path carries the status to answer with: "/307" gives 307.
    res.status = std::stoi(req.path.substr(1));
    res.set_header("Location", server.Url("/final"));
    // A 304 has no body by definition, so none is set for it.
    if (res.status != 304) res.set_content("moved", "text/plain");
  });
  for (const Case& c : kCases) {
    std::size_t before = server.requests().size();
    auto [resp, err] = Post(Context::Background(), nullptr,
                            server.Url("/" + std::to_string(c.status)), "text/plain", "payload");
    ASSERT_TRUE(err.ok()) << c.status << ": " << err.message();
    std::vector<RecordedRequest> got = server.requests();
    if (!c.followed) {
      // The Location field is present here too, so the status alone decides that this answer goes
      // to the caller.
      EXPECT_EQ(resp.statusCode, c.status);
      EXPECT_EQ(got.size(), before + 1) << c.status;
      continue;
    }
    EXPECT_EQ(resp.statusCode, 200) << c.status;
    EXPECT_EQ(resp.body, "final") << c.status;
    ASSERT_EQ(got.size(), before + 2) << c.status;
    EXPECT_EQ(got.back().method, c.methodThere) << c.status;
    // 301, 302 and 303 turn the POST into a GET and lose the payload; 307 and 308 repeat both.
    EXPECT_EQ(got.back().body, std::string(c.methodThere) == "POST" ? "payload" : "") << c.status;
  }
}

TEST(RedirectTest, RedirectsStopAfterTen) {
  LoopbackServer server;
  server.SetHandler([&](const RecordedRequest&, ServerResponse& res) {
    // Each answer points back at the same server, so the chain ends only where the client gives
    // up.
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
  // Requests for "/down" are sent to plain http, "/up" stays on https, and any other path is a
  // landing.
  secure.SetHandler([&](const RecordedRequest& req, ServerResponse& res) {
    if (req.path == "/down") {
      res.set_redirect(plain.Url("/leak"), 307);
    } else if (req.path == "/up") {
      res.set_redirect(secure.Url("/final"), 307);
    } else {
      res.set_content("final", "text/plain");
    }
  });
  // Any plain request leads to "/down" on the secure server. A chain that starts on http therefore
  // climbs to https and is then sent back, which shows that the check looks at the current hop and
  // not at the scheme of the first address.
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
      // The message names the refused target, which for both failing cases is the same "/leak"
      // address, one or two hops after the start.
      EXPECT_THAT(err.message(),
                  HasSubstr("redirect from https to \"" + plain.Url("/leak") + "\" refused"))
          << c.url;
    }
  }
  // An error alone would not prove that the request stayed unsent, so the plain server's own
  // record is searched too.
  for (const RecordedRequest& r : plain.requests()) EXPECT_NE(r.path, "/leak");
}

}  // namespace
}  // namespace nimbrel::ctxhttp
