// Compressed bodies: decoded whole, and every corrupt or lying one a failure of its own.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/compress.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_http.h"

namespace nimbrel::ctxhttp {
namespace {

using nimbrel::testing::Coding;
using nimbrel::testing::Compress;
using nimbrel::testing::RawLoopbackServer;
using nimbrel::testing::RawReply;
using ::testing::StartsWith;

// Serves canned replies under a chosen Content-Encoding and checks what Post makes of them. Each
// case starts its own raw server with one reply, built from a body that was compressed and perhaps
// cut or altered, plus the header line from Coded. Sound bodies must arrive equal to this text,
// while broken ones must fail the whole exchange with a message that says why. The last two tests
// cover empty bodies and the codings the request offers.
constexpr std::string_view kJson = R"({"data":{"squeezed":true}})";

// A gzip member of kJson with one byte of its trailer changed: at `fromEnd` 5 the CRC-32,
// at 1 the length.
std::string GzipWithTrailerByte(std::size_t fromEnd) {
  std::string gz = Compress(kJson);
  // A gzip member ends in four bytes of CRC-32 and four of length, both little-endian, so 5 and 1
  // pick the top byte of each. Flipping the lowest bit changes the byte whatever it held: the
  // length 26 becomes 16777242. `fromEnd` must be from 1 to the size of the member.
  gz[gz.size() - fromEnd] = static_cast<char>(gz[gz.size() - fromEnd] ^ 0x01);
  return gz;
}

// "Content-Encoding: CODING\r\n".
std::string Coded(const std::string& coding) { return "Content-Encoding: " + coding + "\r\n"; }

TEST(ContentDecodingTest, EveryCodingTheTransportAsksForArrivesDecoded) {
  struct Case {
    const char* name;
    std::string encoding;
    std::string body;
  };
  const std::string gz = Compress(kJson);
  // Codings are listed in the order they were applied and undone from the last: "gzip, deflate" is
  // gzip data wrapped in zlib's format. Two members in a row decode to their joined contents, here
  // the two halves of kJson. Identity changes nothing, and uneven spaces around the commas must
  // not matter.
  const Case kCases[] = {
      {"gzip", "gzip", gz},
      {"x-gzip", "x-gzip", gz},
      {"gzip, upper case", "GZIP", gz},
      {"two gzip members", "gzip", Compress(R"({"data":)") + Compress(R"({"squeezed":true}})")},
      {"deflate in zlib's format", "deflate", Compress(kJson, Coding::Zlib)},
      {"deflate bare", "deflate", Compress(kJson, Coding::RawDeflate)},
      {"gzip, then deflate", "gzip, deflate", Compress(gz, Coding::Zlib)},
      {"identity", "identity", std::string(kJson)},
      {"identity around gzip", "identity,gzip , identity", gz},
  };
  for (const Case& c : kCases) {
    RawLoopbackServer server(RawReply("HTTP/1.1 200 OK", c.body, Coded(c.encoding)));
    auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
    // Stops at the first case that fails, as the response means nothing without a successful
    // exchange.
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(resp.body, kJson) << c.name;
    EXPECT_TRUE(resp.bodyError.ok()) << c.name;
  }
}

// A body that does not decode as its coding says fails the exchange with why, rather than
// handing on bytes that a JSON reader would then misread.
TEST(ContentDecodingTest, ACorruptOrLyingBodyFailsTheExchange) {
  struct Case {
    const char* name;
    std::string encoding;
    std::string body;
    const char* why;
  };
  const std::string gz = Compress(kJson);
  // Dropping four bytes leaves the CRC-32 but no length, and five bytes are half of gzip's
  // ten-byte header. Under "gzip, gzip" the first pass succeeds and yields JSON, which the second
  // then rejects for its header. Even a single zero after the data counts as trailing bytes.
  const Case kCases[] = {
      {"wrong CRC-32", "gzip", GzipWithTrailerByte(5), "is not valid gzip: incorrect data check"},
      {"wrong length", "gzip", GzipWithTrailerByte(1), "is not valid gzip: incorrect length check"},
      {"bytes after the end", "gzip", gz + "trailing", "has bytes after the end of its gzip data"},
      {"a zero after the end", "gzip", gz + std::string(1, '\0'),
       "has bytes after the end of its gzip data"},
      {"cut before the trailer", "gzip", gz.substr(0, gz.size() - 4),
       "ends before the end of its gzip data"},
      {"cut in the header", "gzip", gz.substr(0, 5), "ends before the end of its gzip data"},
      {"plain JSON said to be gzip", "gzip", std::string(kJson),
       "is not valid gzip: incorrect header check"},
      {"plain JSON said to be deflate", "deflate", std::string(kJson), "is not valid deflate: "},
      {"deflate with bytes after it", "deflate", Compress(kJson, Coding::Zlib) + "x",
       "has bytes after the end of its deflate data"},
      {"gzip said to be deflate", "deflate", gz, "is not valid deflate: "},
      {"one coding short", "gzip, gzip", gz, "is not valid gzip: incorrect header check"},
      {"a coding not asked for", "br", std::string(kJson),
       "has the unknown Content-Encoding \"br\""},
  };
  for (const Case& c : kCases) {
    RawLoopbackServer server(RawReply("HTTP/1.1 200 OK", c.body, Coded(c.encoding)));
    auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
    EXPECT_EQ(err.kind(), ErrorKind::Transport) << c.name;
    EXPECT_EQ(err.code(), CURLE_BAD_CONTENT_ENCODING) << c.name;
    // Matched as a prefix, so the deflate cases can stop at "is not valid deflate: " and leave
    // zlib's own wording open. The URL holds the server's port, so the text is put together for
    // each case.
    EXPECT_THAT(err.message(), StartsWith("Post \"" + server.Url() + "\": response body " + c.why))
        << c.name;
  }
  // libcurl itself refuses a stack of more than five.
  RawLoopbackServer server(
      RawReply("HTTP/1.1 200 OK", kJson, Coded("gzip, gzip, gzip, gzip, gzip, gzip")));
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
  // The refusal comes from libcurl, so the code is checked and its wording is not.
  EXPECT_EQ(err.code(), CURLE_BAD_CONTENT_ENCODING) << err.message();
}

TEST(ContentDecodingTest, AResponseWithoutABodyNeedsNoDecoding) {
  // A 204 has no body by definition; the other two are 200s with an empty one. The br reply shows
  // that an unknown coding is an error just when there are bytes to decode.
  const std::string kReplies[] = {
      "HTTP/1.1 204 No Content\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n",
      RawReply("HTTP/1.1 200 OK", "", Coded("gzip")),
      RawReply("HTTP/1.1 200 OK", "", Coded("br")),
  };
  for (const std::string& reply : kReplies) {
    RawLoopbackServer server(reply);
    auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
    ASSERT_TRUE(err.ok()) << reply << ": " << err.message();
    EXPECT_EQ(resp.body, "") << reply;
  }
}

TEST(ContentDecodingTest, OnlyTheCodingsItDecodesAreAskedFor) {
  RawLoopbackServer server(RawReply("HTTP/1.1 200 OK"));
  auto [resp, err] = Post(Context::Background(), nullptr, server.Url(), "text/plain", "q");
  ASSERT_TRUE(err.ok()) << err.message();
  // Contains compares whole header lines, so offering one more coding, such as br, would fail
  // here.
  EXPECT_THAT(nimbrel::testing::FieldLines(server.requests().at(0)),
              ::testing::Contains("Accept-Encoding: gzip, deflate"));
}

}  // namespace
}  // namespace nimbrel::ctxhttp
