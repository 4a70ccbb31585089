// Raw HTTP/1.1 bytes for RawLoopbackServer's answers and for reading the requests it kept.
//
//   RawLoopbackServer server(RawReply("HTTP/1.1 404 Not Found"));
//   EXPECT_THAT(FieldLines(server.requests()[0]), Contains("X-Trace: t1"));
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::testing {

// A complete HTTP/1.1 answer with a Content-Length body, after which the server closes.
std::string RawReply(std::string_view statusLine, std::string_view body = "x",
                     std::string_view moreFields = "");

// The same with a chunked body (in chunks of at most 64 KiB), its length never announced.
std::string ChunkedReply(std::string_view statusLine, std::string_view body,
                         std::string_view moreFields = "");

// The header fields of a raw request, each as "Name: value".
std::vector<std::string> FieldLines(const std::string& raw);

}  // namespace nimbrel::testing
