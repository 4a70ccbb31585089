#include "nimbrel/json/terminal.h"

#include <algorithm>
#include <string>

#include "nimbrel/json/utf8.h"

namespace nimbrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

void appendCodePoint(std::string& out, std::uint32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

}  // namespace

std::string escapeControls(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    const std::size_t n = c < 0x80 ? 1 : utf8SequenceLength(bytes + i, text.size() - i);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x80 || n == 0) {
      appendHex(out, c);  // a C0 control, DEL or a byte outside valid UTF-8
    } else if (const std::uint32_t cp = utf8CodePoint(bytes + i, n); isHiddenControl(cp)) {
      appendCodePoint(out, cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += std::max<std::size_t>(n, 1);
  }
  return out;
}

std::string shownText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return escapeControls(text);
  std::size_t cut = limit;
  // Back to the start of the character at the cut; within a run of stray continuation
  // bytes, which escapeControls shows one by one, at most three bytes early.
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++k) {
    --cut;
  }
  return escapeControls(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

}  // namespace nimbrel::json
