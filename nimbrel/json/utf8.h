// Well-formed UTF-8, as JSON text must be: the one check and the one encoder that the
// token reader, the string writer, the tag reader and the message readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nimbrel::json {

// Length (2 to 4) of the well-formed UTF-8 sequence at s, whose first byte is 0x80 or
// above, with `avail` bytes readable there; 0 when none starts there: overlong forms,
// surrogates, values past U+10FFFF and sequences cut short are all refused.
constexpr std::size_t utf8SequenceLength(const unsigned char* s, std::size_t avail) {
  const auto continues = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  const unsigned char c = s[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && continues(s[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // overlong below
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // surrogates above
    return s[1] >= lo && s[1] <= hi && continues(s[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // overlong below
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // past U+10FFFF above
    return s[1] >= lo && s[1] <= hi && continues(s[2]) && continues(s[3]) ? 4 : 0;
  }
  return 0;
}

// Whether the whole of `s` is well-formed UTF-8.
inline bool isUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 16) {  // sixteen ASCII bytes at a time: the usual text is all ASCII
      std::uint64_t lo = 0;
      std::uint64_t hi = 0;
      std::memcpy(&lo, p + i, 8);
      std::memcpy(&hi, p + i + 8, 8);
      if (((lo | hi) & 0x8080808080808080ULL) == 0) {
        i += 16;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The code point of the well-formed sequence of `n` bytes (1 to 4) at s.
constexpr std::uint32_t utf8CodePoint(const unsigned char* s, std::size_t n) {
  if (n == 1) return s[0];
  std::uint32_t cp = s[0] & (0x7Fu >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (s[i] & 0x3Fu);
  return cp;
}

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF).
inline void appendUtf8(std::string& out, std::uint32_t cp) {
  const auto byte = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

}  // namespace nimbrel::json
