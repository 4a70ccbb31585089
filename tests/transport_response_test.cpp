// What the default transport makes of an answer: status text, fields, bodies, failures.
#include "nimbrel/ctxhttp/ctxhttp.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_http.h"

namespace nimbrel::ctxhttp {
namespace {

using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RawReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs one POST per canned reply and checks code, status text, fields and body. The null client
// stands for the default transport. A phrase on the wire is kept word for word, and the standard
// phrase is used when the line has none: "HTTP/1.1 204" becomes "204 No Content". 299 has no
// standard phrase, so its text is the code and a trailing blank.
TEST(DefaultTransportTest, StatusTextIsTheCodeAndTheReasonPhrase) {
  struct Case {
    // A std::string rather than a pointer, because replies are joined at run time and must live as
    // long as the table.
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
    // A new server for each case, so the request count below belongs to that case alone.
    RawLoopbackServer server(c.reply);
    auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
    ASSERT_TRUE(err.ok()) << c.status << ": " << err.message();
    EXPECT_EQ(resp.statusCode, c.code);
    EXPECT_EQ(resp.status, c.status);
    // The interim 100 reply is the one case that sends this field, so finding it would mean the
    // fields of two heads had been merged.
    EXPECT_EQ(resp.header.Get("X-Interim"), nullptr) << c.status;
    // HTTP gives a 204 no body. In the chunked case the body is the single chunk "x", and the
    // field after the last chunk is a trailer that must change neither body nor status.
    EXPECT_EQ(resp.body, c.code == 204 ? "" : "x") << c.status;
    // Exactly one request shows that the 300, 302 and 305 replies are handed back instead of being
    // followed.
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

// A field whose name begins like a status line must not restart the head. If it did, the code
// would turn into 200 and X-Before, which came earlier, would be dropped.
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

// Two lengths that disagree leave the end of the body undecided: here 2 would give "ab" and 3
// would give "abc". The exchange therefore fails as a whole. A repeated equal value is harmless
// and reads as one length of 2.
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
      // The failure is reported through err, and the response stays at its zero value, so a caller
      // cannot take the 200 on the wire for a success.
      EXPECT_EQ(err.kind(), ErrorKind::Transport) << c.name;
      EXPECT_THAT(err.message(), HasSubstr("conflicting Content-Length")) << c.name;
      EXPECT_EQ(resp.statusCode, 0) << c.name;
    }
  }
}

TEST(DefaultTransportTest, TensOfThousandsOfFieldsArriveWhole) {
  // The fields built below take 252,890 bytes: six fixed characters per line, 144,000 in all, and
  // 108,890 digits. That stays below 307,200, so raising the count much further would test
  // libcurl's limit instead.
  constexpr int kFields = 24000;  // within libcurl's 300 KiB for a response head
  std::string fields;
  for (int i = 0; i < kFields; ++i) fields += "F" + std::to_string(i) + ": v\r\n";
  RawLoopbackServer server(RawReply("HTTP/1.1 200 OK", "x", fields));
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  // Two more than were built here, from the head that RawReply writes itself. Duplicated, merged
  // or dropped fields would change the count.
  EXPECT_EQ(std::distance(resp.header.begin(), resp.header.end()), kFields + 2);
  // The lower-case lookup finds a field sent as F23999, so names match without regard to case. It
  // is also the last one sent, which shows that the tail of the head arrived.
  ASSERT_NE(resp.header.Get("f23999"), nullptr);
  EXPECT_EQ(*resp.header.Get("F23999"), "v");
}

// The length of 46 is passed explicitly because the data contains zero bytes. Without it the
// string would end at the first of them, after three bytes.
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

// Once the head is complete, a broken body no longer fails the exchange. The server promises 100
// bytes and sends ten, so err stays clear, the ten bytes are kept and bodyError tells the caller
// that the body is incomplete.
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

// The counterpart of the cut body: as long as the head has not ended with its blank line, there is
// no response to return, and the failure goes into err.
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
    // The code holds libcurl's result, where zero means success, so a failure must carry another
    // value.
    EXPECT_NE(err.code(), 0) << reply;
    EXPECT_EQ(resp.statusCode, 0) << reply;
  }
}

TEST(DefaultTransportTest, NobodyListeningFails) {
  std::string url;
  {
    // Started just to obtain a loopback URL with a real port. The inner scope destroys the server
    // before the POST, so the connection is refused; the URL is copied out first because it is
    // needed afterwards.
    RawLoopbackServer gone("");
    url = gone.Url("/");
  }
  auto [resp, err] = Post(Context::Background(), nullptr, url, "text/plain", "q");
  EXPECT_EQ(err.kind(), ErrorKind::Transport);
  EXPECT_EQ(err.code(), CURLE_COULDNT_CONNECT);
  EXPECT_THAT(err.message(), StartsWith("Post \"" + url + "\": Failed to connect to 127.0.0.1"));
}

}  // namespace
}  // namespace nimbrel::ctxhttp
