// ASCII classes and case mappings, without locale: header names, JSON keys and GraphQL
// names compare and case in plain A-Z and a-z whatever the process's locale says.
//
//   nimbrel::asciiEqualFold("Content-Length", "content-length")  // true
//
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace nimbrel {

constexpr bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

// c with A-Z mapped to a-z; every other byte as it is.
constexpr char asciiLower(char c) {
  return isAsciiUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c;
}

// c with a-z mapped to A-Z; every other byte as it is.
constexpr char asciiUpper(char c) {
  return isAsciiLower(c) ? static_cast<char>(c - ('a' - 'A')) : c;
}

// The value of hexadecimal digit c (0-9, a-f, A-F), or -1.
constexpr int asciiHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether every byte of s is below 0x80.
constexpr bool isAsciiText(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether a and b are equal once A-Z are mapped to a-z.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace nimbrel
