// The tokens of GraphQL text, for the schema language and for the pieces of documents that
// records write (field texts in tags, variable types). Blanks, commas and comments are
// skipped; every token knows its line and column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"

namespace nimbrel::graphql::internal {

enum class Tok { End, Punct, Spread, Name, Int, Float, String, BlockString };

struct Token {
  Tok kind = Tok::End;
  char punct = 0;         // Punct: one of ! $ & ( ) : = @ [ ] { | }
  std::string_view text;  // Name, Int, Float: as written; String, BlockString: the raw body
  std::size_t begin = 0;  // offset of the first byte
  std::size_t end = 0;    // offset past the last byte
  std::size_t line = 1;
  std::size_t column = 1;
};

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // The next token, End at the input's end; false with error() set on text that is no
  // token.
  bool next(Token& tok);
  const Error& error() const { return error_; }

  // An error at `line`:`column`, as every error of the schema language reads.
  static Error errorAt(std::size_t line, std::size_t column, std::string_view what);

 private:
  bool fail(std::size_t at, std::string_view what);
  bool readString(Token& tok);
  bool readNumber(Token& tok);
  std::size_t column(std::size_t at) const { return at - lineStart_ + 1; }

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t lineStart_ = 0;
  Error error_;
};

// The value of a string token: escapes resolved for String, the block rules (common
// indentation and blank first and last lines removed) for BlockString.
std::string stringValue(const Token& tok);

// How a token reads in an error: "name \"foo\"", "\"}\"", "the end".
std::string describe(const Token& tok);

}  // namespace nimbrel::graphql::internal
