// Reads every token of arbitrary bytes, then skips one value of the same bytes on a
// second reader, checking the invariants that callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nimbrel/json/reader.h"

namespace {

using nimbrel::json::TokenKind;
using nimbrel::json::TokenReader;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TokenReader reader(input);
  std::size_t last = 0;
  bool stopped = false;
  // Every token takes at least one byte, so size + 1 calls reach End or an error.
  for (std::size_t i = 0; i <= size; ++i) {
    auto [tok, err] = reader.next();
    if (err) {
      check(!err.message().empty());
      stopped = true;
      break;
    }
    check(tok.begin <= tok.end && tok.end <= size && tok.begin >= last);
    if (tok.kind == TokenKind::End) {
      stopped = true;
      break;
    }
    check(tok.end > tok.begin);
    switch (tok.kind) {
      case TokenKind::Delim:
        check(tok.end == tok.begin + 1 && input[tok.begin] == tok.delim);
        break;
      case TokenKind::Number:
        check(tok.text == input.substr(tok.begin, tok.end - tok.begin));
        break;
      case TokenKind::String:
        check(input[tok.begin] == '"' && input[tok.end - 1] == '"' && tok.end - tok.begin >= 2);
        break;
      default:
        break;
    }
    last = tok.end;
  }
  check(stopped);

  TokenReader skipper(input);
  auto [raw, err] = skipper.skipValue();
  if (!err) {
    check(raw.data() >= input.data() && raw.data() + raw.size() <= input.data() + size);
    check(!raw.empty());
    // The span read on its own is that one value again.
    TokenReader again(raw);
    auto [same, againErr] = again.skipValue();
    check(!againErr && same.size() == raw.size());
  }
  return 0;
}
