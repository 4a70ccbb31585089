/*
 * Builds a quoted JSON string by alternating two steps: a scan finds the next stretch that needs
 * no escape and appends it whole, then a branch deals with the single character the scan stopped
 * on. The plain-text test runs the same scan from the start, so it and the writer agree on what
 * counts as plain.
 */
#include "nimbrel/json/writer.h"

#include <cstddef>

#include "nimbrel/json/internal/plain.h"
#include "nimbrel/json/utf8.h"

namespace nimbrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeU(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// The end of the run of plain bytes from i: most strings are one run, copied at once.
std::size_t plainRun(std::string_view s, std::size_t i, bool escapeHTML) {
  return escapeHTML ? internal::skipPlain<true>(s.data(), i, s.size())
                    : internal::skipPlain<false>(s.data(), i, s.size());
}

}  // namespace

bool isPlain(std::string_view s, bool escapeHTML) { return plainRun(s, 0, escapeHTML) == s.size(); }

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // An end equal to i means the character at i is not plain and falls through to the code below,
    // which must advance i itself or the loop would not end.
    if (const std::size_t end = plainRun(s, i, escapeHTML); end != i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    // Plain char may be signed, and then 0xE2 would be negative and pass for ASCII below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // another control character, or <, > and & for HTML
          writeU(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t n =
        utf8SequenceLength(reinterpret_cast<const unsigned char*>(s.data() + i), s.size() - i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask above ignores the last bit, which here picks the code: A9 & 1 is 1, giving
      // 0x2029.
      writeU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace nimbrel::json
