#include "nimbrel/json/writer.h"

#include <array>
#include <bit>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes written as they stand, without a look at their neighbours: printable ASCII
// but the quote and the backslash, and with escapeHTML also but <, > and &.
constexpr auto plainTable(bool escapeHTML) {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = true;
  plain['"'] = plain['\\'] = false;
  if (escapeHTML) plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}
constexpr auto kPlain = plainTable(false);
constexpr auto kPlainOrHTML = plainTable(true);

// The end of the run of plain bytes from i: most strings are one run, copied at once.
// Sixteen bytes at a time where SSE2 is there.
std::size_t plainRun(std::string_view s, std::size_t i, bool escapeHTML) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed bytes below 0x20 are the controls and every byte from 0x80 up.
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                               _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                            _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (escapeHTML) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  const auto& plain = escapeHTML ? kPlainOrHTML : kPlain;
  while (i < n && plain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

}  // namespace

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t end = plainRun(s, i, escapeHTML); end != i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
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
      writeU(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace nimbrel::json
