/*
 * Cuts GraphQL text into tokens, one for each successful call of next, and turns string tokens
 * into the text they stand for. Token texts are views of the input, which must outlive them.
 * Reading a string only checks its escapes; stringValue decodes them later and relies on that
 * check. Position, line number and line start move together as input is consumed, so errors can
 * name a line and column. The first error is kept and ends the reading, as later calls of next
 * fail too.
 */
#include "nimbrel/schema/internal/lexer.h"

#include <algorithm>
#include <vector>

#include "nimbrel/base/ascii.h"

namespace nimbrel::graphql::internal {

namespace {

constexpr bool isNameStart(char c) { return isAsciiUpper(c) || isAsciiLower(c) || c == '_'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isNameContinue(char c) { return isNameStart(c) || isDigit(c); }

// Writes the code point in one to four bytes, each after the first carrying six bits. U+00E9 is
// below 0x800, so it becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of the escape at s[i] ('u' already seen before i), moving i past it; -1
// when it is none.
long unicodeEscape(std::string_view s, std::size_t& i) {
  // Two forms are read: hex digits in braces, as in {1F600}, and exactly four digits without them.
  // i moves only on success.
  long cp = 0;
  if (i < s.size() && s[i] == '{') {
    std::size_t k = i + 1;
    for (; k < s.size() && s[k] != '}'; ++k) {
      const int d = asciiHexValue(s[k]);
      if (d < 0 || cp > 0x10FFFF) return -1;
      cp = cp * 16 + d;
    }
    if (k == s.size() || k == i + 1) return -1;
    i = k + 1;
    return cp;
  }
  if (i + 4 > s.size()) return -1;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int d = asciiHexValue(s[k]);
    if (d < 0) return -1;
    cp = cp * 16 + d;
  }
  i += 4;
  return cp;
}

bool blankLine(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// Counts characters, a tab as one. The result equals the line's length when the line is blank,
// which is how stringValue spots the lines to ignore.
std::size_t indentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

}  // namespace

Error Lexer::errorAt(std::size_t line, std::size_t column, std::string_view what) {
  return {ErrorKind::InvalidArgument,
          std::to_string(line) + ":" + std::to_string(column) + ": " + std::string(what)};
}

// Records the error and returns false, so that callers can do both in one return. The column is
// taken on the current line, so `at` must lie on it; a string left open is reported through
// `unterminated` instead.
bool Lexer::fail(std::size_t at, std::string_view what) {
  error_ = errorAt(line_, column(at), what);
  return false;
}

bool Lexer::next(Token& tok) {
  if (error_) return false;
  // Blanks, line ends, commas, comments and a byte order mark.
  for (;;) {
    if (pos_ >= input_.size()) break;
    const char c = input_[pos_];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos_;
    } else if (c == '\n' || c == '\r') {
      ++pos_;
      if (c == '\r' && pos_ < input_.size() && input_[pos_] == '\n') ++pos_;
      ++line_;
      lineStart_ = pos_;
    } else if (c == '#') {
      while (pos_ < input_.size() && input_[pos_] != '\n' && input_[pos_] != '\r') ++pos_;
    } else if (input_.substr(pos_, 3) == "\xEF\xBB\xBF") {
      pos_ += 3;
    } else {
      break;
    }
  }
  tok = Token{};
  tok.begin = pos_;
  tok.line = line_;
  tok.column = column(pos_);
  // The end is a token, not a failure: next returns true here, and does so again on further calls.
  if (pos_ >= input_.size()) {
    tok.end = pos_;
    return true;
  }
  const char c = input_[pos_];
  if (isNameStart(c)) {
    std::size_t e = pos_ + 1;
    while (e < input_.size() && isNameContinue(input_[e])) ++e;
    tok.kind = Tok::Name;
    tok.text = input_.substr(pos_, e - pos_);
    tok.end = pos_ = e;
    return true;
  }
  if (isDigit(c) || c == '-') return readNumber(tok);
  if (c == '"') return readString(tok);
  if (input_.substr(pos_, 3) == "...") {
    tok.kind = Tok::Spread;
    tok.text = input_.substr(pos_, 3);
    tok.end = pos_ += 3;
    return true;
  }
  if (std::string_view("!$&():=@[]{|}").find(c) != std::string_view::npos) {
    tok.kind = Tok::Punct;
    tok.punct = c;
    tok.text = input_.substr(pos_, 1);
    tok.end = ++pos_;
    return true;
  }
  const auto u = static_cast<unsigned char>(c);
  // Control and non-ASCII bytes are shown as numbers, since one byte of a longer UTF-8 character
  // would not be readable text by itself.
  if (u < 0x20 || u >= 0x7F) {
    return fail(pos_, "unexpected character " + std::to_string(u));
  }
  return fail(pos_, std::string("unexpected character \"") + c + "\"");
}

// Checks the number's form and keeps its text; no value is worked out, so its size is not limited
// here. -12 is an Int, while 1.0 and 1e3 are Floats.
bool Lexer::readNumber(Token& tok) {
  std::size_t p = pos_;
  if (input_[p] == '-') ++p;
  if (p >= input_.size() || !isDigit(input_[p])) return fail(p, "a digit must follow \"-\"");
  if (input_[p] == '0' && p + 1 < input_.size() && isDigit(input_[p + 1])) {
    return fail(p + 1, "a number must not start with 0");
  }
  while (p < input_.size() && isDigit(input_[p])) ++p;
  bool fraction = false;
  if (p < input_.size() && input_[p] == '.') {
    fraction = true;
    ++p;
    if (p >= input_.size() || !isDigit(input_[p])) return fail(p, "a digit must follow \".\"");
    while (p < input_.size() && isDigit(input_[p])) ++p;
  }
  if (p < input_.size() && (input_[p] == 'e' || input_[p] == 'E')) {
    fraction = true;
    ++p;
    if (p < input_.size() && (input_[p] == '+' || input_[p] == '-')) ++p;
    if (p >= input_.size() || !isDigit(input_[p])) return fail(p, "an exponent needs a digit");
    while (p < input_.size() && isDigit(input_[p])) ++p;
  }
  // Without this, 12ab would be read as the number 12 followed by the name ab.
  if (p < input_.size() && (isNameStart(input_[p]) || input_[p] == '.')) {
    return fail(p, "a number must not be followed by a name or \".\"");
  }
  tok.kind = fraction ? Tok::Float : Tok::Int;
  tok.text = input_.substr(pos_, p - pos_);
  tok.end = pos_ = p;
  return true;
}

bool Lexer::readString(Token& tok) {
  // An unterminated string is reported where it opens.
  const auto unterminated = [&](std::string_view what) {
    // The token's own line and column are used because a block string may have moved line_ on by
    // now.
    error_ = errorAt(tok.line, tok.column, what);
    return false;
  };
  // Tested first, as an ordinary string also opens with a quote. An empty "" has no third quote
  // and falls through to the code below.
  if (input_.substr(pos_, 3) == R"(""")") {
    std::size_t p = pos_ + 3;
    for (;;) {
      if (p >= input_.size()) return unterminated("unterminated block string");
      const char c = input_[p];
      if (c == '"' && input_.substr(p, 3) == R"(""")") break;
      // An escaped triple quote must be stepped over whole, or its quotes would close the string.
      if (c == '\\' && input_.substr(p, 4) == R"(\""")") {
        p += 4;
        continue;
      }
      ++p;
      if (c == '\n' || c == '\r') {
        if (c == '\r' && p < input_.size() && input_[p] == '\n') ++p;
        // Line ends inside the token are counted here, because next resumes after the closing
        // quotes and would otherwise give later tokens too low a line number.
        ++line_;
        lineStart_ = p;
      }
    }
    tok.kind = Tok::BlockString;
    tok.text = input_.substr(pos_ + 3, p - pos_ - 3);
    tok.end = pos_ = p + 3;
    return true;
  }
  std::size_t p = pos_ + 1;
  for (;;) {
    if (p >= input_.size() || input_[p] == '\n' || input_[p] == '\r') {
      return unterminated("unterminated string");
    }
    const char c = input_[p];
    if (c == '"') break;
    if (c == '\\') {
      ++p;
      if (p >= input_.size()) return unterminated("unterminated string");
      const char e = input_[p];
      if (e == 'u') {
        std::size_t k = p + 1;
        if (unicodeEscape(input_, k) < 0) return fail(p - 1, "invalid unicode escape");
        p = k;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return fail(p - 1, std::string("invalid escape \"\\") + e + "\"");
      }
    }
    ++p;
  }
  tok.kind = Tok::String;
  tok.text = input_.substr(pos_ + 1, p - pos_ - 1);
  tok.end = pos_ = p + 1;
  return true;
}

