/*
 * Reads HTTP status lines and builds status texts, with a sorted table of standard phrases to fall
 * back on. ParseStatusLine takes a line apart into code and reason, while StatusText joins the two
 * again and asks StandardPhrase when the reason is empty.
 */
#include "nimbrel/ctxhttp/internal/status.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nimbrel::ctxhttp::internal {

namespace {

// Sorted by code, for a binary search.
constexpr std::array<std::pair<int, std::string_view>, 63> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {999, ""},  // sentinel: the search never runs off the end
}};

// The classic algorithms: libc++ 14 has no std::ranges::is_sorted or lower_bound.
constexpr bool codeBelow(const std::pair<int, std::string_view>& a,
                         const std::pair<int, std::string_view>& b) {
  // Looks at the codes alone, so the search key in StandardPhrase can carry an empty phrase.
  return a.first < b.first;
}
// An entry added out of order would make the binary search miss codes; this stops the build
// instead.
static_assert(std::is_sorted(kPhrases.begin(), kPhrases.end(), codeBelow));

}  // namespace

std::string_view StandardPhrase(int code) {
  // Finds the first entry whose code is not below `code`, which need not be a match: 404 finds
  // itself, but 306 lands on 307. Hence the comparison that follows, which gives an empty phrase
  // for a code not in the table.
  const auto* it = std::lower_bound(kPhrases.begin(), kPhrases.end(),
                                    std::pair<int, std::string_view>(code, {}), codeBelow);
  return it->first == code ? it->second : std::string_view();
}

// Accepts "HTTP/", anything up to a blank, three digits, and then either the end or a blank and
// the reason; other lines give nothing. The version is not examined, so "HTTP/2 200" passes as
// well as "HTTP/1.1 200 OK".
std::optional<StatusLine> ParseStatusLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::size_t blank = line.find(' ');
  if (!line.starts_with("HTTP/") || blank == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Guards the reading of three digits below: "HTTP/1.1 20" is refused here.
  if (rest.size() < 3) return std::nullopt;
  StatusLine status;
  for (char c : rest.substr(0, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "404" the code grows as 4, 40, 404.
    status.code = status.code * 10 + (c - '0');
  }
  rest.remove_prefix(3);
  // A fourth digit or any other character right after the code refuses the line, so "HTTP/1.1
  // 2000" is not read as 200.
  if (!rest.empty() && rest.front() != ' ') return std::nullopt;
  // Takes off one blank, the separator; further blanks stay in the reason. "HTTP/2 200" and
  // "HTTP/2 200 " both give an empty reason.
  if (!rest.empty()) rest.remove_prefix(1);
  status.reason = rest;
  return status;
}

// A reason that is given wins over the standard phrase. Without one, 404 gives "404 Not Found",
// and a code not in the table, such as 299, gives "299 " with its trailing blank.
std::string StatusText(int code, std::string_view reason) {
  std::string_view phrase = reason.empty() ? StandardPhrase(code) : reason;
  // Three digits are written whatever the size of the code, so 7 becomes "007".
  const char digits[] = {static_cast<char>('0' + code / 100 % 10),
                         static_cast<char>('0' + code / 10 % 10),
                         static_cast<char>('0' + code % 10), ' '};
  std::string text;
  text.reserve(sizeof digits + phrase.size());
  // The length is passed because `digits` has no terminating null.
  text.append(digits, sizeof digits).append(phrase);
  return text;
}

}  // namespace nimbrel::ctxhttp::internal
