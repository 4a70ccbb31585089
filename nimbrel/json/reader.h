// A pull reader of JSON tokens: delimiters, strings (escapes resolved), numbers (their
// literal text), truth values and null. Commas and colons are consumed and checked.
// Iterative: no input can exhaust the stack. Strict to the JSON grammar; invalid UTF-8
// inside a string reads as U+FFFD.
//
// clang-format off
//   nimbrel::json::TokenReader reader(text);
//   for (;;) {
//     auto [tok, err] = reader.next();
//     if (err) return err;
//     if (tok.kind == nimbrel::json::TokenKind::End) break;
//     ...  // tok.kind, tok.text, tok.delim
//   }
// clang-format on
//
// A reader is used by one thread at a time; it refers to its input without copying it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel::json {

// The text of the error for input that ends before its value is complete.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

enum class TokenKind { Delim, String, Number, Bool, Null, End };

struct Token {
  TokenKind kind = TokenKind::End;
  char delim = 0;         // Delim: one of { } [ ]
  std::string_view text;  // String: the resolved text; Number: the literal. Valid until next().
  bool boolean = false;   // Bool
  std::size_t begin = 0;  // offset of the token's first byte in the input
  std::size_t end = 0;    // offset just past its last byte (a string's closing quote included)
};

class NIMBREL_EXPORT TokenReader {
 public:
  explicit TokenReader(std::string_view input);
  // Reads from byte `start` of `input`, where a value begins, as if the input began there;
  // offsets, in tokens and error texts, still count from the input's first byte.
  TokenReader(std::string_view input, std::size_t start);

  // The next token. TokenKind::End, without error, when the input ends where a token is
  // due (also inside an unfinished array or object: the caller decides whether that is
  // complete). After a complete top-level value, yields the first token of a further value
  // if one follows. Bad syntax, input cut off inside a string or literal, and a closing
  // delimiter that closes nothing are errors. Error texts name the byte offset; after an
  // error every later call fails with the same error.
  Result<Token> next();
  // The same into `tok`, for loops that read many tokens: false on failure, with the
  // error in error().
  bool next(Token& tok);
  // Where the next token is an object key of `size` bytes, the quotes right around them
  // and no blank before, that `match` takes: reads that key into `tok` as next() would,
  // and true. Otherwise reads nothing, and false. `match` takes only printable ASCII
  // without quote or backslash, which a string holds as it stands. For a caller that
  // knows which key most likely comes next.
  template <class Match>
  bool nextKeyIf(std::size_t size, Match match, Token& tok) {
    const std::size_t p = pos_;
    if (expect_ != Expect::Key || error_ || input_.size() - p < size + 2) return false;
    const char* s = input_.data() + p;
    if (s[0] != '"' || s[size + 1] != '"' || !match(std::string_view(s + 1, size))) return false;
    plainString(tok, p, p + size + 1);
    afterKey();
    return true;
  }
  // The error that ended reading; success while there has been none.
  const Error& error() const { return error_; }

  // Reads one whole value, starting at the next token, and returns its bytes exactly as
  // they stand in the input. Fails on bad syntax, or when the input ends before the value
  // is complete (kUnexpectedEnd).
  Result<std::string_view> skipValue();

  // The number of values of an array in `input` from the one at byte `begin` to the
  // array's end, each read as skipValue reads it; a fault ends the count, which holds the
  // values before it. For a caller about to store them, to make room for all at once.
  static std::size_t valuesLeft(std::string_view input, std::size_t begin);

 private:
  // What the reader expects next inside the innermost container.
  enum class Expect { Value, FirstValueOrClose, KeyOrClose, Key, Colon, CommaOrClose };

  // One token into tok; false with error_ set on failure. Without resolve, a string's
  // text is its raw inner bytes (enough for skipping).
  bool step(Token& tok, bool resolve);
  bool readValue(Token& tok, bool resolve);
  bool readKey(Token& tok, bool resolve);
  bool readString(Token& tok, bool resolve);
  // The rest of a string from p, its first byte that is a quote, backslash, control
  // character or non-ASCII, or the input's end.
  bool readSpecialString(Token& tok, bool resolve, std::size_t p);
  bool readEscape(std::size_t& p, bool resolve);
  // Into `tok`, the string between the quotes at `open` and `close`, whose bytes stand as
  // they are; reading goes on past it.
  void plainString(Token& tok, std::size_t open, std::size_t close) {
    tok = Token{};
    tok.kind = TokenKind::String;
    tok.text = std::string_view(input_.data() + open + 1, close - open - 1);
    tok.begin = open;
    tok.end = pos_ = close + 1;
  }
  bool readNumber(Token& tok);
  // A true, false or null token ending at `end`.
  bool literal(Token& tok, TokenKind kind, bool value, std::size_t end);
  // The literal `word` at pos_, or the error of what stands there instead.
  bool readLiteral(Token& tok, std::string_view word);
  bool closeContainer(Token& tok, char delim);
  // From pos_ inside the container opened last, past the delimiter that closes it and back
  // at `depth` (its offset in `end`), checking what the reader would check; false at
  // anything it would refuse.
  bool scanToClose(std::size_t depth, std::size_t& end);
  // After a value, and after a key: what follows at once, a comma or a colon, is taken
  // now, so that the next call starts at the next token (anything else is judged then).
  void afterValue() {
    if (stack_.empty()) {
      expect_ = Expect::Value;
    } else if (pos_ < input_.size() && input_[pos_] == ',') {
      ++pos_;
      expect_ = stack_.back() == '[' ? Expect::Value : Expect::Key;
    } else {
      expect_ = Expect::CommaOrClose;
    }
  }
  void afterKey() {
    if (pos_ < input_.size() && input_[pos_] == ':') {
      ++pos_;
      expect_ = Expect::Value;
    } else {
      expect_ = Expect::Colon;
    }
  }
  bool fail(std::string message);
  bool failAt(std::string_view what, unsigned char c, std::size_t offset);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::string stack_;  // open containers, innermost last (short nesting allocates nothing)
  Expect expect_ = Expect::Value;
  std::string scratch_;  // resolved text of a string that held escapes or invalid UTF-8
  Error error_;          // once set, every later call fails with it
};

}  // namespace nimbrel::json
