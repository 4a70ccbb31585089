// The JSON token reader: a hand-written state machine over the input bytes. Strings that
// need no change are returned as views into the input; only strings with escapes or
// invalid UTF-8 are rebuilt, in one scratch buffer reused for every token.
#include "nimbrel/json/reader.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "nimbrel/base/ascii.h"
#include "nimbrel/json/internal/plain.h"
#include "nimbrel/json/utf8.h"

namespace nimbrel::json {

namespace {

using internal::skipPlain;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A byte as it appears in an error text: printable ASCII quoted, anything else in hex.
std::string describe(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  return buf;
}

std::string atOffset(std::size_t offset) { return " at offset " + std::to_string(offset); }

// The four hex digits at s[p..p+4) as a number; -1 if they are not all there and valid.
long hex4(std::string_view s, std::size_t p) {
  if (p + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = asciiHexValue(s[p + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// How a number literal at s[p] ends: `end` is past it, or for a fault the offset of the
// byte at fault (Bad) or the input's end (Cut, the number cut off inside the grammar).
struct NumberScan {
  std::size_t end;
  enum Fault { None, Bad, Cut } fault = None;
};

NumberScan scanNumber(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  const auto digit = [&](std::size_t i) { return isDigit(static_cast<unsigned char>(s[i])); };
  const auto digits = [&] {
    while (++p < n && digit(p)) {
    }
  };
  if (s[p] == '-' && ++p == n) return {p, NumberScan::Cut};
  if (s[p] == '0') {
    ++p;
  } else if (digit(p)) {
    digits();
  } else {
    return {p, NumberScan::Bad};
  }
  if (p < n && s[p] == '.') {
    if (++p == n) return {p, NumberScan::Cut};
    if (!digit(p)) return {p, NumberScan::Bad};
    digits();
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    if (++p == n) return {p, NumberScan::Cut};
    if ((s[p] == '+' || s[p] == '-') && ++p == n) return {p, NumberScan::Cut};
    if (!digit(p)) return {p, NumberScan::Bad};
    digits();
  }
  // "01", "1.2.3", "1x": the literal runs on where it must have ended.
  if (p < n) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (isAlnum(c) || c == '.' || c == '+' || c == '-') return {p, NumberScan::Bad};
  }
  return {p};
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Past the string whose opening quote is at s[p], when the reader takes it (escapes
// well-formed, no control character, closed); kNone otherwise. Inlined: the usual string
// ends at its first special byte.
std::size_t stringRest(const char* s, std::size_t p, std::size_t n);
[[gnu::always_inline]] inline std::size_t stringEnd(const char* s, std::size_t p, std::size_t n) {
  p = skipPlain(s, p + 1, n);
  if (p < n && s[p] == '"') return p + 1;
  return stringRest(s, p, n);
}

// The rest of stringEnd from the string's first special byte at p (or the input's end).
std::size_t stringRest(const char* s, std::size_t p, std::size_t n) {
  for (;;) {
    p = skipPlain(s, p, n);
    if (p >= n) return kNone;
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') return p + 1;
    if (c >= 0x80) {  // not UTF-8: read as U+FFFD, still a string
      const std::size_t len =
          utf8SequenceLength(reinterpret_cast<const unsigned char*>(s + p), n - p);
      p += len != 0 ? len : 1;
      continue;
    }
    if (c != '\\' || p + 1 >= n) return kNone;
    const char e = s[p + 1];
    if (e == 'u') {
      for (std::size_t i = p + 2; i < p + 6; ++i) {
        if (i >= n || asciiHexValue(s[i]) < 0) return kNone;
      }
      p += 6;
    } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
      p += 2;
    } else {
      return kNone;
    }
  }
}

// Past the literal `word` (N letters) at s[p] when it stands there whole; kNone otherwise.
// Inlined: a call would cost more than the comparison.
template <std::size_t N>
[[gnu::always_inline]] inline std::size_t literalEnd(const char* s, std::size_t p, std::size_t n,
                                                     const char (&word)[N + 1]) {
  if (n - p < N || std::memcmp(s + p, word, N) != 0) return kNone;
  p += N;
  return p < n && isAlnum(static_cast<unsigned char>(s[p])) ? kNone : p;
}

// Past the blanks from p.
[[gnu::always_inline]] inline std::size_t skipSpace(const char* s, std::size_t p, std::size_t n) {
  // Bytes above the space are never blank: most tokens follow at once.
  while (p < n && static_cast<unsigned char>(s[p]) <= ' ' &&
         isSpace(static_cast<unsigned char>(s[p])))
    ++p;
  return p;
}

}  // namespace

TokenReader::TokenReader(std::string_view input) : input_(input) {}

TokenReader::TokenReader(std::string_view input, std::size_t start) : input_(input), pos_(start) {}

bool TokenReader::fail(std::string message) {
  error_ = Error(std::move(message));
  return false;
}

bool TokenReader::failAt(std::string_view what, unsigned char c, std::size_t offset) {
  return fail("invalid " + describe(c) + " " + std::string(what) + atOffset(offset));
}

Result<Token> TokenReader::next() {
  Token tok;
  if (!step(tok, true)) return {Token{}, error_};
  return {tok, {}};
}

// Most tokens of compact JSON are strings with nothing in them to resolve, or literals, that
// stand at once where a key or a value is due, or the close of a container after its last
// value: those are taken here, without the dispatch of step.
bool TokenReader::next(Token& tok) {
  static_assert(Expect::Value < Expect::FirstValueOrClose &&
                Expect::FirstValueOrClose < Expect::KeyOrClose &&
                Expect::KeyOrClose < Expect::Key && Expect::Key < Expect::Colon &&
                Expect::Colon < Expect::CommaOrClose);
  const char* s = input_.data();
  const std::size_t n = input_.size();
  const std::size_t p = pos_;
  if (p < n && expect_ <= Expect::Key && !error_) {
    // Where a key or a value is due (at the first of a container, or its close), a string
    // reads the same way.
    const char c = s[p];
    if (c == '"') {
      // Only a string that needs no resolving, which the usual path then takes as it is.
      if (const std::size_t q = skipPlain(s, p + 1, n); q < n && s[q] == '"') {
        const bool key = expect_ >= Expect::KeyOrClose;
        plainString(tok, p, q);
        if (key) {
          afterKey();
        } else {
          afterValue();
        }
        return true;
      }
    } else if (expect_ <= Expect::FirstValueOrClose) {
      std::size_t end = kNone;
      if (c == 't') end = literalEnd<4>(s, p, n, "true");
      if (c == 'f') end = literalEnd<5>(s, p, n, "false");
      if (c == 'n') end = literalEnd<4>(s, p, n, "null");
      if (end != kNone)
        return literal(tok, c == 'n' ? TokenKind::Null : TokenKind::Bool, c == 't', end);
    }
  } else if (p < n && expect_ == Expect::CommaOrClose && (s[p] == '}' || s[p] == ']') && !error_) {
    return closeContainer(tok, s[p]);
  }
  return step(tok, true);
}

Result<std::string_view> TokenReader::skipValue() {
  const std::size_t depth = stack_.size();
  Token tok;
  if (!step(tok, false)) return {{}, error_};
  if (tok.kind == TokenKind::End) return {{}, Error(std::string(kUnexpectedEnd))};
  const std::size_t begin = tok.begin;
  if (tok.kind == TokenKind::Delim) {
    if (tok.delim == '}' || tok.delim == ']') {
      fail("invalid " + describe(tok.delim) + " looking for beginning of value" +
           atOffset(tok.begin));
      return {{}, error_};
    }
    // The container's bytes are checked without tokens; only a fault is read again token
    // by token, for its exact error.
    const std::size_t inside = pos_;
    const Expect expected = expect_;
    if (std::size_t end = 0; scanToClose(depth, end))
      return {input_.substr(begin, end - begin), {}};
    stack_.resize(depth + 1);
    pos_ = inside;
    expect_ = expected;
    while (stack_.size() > depth) {
      if (!step(tok, false)) return {{}, error_};
      if (tok.kind == TokenKind::End) return {{}, Error(std::string(kUnexpectedEnd))};
    }
  }
  return {input_.substr(begin, tok.end - begin), {}};
}

std::size_t TokenReader::valuesLeft(std::string_view input, std::size_t begin) {
  TokenReader r(input, begin);
  r.stack_.push_back('[');  // as inside the array: the comma after a value is taken with it
  std::size_t count = 0;
  for (;;) {
    if (r.skipValue().error) return count;
    ++count;
    if (r.expect_ != Expect::Value) {  // no comma right after the value
      const std::size_t p = skipSpace(input.data(), r.pos_, input.size());
      if (p == input.size() || input[p] != ',') return count;
      r.pos_ = p + 1;
      r.expect_ = Expect::Value;
    }
  }
}

bool TokenReader::scanToClose(std::size_t depth, std::size_t& end) {
  const char* s = input_.data();
  const std::size_t n = input_.size();
  std::size_t p = pos_;
  // The byte that closes the innermost container, kept here rather than read off stack_ at
  // every element.
  char close = stack_.back() == '{' ? '}' : ']';
  const auto pop = [&] {
    stack_.pop_back();
    if (stack_.size() > depth) close = stack_.back() == '{' ? '}' : ']';
  };
  // Compact JSON has no blanks: the byte due next is looked at before any are skipped.
  const auto at = [&](char c) {
    if (p < n && s[p] == c) return true;
    p = skipSpace(s, p, n);
    return p < n && s[p] == c;
  };
  const auto closed = [&] {
    end = pos_ = p;
    afterValue();
    return true;
  };
  bool opened = true;  // at the first element of the innermost container, which may close
  for (;;) {
    // At an element of the innermost container: a member of an object, a value of an array.
    p = skipSpace(s, p, n);
    if (p == n) return false;
    char c = s[p];
    if (opened && c == close) {
      pop();
      ++p;
      if (stack_.size() == depth) return closed();
    } else {
      if (close == '}') {
        if (c != '"' || (p = stringEnd(s, p, n)) == kNone || !at(':')) return false;
        p = skipSpace(s, p + 1, n);
        if (p == n) return false;
        c = s[p];
      }
      switch (c) {
        case '{':
        case '[':
          stack_.push_back(c);
          close = c == '{' ? '}' : ']';
          ++p;
          opened = true;
          continue;
        case '"':
          p = stringEnd(s, p, n);
          break;
        case 't':
          p = literalEnd<4>(s, p, n, "true");
          break;
        case 'f':
          p = literalEnd<5>(s, p, n, "false");
          break;
        case 'n':
          p = literalEnd<4>(s, p, n, "null");
          break;
        default: {
          if (c != '-' && !isDigit(static_cast<unsigned char>(c))) return false;
          const NumberScan scan = scanNumber(input_, p);
          p = scan.fault == NumberScan::None ? scan.end : kNone;
        }
      }
      if (p == kNone) return false;
    }
    // After a value or a closed container: a comma, or closes up to the depth.
    while (!at(',')) {
      if (p == n || s[p] != close) return false;
      pop();
      ++p;
      if (stack_.size() == depth) return closed();
    }
    ++p;
    opened = false;
  }
}

// Inlined where tokens are read: most strings end at their first special byte.
[[gnu::always_inline]] inline bool TokenReader::readString(Token& tok, bool resolve) {
  const char* s = input_.data();
  const std::size_t n = input_.size();
  const std::size_t begin = pos_;
  const std::size_t p = skipPlain(s, begin + 1, n);
  if (p >= n || s[p] != '"') return readSpecialString(tok, resolve, p);
  plainString(tok, begin, p);
  return true;
}

bool TokenReader::step(Token& tok, bool resolve) {
  if (error_) return false;
  const std::size_t n = input_.size();
  for (;;) {
    pos_ = skipSpace(input_.data(), pos_, n);
    if (pos_ == n) {
      tok = Token{};
      tok.begin = tok.end = n;
      return true;
    }
    const auto c = static_cast<unsigned char>(input_[pos_]);
    switch (expect_) {
      case Expect::FirstValueOrClose:
        if (c == ']' || c == '}') return closeContainer(tok, static_cast<char>(c));
        [[fallthrough]];
      case Expect::Value:
        return readValue(tok, resolve);
      case Expect::KeyOrClose:
        if (c == '}' || c == ']') return closeContainer(tok, static_cast<char>(c));
        [[fallthrough]];
      case Expect::Key:
        if (c == '}') return fail("trailing comma before '}'" + atOffset(pos_));
        return readKey(tok, resolve);
      case Expect::Colon:
        if (c != ':') return failAt("after object key", c, pos_);
        ++pos_;
        expect_ = Expect::Value;
        continue;
      case Expect::CommaOrClose:
        if (c == ',') {
          ++pos_;
          expect_ = stack_.back() == '[' ? Expect::Value : Expect::Key;
          continue;
        }
        if (c == ']' || c == '}') return closeContainer(tok, static_cast<char>(c));
        return failAt(stack_.back() == '[' ? "after array element" : "after object key:value pair",
                      c, pos_);
    }
  }
}

bool TokenReader::closeContainer(Token& tok, char delim) {
  const char open = delim == ']' ? '[' : '{';
  if (stack_.back() != open) {
    return fail(std::string("mismatched '") + delim + "' closing '" + stack_.back() + "'" +
                atOffset(pos_));
  }
  stack_.pop_back();
  tok = Token{};
  tok.kind = TokenKind::Delim;
  tok.delim = delim;
  tok.begin = pos_;
  tok.end = ++pos_;
  afterValue();
  return true;
}

// Inlined into step, its one caller.
[[gnu::always_inline]] inline bool TokenReader::readValue(Token& tok, bool resolve) {
  const auto c = static_cast<unsigned char>(input_[pos_]);
  const char* s = input_.data();
  const std::size_t n = input_.size();
  switch (c) {
    case '{':
    case '[':
      stack_.push_back(static_cast<char>(c));
      expect_ = c == '{' ? Expect::KeyOrClose : Expect::FirstValueOrClose;
      tok = Token{};
      tok.kind = TokenKind::Delim;
      tok.delim = static_cast<char>(c);
      tok.begin = pos_;
      tok.end = ++pos_;
      return true;
    case '"':
      if (!readString(tok, resolve)) return false;
      afterValue();
      return true;
    // A literal that stands whole is taken at once; readLiteral explains any other.
    case 't':
      if (const std::size_t end = literalEnd<4>(s, pos_, n, "true"); end != kNone)
        return literal(tok, TokenKind::Bool, true, end);
      return readLiteral(tok, "true");
    case 'f':
      if (const std::size_t end = literalEnd<5>(s, pos_, n, "false"); end != kNone)
        return literal(tok, TokenKind::Bool, false, end);
      return readLiteral(tok, "false");
    case 'n':
      if (const std::size_t end = literalEnd<4>(s, pos_, n, "null"); end != kNone)
        return literal(tok, TokenKind::Null, false, end);
      return readLiteral(tok, "null");
    case ']':
    case '}':
      if (stack_.empty()) return fail(std::string("unmatched '") + char(c) + "'" + atOffset(pos_));
      if (c == ']' && stack_.back() == '[') {
        return fail("trailing comma before ']'" + atOffset(pos_));
      }
      break;
    default:
      if (c == '-' || isDigit(c)) return readNumber(tok);
      break;
  }
  return failAt("looking for beginning of value", c, pos_);
}

inline bool TokenReader::readKey(Token& tok, bool resolve) {
  const auto c = static_cast<unsigned char>(input_[pos_]);
  if (c != '"') return failAt("looking for beginning of object key string", c, pos_);
  if (!readString(tok, resolve)) return false;
  afterKey();
  return true;
}

bool TokenReader::readSpecialString(Token& tok, bool resolve, std::size_t p) {
  const char* s = input_.data();
  const std::size_t n = input_.size();
  const std::size_t begin = pos_;
  std::size_t run = begin + 1;  // start of the plain bytes not yet copied into scratch_
  bool copied = false;          // text lives in scratch_
  auto flush = [&] {
    if (!copied) {
      scratch_.clear();
      copied = true;
    }
    scratch_.append(s + run, p - run);
  };
  for (;;) {
    p = skipPlain(s, p, n);
    if (p >= n) return fail("unterminated string starting" + atOffset(begin));
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') break;
    if (c >= 0x80) {
      if (const std::size_t len =
              utf8SequenceLength(reinterpret_cast<const unsigned char*>(s + p), n - p)) {
        p += len;
        continue;
      }
      if (resolve) {
        flush();
        scratch_.append(kReplacement);
      }
      run = ++p;
      continue;
    }
    if (c == '\\') {
      if (resolve) flush();
      if (!readEscape(p, resolve)) return false;
      run = p;
      continue;
    }
    return failAt("in string literal", c, p);
  }
  tok = Token{};
  tok.kind = TokenKind::String;
  if (!resolve) {
    tok.text = input_.substr(begin + 1, p - begin - 1);
  } else if (copied) {
    flush();
    tok.text = scratch_;
  } else {
    tok.text = input_.substr(run, p - run);
  }
  tok.begin = begin;
  tok.end = pos_ = p + 1;
  return true;
}

// The escape at input_[p] (a backslash): advances p past it and, with resolve, appends
// what it stands for to scratch_.
bool TokenReader::readEscape(std::size_t& p, bool resolve) {
  const std::size_t n = input_.size();
  if (p + 1 >= n) return fail("unterminated string escape" + atOffset(p));
  const auto e = static_cast<unsigned char>(input_[p + 1]);
  char out = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      out = static_cast<char>(e);
      break;
    case 'b':
      out = '\b';
      break;
    case 'f':
      out = '\f';
      break;
    case 'n':
      out = '\n';
      break;
    case 'r':
      out = '\r';
      break;
    case 't':
      out = '\t';
      break;
    case 'u': {
      const long cp = hex4(input_, p + 2);
      if (cp < 0) {
        for (std::size_t i = p + 2; i < p + 6; ++i) {
          if (i >= n) return fail("unterminated string escape" + atOffset(p));
          const auto h = static_cast<unsigned char>(input_[i]);
          if (asciiHexValue(static_cast<char>(h)) < 0)
            return failAt("in \\u hexadecimal character escape", h, i);
        }
      }
      if (cp >= 0xD800 && cp <= 0xDBFF && p + 7 < n && input_[p + 6] == '\\' &&
          input_[p + 7] == 'u') {
        const long lo = hex4(input_, p + 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          if (resolve) appendUtf8(scratch_, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
          p += 12;
          return true;
        }
      }
      // A surrogate that is not half of a valid pair stands for U+FFFD; whatever follows
      // it is read as usual.
      if (resolve) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          scratch_.append(kReplacement);
        } else {
          appendUtf8(scratch_, static_cast<std::uint32_t>(cp));
        }
      }
      p += 6;
      return true;
    }
    default:
      return failAt("in string escape code", e, p + 1);
  }
  if (resolve) scratch_.push_back(out);
  p += 2;
  return true;
}

bool TokenReader::readNumber(Token& tok) {
  const std::size_t begin = pos_;
  const NumberScan scan = scanNumber(input_, begin);
  if (scan.fault == NumberScan::Cut) return fail("unterminated number starting" + atOffset(begin));
  if (scan.fault == NumberScan::Bad) {
    return failAt("in numeric literal", static_cast<unsigned char>(input_[scan.end]), scan.end);
  }
  tok = Token{};
  tok.kind = TokenKind::Number;
  tok.text = input_.substr(begin, scan.end - begin);
  tok.begin = begin;
  tok.end = pos_ = scan.end;
  afterValue();
  return true;
}

bool TokenReader::literal(Token& tok, TokenKind kind, bool value, std::size_t end) {
  tok = Token{};
  tok.kind = kind;
  tok.boolean = value;
  tok.begin = pos_;
  tok.end = pos_ = end;
  afterValue();
  return true;
}

bool TokenReader::readLiteral(Token& tok, std::string_view word) {
  const std::size_t n = input_.size();
  const std::size_t begin = pos_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const std::size_t p = begin + i;
    if (p >= n) {
      return fail("unterminated literal " + std::string(word) + " starting" + atOffset(begin));
    }
    if (input_[p] != word[i]) {
      return failAt("in literal " + std::string(word) + " (expecting '" + word[i] + "')",
                    static_cast<unsigned char>(input_[p]), p);
    }
  }
  const std::size_t p = begin + word.size();
  if (p < n && isAlnum(static_cast<unsigned char>(input_[p]))) {
    return failAt("after literal " + std::string(word), static_cast<unsigned char>(input_[p]), p);
  }
  tok = Token{};
  tok.kind = word == "null" ? TokenKind::Null : TokenKind::Bool;
  tok.boolean = word == "true";
  tok.begin = begin;
  tok.end = pos_ = p;
  afterValue();
  return true;
}

}  // namespace nimbrel::json
