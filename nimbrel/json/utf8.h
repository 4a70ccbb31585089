// Well-formed UTF-8, as JSON text must be: the one check that the token reader and the
// string writer share.
#pragma once

#include <cstddef>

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

}  // namespace nimbrel::json
