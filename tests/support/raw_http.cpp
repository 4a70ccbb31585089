/*
 * Builds HTTP/1.1 answers as plain strings, framed by length or by chunks, and splits a recorded
 * request's head into its field lines.
 */
#include "tests/support/raw_http.h"

#include <cstdio>

namespace nimbrel::testing {

std::string RawReply(std::string_view statusLine, std::string_view body,
                     std::string_view moreFields) {
  // moreFields goes in verbatim, so each field needs its own closing CRLF; the CRLF after it ends
  // the head.
  return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(moreFields) + "\r\n" + std::string(body);
}

std::string ChunkedReply(std::string_view statusLine, std::string_view body,
                         std::string_view moreFields) {
  std::string reply = std::string(statusLine) +
                      "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n" +
                      std::string(moreFields) + "\r\n";
  constexpr std::size_t kChunk = 1 << 16;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view chunk = body.substr(at, kChunk);
    char size[24];
    // Chunk sizes are hexadecimal: 65537 bytes become chunks of "10000" and "1". An empty body
    // leaves only the final zero-size chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    reply += size;
    reply += chunk;
    reply += "\r\n";
  }
  return reply + "0\r\n\r\n";
}

std::vector<std::string> FieldLines(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t end = raw.find("\r\n\r\n");
  // Skips the request line; with no fields this already lies past end.
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t next = raw.find("\r\n", pos);
    lines.push_back(raw.substr(pos, next - pos));
    pos = next + 2;
  }
  return lines;
}

}  // namespace nimbrel::testing
