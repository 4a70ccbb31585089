// The plain runs of JSON string text: bytes that stand in a string as they are, which the
// token reader passes over and the string writer copies at once.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel::json::internal {

// Which bytes end a plain run: a quote, a backslash, a control character or a non-ASCII
// byte, and with `html` also <, > and &.
template <bool html>
inline constexpr auto kEndsPlain = [] {
  std::array<bool, 256> ends{};
  for (int c = 0; c < 256; ++c) {
    ends[static_cast<std::size_t>(c)] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80 ||
                                        (html && (c == '<' || c == '>' || c == '&'));
  }
  return ends;
}();

// The first position at or after p in s[0, n) holding a byte that ends a plain run, or n.
// Sixteen bytes at a time where the processor has the instructions for it; then, for text
// that is read, eight.
// Inlined: it runs for every string, mostly over a few bytes.
template <bool html = false>
[[gnu::always_inline]] inline std::size_t skipPlain(const char* s, std::size_t p, std::size_t n) {
#if defined(__SSE2__)
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  while (p + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    // Signed: bytes of 0x80 and above are negative, so below 0x20 too.
    __m128i hit =
        _mm_or_si128(_mm_or_si128(is(v, '"'), is(v, '\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    if constexpr (html)
      hit = _mm_or_si128(hit, _mm_or_si128(is(v, '<'), _mm_or_si128(is(v, '>'), is(v, '&'))));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return p + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Eight at a time pays only for the four checks of text that is read; the writer's
  // seven cost more than the bytes one by one.
  while (!html && p + 8 <= n) {
    std::uint64_t v;
    std::memcpy(&v, s + p, 8);
    // The high bit of each byte of v equal to c.
    const auto is = [&](char c) {
      const std::uint64_t x = v ^ (kOnes * static_cast<unsigned char>(c));
      return (x - kOnes) & ~x;
    };
    const std::uint64_t hit = (is('"') | is('\\') | ((v - kOnes * 0x20) & ~v) | v) & kHighs;
    if (hit != 0) {
      // The lowest flag is exact (a borrow only runs towards higher bytes).
      if constexpr (std::endian::native == std::endian::little) {
        return p + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
      }
      break;
    }
    p += 8;
  }
  while (p < n && !kEndsPlain<html>[static_cast<unsigned char>(s[p])]) ++p;
  return p;
}

}  // namespace nimbrel::json::internal
