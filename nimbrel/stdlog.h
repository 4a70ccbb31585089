// Whole writes to the console: the standard log (dated lines on standard error) and the
// fatal stop. Each output is one write of a fully built text, so that standard output and
// standard error show events in the order in which they happen. Text from outside (a
// server's error message, a setting) goes through json::shownText on its way, so that it
// can neither steer a terminal, break its line nor flood the screen.
//
//   nimbrel::logLine(">>>>Login failed: " + err.message());  // shown by json::shownText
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

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in one write, the
// message through json::shownText: control characters shown, cut after 512 bytes. Write
// failures are ignored.
NIMBREL_EXPORT void logLine(std::string_view message);

// Ends the program: `message` through json::shownText and a line feed on standard error,
// exit status 1.
[[noreturn]] NIMBREL_EXPORT void fatal(std::string_view message);

}  // namespace nimbrel
