/*
 * Walks two strings together, comparing ASCII pairs directly and decoding one character from each
 * when either byte is 0x80 or above. Each string keeps its own index because matching characters
 * can differ in length: "k" is one byte, the Kelvin sign U+212A three.
 */
#include "nimbrel/graphql/internal/jsonutil/fold.h"

#include <cstddef>

#include <utf8proc.h>

#include "nimbrel/base/ascii.h"

namespace nimbrel::graphql::jsonutil {

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    utf8proc_int32_t ra = 0;
    utf8proc_int32_t rb = 0;
    const auto na = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(a.data() + i),
                                     static_cast<utf8proc_ssize_t>(a.size() - i), &ra);
    const auto nb = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(b.data() + j),
                                     static_cast<utf8proc_ssize_t>(b.size() - j), &rb);
    if (na <= 0 || nb <= 0) {  // invalid UTF-8: bytes must agree
      if (ca != cb) return false;
      ++i;
      ++j;
      continue;
    }
    // Both mappings are needed: U+017F is its own lower case, but its upper case is "S", so it
    // matches "s".
    if (ra != rb && utf8proc_tolower(ra) != utf8proc_tolower(rb) &&
        utf8proc_toupper(ra) != utf8proc_toupper(rb)) {
      return false;
    }
    i += static_cast<std::size_t>(na);
    j += static_cast<std::size_t>(nb);
  }
  // Leftover text means a mere prefix: "id" does not equal "ids".
  return i == a.size() && j == b.size();
}

}  // namespace nimbrel::graphql::jsonutil
