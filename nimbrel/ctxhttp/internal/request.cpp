#include "nimbrel/ctxhttp/internal/request.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "nimbrel/base/ascii.h"

namespace nimbrel::ctxhttp::internal {

namespace {

// The characters of a token (a method or a field name): digits, letters and these marks.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> token{};
  for (int c = 0; c < 256; ++c) {
    token[static_cast<std::size_t>(c)] =
        (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  return token;
}();

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// No control character but the tab: CR and LF would split the request, and the others have
// no business in a field either.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// "POST" -> "Post": how exchange failures name their method.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) word[i] = asciiLower(word[i]);
  return word;
}

}  // namespace

std::string Refusal(const Request& request) {
  if (!IsToken(request.method)) return "invalid method";
  if (request.url.find('\0') != std::string::npos) return "invalid URL";
  for (const auto& [name, value] : request.header) {
    if (!IsToken(name)) return "invalid header field name \"" + name + "\"";
    if (!IsFieldValue(value)) return "invalid header field value for \"" + name + "\"";
  }
  return {};
}

Error ForRequest(const Request& request, const Error& err) {
  return {err.kind(), MethodWord(request.method) + " \"" + request.url + "\": " + err.message(),
          err.code()};
}

Slist BuildHeaderList(const Header& header, bool hasBody) {
  Slist headers;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  bool hasExpect = false;
  bool hasContentType = false;
  std::string line;
  for (const auto& [name, value] : header) {
    if (asciiEqualFold(name, "Content-Length")) continue;  // the body's own length is sent
    hasExpect = hasExpect || asciiEqualFold(name, "Expect");
    hasContentType = hasContentType || asciiEqualFold(name, "Content-Type");
    line.assign(name);
    if (value.empty()) {
      line += ';';  // libcurl's spelling of a field with an empty value
    } else {
      line += ": ";
      line += value;
    }
    if (!append(line)) return nullptr;
  }
  if (!hasExpect && !append("Expect:")) return nullptr;
  if (hasBody && !hasContentType && !append("Content-Type:")) return nullptr;
  return headers;
}

}  // namespace nimbrel::ctxhttp::internal
