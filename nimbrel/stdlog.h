// Whole writes to the console: the standard log (dated lines on standard error) and the
// fatal stop. Each output is one write of a fully built text, so that standard output and
// standard error show events in the order in which they happen.
#pragma once

#include <string_view>

#include "nimbrel/base/export.h"

namespace nimbrel {

// Writes all of `text` to file descriptor `fd`, resuming after partial writes and
// interruptions. Returns 0, or the errno of the write that failed.
NIMBREL_EXPORT int writeAll(int fd, std::string_view text);

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in one write.
// Write failures are ignored.
NIMBREL_EXPORT void logLine(std::string_view message);

// Ends the program: `message` and a line feed on standard error, exit status 1.
[[noreturn]] NIMBREL_EXPORT void fatal(std::string_view message);

}  // namespace nimbrel
