#include "tests/support/raw_http.h"

namespace nimbrel::testing {

std::string RawReply(std::string_view statusLine, std::string_view body,
                     std::string_view moreFields) {
  return std::string(statusLine) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(moreFields) + "\r\n" + std::string(body);
}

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

}  // namespace nimbrel::testing
