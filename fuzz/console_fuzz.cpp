// Arbitrary bytes as a response body on its way to the console: the envelope reads it and
// the error line it makes is shown as the standard log shows it; the coloured formatter
// shows the body and its data member. No control character of the input may reach the
// output but the formatter's own colour codes and line feeds, and the text handed on in
// pieces must be the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "demo/console.h"
#include "nimbrel/graphql/response.h"
#include "nimbrel/json/terminal.h"
#include "nimbrel/json/utf8.h"

namespace {

constexpr std::string_view kColours[] = {"\x1b[34;1m", "\x1b[32;1m", "\x1b[33;1m",
                                         "\x1b[36;1m", "\x1b[30;1m", "\x1b[0m"};

// Aborts unless `text` is valid UTF-8 without C0 controls (a line feed allowed where
// `lines`), DEL or the hidden controls (C1, bidirectional and invisible format
// characters), once the formatter's colour codes are skipped where
// `colours`.
void checkShown(std::string_view text, bool lines, bool colours) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && colours) {
      bool known = false;
      for (std::string_view code : kColours) {
        if (text.substr(i, code.size()) == code) {
          i += code.size();
          known = true;
          break;
        }
      }
      if (!known) std::abort();
      continue;
    }
    if ((c < 0x20 && !(lines && c == '\n')) || c == 0x7F) std::abort();
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(text.data() + i);
    const std::size_t n = nimbrel::json::utf8SequenceLength(at, text.size() - i);
    if (n == 0) std::abort();
    if (nimbrel::json::isHiddenControl(nimbrel::json::utf8CodePoint(at, n))) std::abort();
    i += n;
  }
}

void checkFormatted(std::string_view json) {
  auto [whole, err] = nimbrel::console::renderColouredJSON(json, true);
  if (err) return;  // the console shows an empty line
  checkShown(whole, true, true);
  std::string joined;
  const nimbrel::console::Sink sink = [&](std::string_view piece) { joined += piece; };
  if (nimbrel::console::renderColouredJSON(json, true, sink) || joined != whole) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  nimbrel::graphql::response envelope;
  nimbrel::Error err = nimbrel::graphql::decodeResponse(body, envelope);
  if (!err) err = nimbrel::graphql::asError(envelope.Errors);
  if (err)
    checkShown(nimbrel::json::escapeControls(">>>>Login failed: " + err.message()), false, false);
  checkFormatted(body);
  if (!envelope.Data.empty()) checkFormatted(envelope.Data);
  return 0;
}
