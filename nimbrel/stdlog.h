// Whole writes to the console: the standard log (dated lines on standard error) and the
// fatal stop. Each output is one write of a fully built text, so that standard output and
// standard error show events in the order in which they happen. Text from outside (a
// server's error message, a setting) goes through escapeControls on its way, so that it
// can neither steer a terminal nor break its line.
//
//   nimbrel::logLine(">>>>Login failed: " + err.message());  // control characters shown
//   if (nimbrel::writeAll(1, text) != 0) ...                 // the bytes as they are
//
#pragma once

#include <string>
#include <string_view>

#include "nimbrel/base/export.h"

namespace nimbrel {

// Writes all of `text` to file descriptor `fd`, resuming after partial writes and
// interruptions. Returns 0, or the errno of the write that failed.
NIMBREL_EXPORT int writeAll(int fd, std::string_view text);

// `text` with every control character made visible and everything else kept, backslashes
// included: \n, \r and \t, other C0 controls and DEL as \xNN, C1 controls (U+0080 to
// U+009F) as \u00NN, and each byte that is not part of valid UTF-8 as \xNN.
NIMBREL_EXPORT std::string escapeControls(std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in one write, the
// message through escapeControls. Write failures are ignored.
NIMBREL_EXPORT void logLine(std::string_view message);

// Ends the program: `message` through escapeControls and a line feed on standard error,
// exit status 1.
[[noreturn]] NIMBREL_EXPORT void fatal(std::string_view message);

}  // namespace nimbrel
