// Status lines and the standard reason phrases. Internal to ctxhttp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::ctxhttp::internal {

// The standard reason phrase of `code`, or "" for a code without one.
std::string_view StandardPhrase(int code);

struct StatusLine {
  int code = 0;
  std::string_view reason;  // as sent, without the line's end; may be empty
};

// "HTTP/1.1 404 Not Found" -> {404, "Not Found"}. Blanks between the version and the code
// are skipped, as lenient readers do; nullopt when no three-digit code follows.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// "404 Not Found": the code, a blank and the phrase sent, or the standard phrase when the
// server sent none (HTTP/2 never does).
std::string StatusText(int code, std::string_view reason);

}  // namespace nimbrel::ctxhttp::internal
