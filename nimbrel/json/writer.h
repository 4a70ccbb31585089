// JSON text out: the escaping rules of the wire format for strings.
//
//   std::string out;
//   nimbrel::json::writeString(out, "a\"b");  // out == R"("a\"b")"
//
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/base/export.h"

namespace nimbrel::json {

// Appends `s` as a JSON string, quotes included: \" and \\; \n, \r, \t; other characters
// below U+0020 as \u00xx (lowercase hex); U+2028 and U+2029 as \u2028 and \u2029; each
// byte that is not part of valid UTF-8 as \ufffd. With `escapeHTML`, <, > and & become
// \u003c, \u003e and \u0026.
NIMBREL_EXPORT void writeString(std::string& out, std::string_view s, bool escapeHTML = true);

// True when writeString copies every byte of `s` as it is: ASCII only, and no quote,
// backslash or control character (nor, with `escapeHTML`, <, > or &). Text that passes
// can be written between two quotes without writeString.
NIMBREL_EXPORT bool isPlain(std::string_view s, bool escapeHTML = true);

}  // namespace nimbrel::json
