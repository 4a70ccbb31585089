// The bytes the default transport sends: request line, fields and body.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/version.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_http.h"

namespace nimbrel::ctxhttp {
namespace {

using nimbrel::testing::FieldLines;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RawReply;
using nimbrel::testing::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The address as libcurl reads it: the target as written (dot segments resolved, the
// fragment left out), the host as named, credentials in the address as Basic authorisation.
TEST(DefaultTransportTest, TheAddressGivesTheRequestLineHostAndCredentials) {
  // The port is known only once the server runs, so each address is kept as the text before and
  // after it.
  struct Case {
    std::string_view before, after;  // around "127.0.0.1:PORT" in the address
    std::string_view requestLine;
    std::string_view hostName;
    std::string_view authorization;  // "" for none
  };
  // Escapes in the path and query travel as written, while those in the credentials are undone
  // before Basic encoding. In the second row "/./" vanishes and "c/.." cancels out, which leaves
  // "/a%20b/d". An address without a path asks for "/".
  const Case kCases[] = {
      {"http://", "/graphql?x=1&y=%2F", "GET /graphql?x=1&y=%2F HTTP/1.1", "127.0.0.1", ""},
      {"http://", "/a%20b/./c/../d#part", "GET /a%20b/d HTTP/1.1", "127.0.0.1", ""},
      {"HTTP://", "", "GET / HTTP/1.1", "127.0.0.1", ""},
      {"http://ann:s%3Acret@", "/p", "GET /p HTTP/1.1", "127.0.0.1", "Basic YW5uOnM6Y3JldA=="},
  };
  for (const Case& c : kCases) {
    // A fresh server for each case, so its first and only record is the request under test.
    RawLoopbackServer server(RawReply("HTTP/1.1 200 OK"));
    // No method is set here, and the expected request lines show that the default is GET.
    Request request;
    request.url =
        std::string(c.before) + "127.0.0.1:" + std::to_string(server.port()) + std::string(c.after);
    auto [resp, err] = Do(Context::Background(), nullptr, request);
    ASSERT_TRUE(err.ok()) << request.url << ": " << err.message();
    ASSERT_EQ(server.requests().size(), 1u) << request.url;
    const std::string raw = server.requests()[0];
    // The line end is part of the match, so nothing may follow the HTTP version.
    EXPECT_THAT(raw, StartsWith(std::string(c.requestLine) + "\r\n")) << request.url;
    const std::vector<std::string> fields = FieldLines(raw);
    // The port is not the default one for http, so it belongs in Host; the credentials from the
    // address don't.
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
  // The trailing newline would reveal a body that was trimmed on the way.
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
  // Only gzip is required, because the other codings offered depend on how libcurl was built.
  EXPECT_THAT(fields, ::testing::Contains(
                          ::testing::AllOf(StartsWith("Accept-Encoding: "), HasSubstr("gzip"))));
  // libcurl can add Expect to a large POST and then wait for the server's consent. With the length
  // known up front there is no need for chunked coding either.
  for (const std::string& field : fields) {
    EXPECT_THAT(field, ::testing::Not(StartsWith("Expect"))) << field;
    EXPECT_THAT(field, ::testing::Not(StartsWith("Transfer-Encoding"))) << field;
  }
  // The Contains check above would also pass if libcurl's own form type were sent beside the
  // caller's, so the field is counted here.
  EXPECT_EQ(std::count_if(fields.begin(), fields.end(),
                          [](const std::string& f) { return f.starts_with("Content-Type"); }),
            1);
  // The + 4 skips the blank line that ends the head; what remains must be the body alone.
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), body) << "the body, byte for byte, and no more";
}

TEST(DefaultTransportTest, BodiesOfEveryKindArriveWhole) {
  LoopbackServer server;
  // Every byte value once, starting with zero, so code that treated the body as a C string would
  // send nothing at all.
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
  // The posts ran one after another, so record i belongs to body i.
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), std::size(kBodies));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].path, "/in");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of body.
    EXPECT_TRUE(got[i].body == kBodies[i]) << "body " << i << " differs";
    // The empty body still announces its length, as "0".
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
  // libcurl takes a bare "Name:" as an order to drop the field, so an empty value needs its
  // special form to be sent at all.
  request.header.Set("X-Empty", "");
  // The tab is the one control character that a field value may hold.
  request.header.Set("X-Tab", "a\tb");
  request.header.Set("User-Agent", "caller/2");
  auto [resp, err] = Do(Context::Background(), nullptr, request);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(resp.body, "got it");
  ASSERT_NE(resp.header.Get("x-answer"), nullptr);
  // Lookup ignores case, and the blanks around the value are gone: "  42 " on the wire reads as
  // "42".
  EXPECT_EQ(*resp.header.Get("X-Answer"), "42");
  ASSERT_NE(resp.header.Get("X-Multi"), nullptr);
  // Fields whose names differ only in case are one field, their values joined in order of arrival.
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
    // A GET without a body announces neither a length nor a type.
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
    // Rows that name no body send "q"; the GET and DELETE rows set it to "" so that they send
    // none.
    const char* body = "q";
  };
  // Each row differs from its neighbour in a chosen way: rows 0 and 1 are identical, row 3 adds
  // X-Two, row 4 drops Content-Type and X-One, row 5 turns the POST into a GET, and row 6 goes
  // back to a POST without fields. A setting left over from the row before would show in the next
  // record.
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
    // Stops at the first failure, since the checks below pair records with rows by index.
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
        // For a POST without a Content-Type this also rules out the form type that libcurl would
        // add by itself.
        EXPECT_EQ(got[i].HeaderCount(name), 0u) << i << ' ' << name;
      } else {
        EXPECT_EQ(got[i].Header(name), field->second) << i << ' ' << name;
      }
    }
  }
}

TEST(DefaultTransportTest, HeaderFieldsWithControlCharactersAreRefused) {
  RawLoopbackServer server(RawReply("HTTP/1.1 200 OK"));
  // The first six rows spoil the value and the last two the name, with a space and with nothing.
  // The value with a zero byte is built with an explicit length of 3, because a plain literal
  // would end at that byte and leave a harmless "a".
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
    // Reported as the caller's mistake and not as a transport failure, because the field is
    // refused before anything is sent.
    EXPECT_EQ(err.kind(), ErrorKind::InvalidArgument) << name;
    EXPECT_THAT(err.message(), StartsWith("Get \"" + server.Url() + "\": invalid header field"));
  }
  // Not one of the eight requests reached the server, not even with the bad field left out.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace nimbrel::ctxhttp