// Expects a String or BlockString token that the lexer accepted; any kind other than String is
// treated as a block string.
std::string stringValue(const Token& tok) {
  std::string out;
  const std::string_view s = tok.text;
  if (tok.kind == Tok::String) {
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] != '\\') {
        out += s[i++];
        continue;
      }
      // A character is sure to follow, as readString refuses a backslash at the end of the input
      // and steps over escapes whole.
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          long cp = unicodeEscape(s, i);
          // A surrogate pair written as two escapes is one character.
          if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
            std::size_t k = i + 2;
            // Read through a copy of the position: if the second escape is no low surrogate, i
            // stays put and that escape is decoded by itself in the next round.
            const long low = unicodeEscape(s, k);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i = k;
            }
          }
          appendUtf8(out, static_cast<unsigned long>(cp));
          break;
        }
        default:
          out += e;
          break;
      }
    }
    return out;
  }
  // A block string: lines split, the common indentation of all lines but the first
  // removed, blank leading and trailing lines dropped.
  std::vector<std::string_view> lines;
  for (std::size_t i = 0;;) {
    std::size_t e = i;
    while (e < s.size() && s[e] != '\n' && s[e] != '\r') ++e;
    lines.push_back(s.substr(i, e - i));
    if (e >= s.size()) break;
    i = e + 1;
    if (s[e] == '\r' && i < s.size() && s[i] == '\n') ++i;
  }
  std::size_t common = std::string_view::npos;
  // Starts at the second line, since the first begins right after the opening quotes and its
  // blanks are not indentation. Blank lines do not count: if the later lines are indented by 4,
  // empty, and indented by 2, the common indentation is 2, not 0.
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const std::size_t indent = indentOf(lines[k]);
    if (indent < lines[k].size()) common = std::min(common, indent);
  }
  if (common != std::string_view::npos) {
    for (std::size_t k = 1; k < lines.size(); ++k) {
      // A blank line can be shorter than the common indentation, so no more than its length is
      // cut.
      lines[k].remove_prefix(std::min(common, lines[k].size()));
    }
  }
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && blankLine(lines[first])) ++first;
  while (last > first && blankLine(lines[last - 1])) --last;
  for (std::size_t k = first; k < last; ++k) {
    if (k > first) out += '\n';
    std::string_view line = lines[k];
    // In a block string only the escaped triple quote is undone; other backslashes, as in \n, stay
    // as written.
    for (std::size_t p = line.find(R"(\""")"); p != std::string_view::npos;
         p = line.find(R"(\""")")) {
      out += line.substr(0, p);
      out += R"(""")";
      line.remove_prefix(p + 4);
    }
    out += line;
  }
  return out;
}

std::string describe(const Token& tok) {
  switch (tok.kind) {
    case Tok::End:
      return "the end";
    case Tok::Name:
      return "name \"" + std::string(tok.text) + "\"";
    case Tok::Int:
    case Tok::Float:
      return "number " + std::string(tok.text);
    case Tok::String:
    case Tok::BlockString:
      return "a string";
    case Tok::Punct:
    case Tok::Spread:
      return "\"" + std::string(tok.text) + "\"";
  }
  return {};
}

}  // namespace nimbrel::graphql::internal
