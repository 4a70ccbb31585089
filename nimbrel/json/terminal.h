// Text from outside (an error's text, a server's message, a setting, a file name) made safe
// to print on a terminal. The library's error texts keep the bytes they carry, a refused
// Location or a server's message included; a caller that prints one to a terminal passes
// it through shownText, so that nothing in it can steer the terminal, break its line,
// reorder what the line shows or flood the screen.
//
//   std::string line = "login failed: " + nimbrel::json::shownText(err.message()) + "\n";
//   (void)::write(STDERR_FILENO, line.data(), line.size());
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nimbrel/base/export.h"

namespace nimbrel::json {

// How much of a text from outside a diagnostic shows.
inline constexpr std::size_t kShownBytes = 512;

// Whether code point `cp` (beyond ASCII) acts on a terminal or on the order in which it
// shows a line: a C1 control (U+0080 to U+009F), or a bidirectional or invisible format
// character (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
constexpr bool isHiddenControl(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// `text` with every control character made visible and everything else kept, backslashes
// included: \n, \r and \t; other C0 controls and DEL as \xNN; the characters of
// isHiddenControl as \uNNNN (four lowercase hexadecimal digits); each byte that is not
// part of valid UTF-8 as \xNN.
NIMBREL_EXPORT std::string escapeControls(std::string_view text);

// escapeControls of `text`; when `text` is longer than `limit` bytes, of its first `limit`
// bytes (fewer, so as not to split a character) followed by "... (N bytes)", N being the
// length of the whole text.
NIMBREL_EXPORT std::string shownText(std::string_view text, std::size_t limit = kShownBytes);

}  // namespace nimbrel::json
