/*
 * Builds a message into one complete string, then passes it to writeAll, which loops over POSIX
 * write until no bytes are left or a write fails; logLine and fatal both discard its result.
 */
#include "nimbrel/stdlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "nimbrel/json/terminal.h"

namespace nimbrel {

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // The interrupted call wrote nothing, so text is unchanged and the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  // If the conversion fails, stamp stays empty and the line starts with the space.
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  }
  std::string text = stamp;
  text += ' ';
  text += json::shownText(message);
  text += '\n';
  (void)writeAll(STDERR_FILENO, text);
}

void fatal(std::string_view message) {
  std::string line = json::shownText(message);
  line += '\n';
  (void)writeAll(STDERR_FILENO, line);
  std::exit(1);
}

}  // namespace nimbrel
