// Reads every token of arbitrary bytes, then skips one value of the same bytes on a
// second reader, checking the invariants that callers rely on: skipping agrees with
// reading token by token (the same bytes, or the same error), and reading goes on after
// it as it would have. A third reader offers every string that stands as it is to
// nextKeyIf first: what it takes, and what it leaves, are the tokens the first read. A
// fourth reads every token into one Token, as loops do: the same tokens, the same end. The
// values left in an array are those its tokens hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/json/reader.h"

namespace {

using nimbrel::json::Token;
using nimbrel::json::TokenKind;
using nimbrel::json::TokenReader;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TokenReader reader(input);
  std::vector<Token> read;        // every token, up to End or the error
  std::deque<std::string> texts;  // their texts, which the tokens then refer to
  std::string readError;
  std::size_t last = 0;
  bool stopped = false;
  // Where the first value ends, as the tokens tell, and what ended reading before that.
  std::size_t depth = 0;
  std::size_t firstBegin = 0;
  std::size_t firstEnd = 0;
  bool firstDone = false;
  std::string firstFault;  // the error, or the end-of-input text, before the first value ends
  struct {
    bool seen = false;
    TokenKind kind = TokenKind::End;
    std::size_t begin = 0;
    std::string error;
  } after;  // the token after the first value
  // Every token takes at least one byte, so size + 1 calls reach End or an error.
  for (std::size_t i = 0; i <= size; ++i) {
    auto [tok, err] = reader.next();
    if (firstDone && !after.seen) {
      after = {true, tok.kind, tok.begin, err.message()};
    }
    if (err) {
      check(!err.message().empty());
      readError = err.message();
      if (!firstDone) firstFault = err.message();
      stopped = true;
      break;
    }
    if (!firstDone) {
      if (i == 0) firstBegin = tok.begin;
      if (tok.kind == TokenKind::End) {
        firstFault = std::string(nimbrel::json::kUnexpectedEnd);
      } else if (tok.kind == TokenKind::Delim) {
        depth += tok.delim == '{' || tok.delim == '[' ? 1 : -1;
      }
      if (tok.kind != TokenKind::End && depth == 0) {
        firstDone = true;
        firstEnd = tok.end;
      }
    }
    if (tok.kind != TokenKind::End) {
      // Its text may live in the reader's scratch room, which the next token reuses.
      read.push_back(tok);
      read.back().text = texts.emplace_back(tok.text);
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

  TokenReader keys(input);
  for (const Token& want : read) {
    Token tok;
    bool taken = false;
    if (want.kind == TokenKind::String) {
      const std::string_view bytes = input.substr(want.begin + 1, want.end - want.begin - 2);
      const bool asItStands = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
      });
      if (asItStands) {
        taken = keys.nextKeyIf(
            bytes.size(), [&](std::string_view key) { return key == bytes; }, tok);
      }
    }
    if (!taken) check(keys.next(tok));
    check(tok.kind == want.kind && tok.begin == want.begin && tok.end == want.end &&
          tok.text == want.text);
  }
  Token end;
  if (readError.empty()) {
    check(keys.next(end) && end.kind == TokenKind::End);
  } else {
    check(!keys.next(end) && keys.error().message() == readError);
  }

  TokenReader loop(input);
  for (const Token& want : read) {
    Token tok;
    check(loop.next(tok));
    check(tok.kind == want.kind && tok.begin == want.begin && tok.end == want.end &&
          tok.text == want.text && tok.delim == want.delim && tok.boolean == want.boolean);
  }
  if (readError.empty()) {
    check(loop.next(end) && end.kind == TokenKind::End);
  } else {
    check(!loop.next(end) && loop.error().message() == readError);
  }

  // Where the first value is an array, the values left in it from its first: as many as its
  // tokens hold at its top level. From anywhere else a count ends as well.
  if (read.size() > 1 && read[0].kind == TokenKind::Delim && read[0].delim == '[') {
    std::size_t values = 0;
    std::size_t level = 0;
    for (std::size_t i = 1; i < read.size(); ++i) {
      const Token& t = read[i];
      const bool closes = t.kind == TokenKind::Delim && (t.delim == ']' || t.delim == '}');
      if (level == 0 && closes) break;
      if (level == 0) ++values;
      if (t.kind == TokenKind::Delim) level = closes ? level - 1 : level + 1;
    }
    const std::size_t left = TokenReader::valuesLeft(input, read[1].begin);
    check(firstDone ? left == values : left <= values);
  }
  check(TokenReader::valuesLeft(input, size / 2) <= size);

  TokenReader skipper(input);
  auto [raw, err] = skipper.skipValue();
  if (!firstDone) {
    check(err && err.message() == firstFault);
  } else {
    check(!err && raw.data() == input.data() + firstBegin && raw.size() == firstEnd - firstBegin);
    auto [next, nextErr] = skipper.next();
    check(after.seen && nextErr.message() == after.error);
    check(nextErr || (next.kind == after.kind && next.begin == after.begin));
  }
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
