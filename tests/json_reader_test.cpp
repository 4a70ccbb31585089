// The JSON token reader: token sequences, literal numbers, string decoding, offsets, raw
// value spans, syntax errors, deep nesting and the conformance suite.
#include "nimbrel/json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/json/internal/plain.h"

namespace {

using nimbrel::json::Token;
using nimbrel::json::TokenKind;
using nimbrel::json::TokenReader;

// A token in a form that is easy to compare: "{", "s:text", "n:1.5", "true", "null".
std::string show(const Token& tok) {
  // The cases have no default, so a kind outside the enumerators falls through to the "?" at the
  // end and shows up as a mismatch in whichever test compares it.
  switch (tok.kind) {
    case TokenKind::Delim:
      // Braces build a string of the one character; a std::string has no constructor that takes a
      // lone char in parentheses.
      return std::string{tok.delim};
    case TokenKind::String:
      // The text is copied because a token's text is only a view, into the input or into decoded
      // text that the reader rebuilds, so it must not be kept across calls.
      return "s:" + std::string(tok.text);
    case TokenKind::Number:
      return "n:" + std::string(tok.text);
    case TokenKind::Bool:
      return tok.boolean ? "true" : "false";
    case TokenKind::Null:
      return "null";
    case TokenKind::End:
      return "end";
  }
  return "?";
}

// Both fields are filled together: tokens read before a fault stay in the list beside the error
// text, so a test can check how far the reader got. End itself is not listed.
struct Scan {
  std::vector<std::string> tokens;
  std::string error;  // empty when the input ended without error
};

// Every token up to End or the first error.
Scan scan(std::string_view input) {
  Scan out;
  TokenReader reader(input);
  // Each token takes at least one byte, so n bytes give at most n tokens and then End, n + 1 calls
  // in all. The loop allows n + 2, so a reader that stops advancing fails with a message instead
  // of hanging the test.
  for (std::size_t guard = 0; guard <= input.size() + 1; ++guard) {
    auto [tok, err] = reader.next();
    if (err) {
      out.error = err.message();
      return out;
    }
    if (tok.kind == TokenKind::End) return out;
    out.tokens.push_back(show(tok));
  }
  out.error = "reader did not stop";
  return out;
}

using Tokens = std::vector<std::string>;

// The parts one after another in one string, without a temporary for each `+`.
template <class... Parts>
std::string cat(const Parts&... parts) {
  // The fold runs from the left, ((out += a) += b), so the parts land in argument order and all
  // grow the same string. With no parts the result is empty.
  std::string out;
  (out += ... += parts);
  return out;
}

// The expected tokens leave out End, as scan() does, so an empty list means the input held nothing
// but white space or no bytes at all.
struct SequenceCase {
  std::string input;
  Tokens tokens;
};

// Inputs that next() must read to End without an error. That includes several top-level values in
// a row and containers left open, both of which a caller has to reject itself if it wants exactly
// one complete value, as readOneValue does further down.
TEST(JsonReaderTest, TokenSequences) {
  const SequenceCase cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {R"({"a":1,"b":[true,false,null]})",
       {"{", "s:a", "n:1", "s:b", "[", "true", "false", "null", "]", "}"}},
      {" { \"k\" :\t\"v\" ,\n\"e\":{ } , \"l\" : [ ] }\r\n",
       {"{", "s:k", "s:v", "s:e", "{", "}", "s:l", "[", "]", "}"}},
      {"[[[]],[{}]]", {"[", "[", "[", "]", "]", "[", "{", "}", "]", "]"}},
      {R"([{"a":{"b":[1]}},2])",
       {"[", "{", "s:a", "{", "s:b", "[", "n:1", "]", "}", "}", "n:2", "]"}},
      // Numbers keep their literal text.
      {"[1.50,1e3,-0,12345678901234567890,0.0e-0,1E+2,-12.5E-07,0]",
       {"[", "n:1.50", "n:1e3", "n:-0", "n:12345678901234567890", "n:0.0e-0", "n:1E+2",
        "n:-12.5E-07", "n:0", "]"}},
      // A number may run to the end of the input.
      {"42", {"n:42"}},
      {"-0.5e10", {"n:-0.5e10"}},
      {"\"\"", {"s:"}},
      {"true", {"true"}},
      // Further top-level values follow a complete one.
      {"{}{}", {"{", "}", "{", "}"}},
      {"1 2", {"n:1", "n:2"}},
      {R"("a""b")", {"s:a", "s:b"}},
      {"[] null\ntrue", {"[", "]", "null", "true"}},
      {"1[2]", {"n:1", "[", "n:2", "]"}},
      // The input may end inside an open container: the caller decides.
      {"[", {"["}},
      {"[1,", {"[", "n:1"}},
      {"[1 ", {"[", "n:1"}},
      {"{\"a\"", {"{", "s:a"}},
      {"{\"a\":", {"{", "s:a"}},
      {"{\"a\":1,", {"{", "s:a", "n:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Scan got = scan(c.input);
    // Checked for the unfinished inputs too: "[1," gives "[" and "n:1" and then a plain End, not
    // an error.
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.tokens, c.tokens);
  }
}

// Looks at the token fields directly, since show() would hide a wrong kind that happened to print
// the same text. Each step asserts that there was no error before the fields are trusted.
TEST(JsonReaderTest, TokenFields) {
  TokenReader reader("[true,false,null]");
  auto [open, e1] = reader.next();
  ASSERT_FALSE(e1);
  EXPECT_EQ(open.kind, TokenKind::Delim);
  EXPECT_EQ(open.delim, '[');
  auto [t, e2] = reader.next();
  ASSERT_FALSE(e2);
  EXPECT_EQ(t.kind, TokenKind::Bool);
  EXPECT_TRUE(t.boolean);
  auto [f, e3] = reader.next();
  ASSERT_FALSE(e3);
  EXPECT_EQ(f.kind, TokenKind::Bool);
  EXPECT_FALSE(f.boolean);
  auto [n, e4] = reader.next();
  ASSERT_FALSE(e4);
  EXPECT_EQ(n.kind, TokenKind::Null);
}

// One decoding case. The input holds the quotes and is the whole document, so the token's span
// must be the whole input as well.
struct StringCase {
  std::string input;     // one JSON string
  std::string expected;  // its resolved text
  bool zeroCopy;         // text points into the input
};

TEST(JsonReaderTest, StringDecoding) {
  // The three UTF-8 bytes of U+FFFD, the replacement character, kept apart so that the cases can
  // count replacements by adding it up.
  const std::string fffd = "\xEF\xBF\xBD";
  // Replacement goes byte by byte, not once per broken sequence: E2 82 without its third byte
  // gives two U+FFFD, and ED A0 80, a surrogate written as UTF-8, gives three. Where a hex escape
  // is followed by a letter such as b, the literal is split, or the letter would be read as
  // another hex digit. The case with a NUL gives its length, because a plain C string would stop
  // there.
  const StringCase cases[] = {
      {R"("abc")", "abc", true},
      {R"("")", "", true},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF\x7F\"",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF\x7F", true},
      {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", "a\"b\\c/d\be\ff\ng\rh\ti", false},
      {R"("\u0041\u00e9\u20AC\uFFFF")", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", false},
      {R"("x\u0000y")", std::string("x\0y", 3), false},
      // Surrogate pairs join; anything else in the surrogate range becomes U+FFFD.
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80", false},
      {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!", false},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF", false},
      {R"("\uD800")", fffd, false},
      {R"("\uD800x")", fffd + "x", false},
      {R"("\uDC00")", fffd, false},
      {R"("\uDE00\uD83D")", fffd + fffd, false},
      {R"("\uD800\uD83D\uDE00")", fffd + "\xF0\x9F\x98\x80", false},
      {R"("\uD800\u0041")", fffd + "A", false},
      {R"("\uD800\n")", fffd + "\n", false},
      {R"("\uD800\\uDC00")", fffd + "\\uDC00", false},
      // Each byte that is not part of valid UTF-8 becomes one U+FFFD.
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b", false},
      {"\"\xC3\"", fffd, false},
      {"\"\xE2\x82\"", fffd + fffd, false},
      {"\"\xE2\x82z\"", fffd + fffd + "z", false},
      {"\"\xC0\xAF\"", fffd + fffd, false},
      {"\"\xE0\x80\xAF\"", fffd + fffd + fffd, false},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd, false},
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd, false},
      {"\"\xF8\x88\x80\x80\x80\"", fffd + fffd + fffd + fffd + fffd, false},
      {"\"\x80\xC3\xA9\"", fffd + "\xC3\xA9", false},
      {"\"\\n\xFF\\t\"", "\n" + fffd + "\t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TokenReader reader(c.input);
    auto [tok, err] = reader.next();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(tok.kind, TokenKind::String);
    EXPECT_EQ(tok.text, c.expected);
    // True when the whole text lies within the input's bytes. It holds for the empty string as
    // well, whose text must still point between its quotes rather than at nothing.
    const bool inInput = tok.text.data() >= c.input.data() &&
                         tok.text.data() + tok.text.size() <= c.input.data() + c.input.size();
    EXPECT_EQ(inInput, c.zeroCopy);
    // The span covers the literal as written, quotes included, not the decoded text: the escaped
    // surrogate pair takes 14 bytes of input for 4 bytes of text.
    EXPECT_EQ(tok.begin, 0u);
    EXPECT_EQ(tok.end, c.input.size());
    auto [end, endErr] = reader.next();
    EXPECT_FALSE(endErr);
    EXPECT_EQ(end.kind, TokenKind::End);
  }
}

// The plain-run scanner works on blocks of bytes: every special byte must be found at
// whatever position it sits in a long string.
TEST(JsonReaderTest, SpecialBytesAtEveryPosition) {
  // Forty positions take the special byte through two blocks of sixteen and one of eight,
  // including the first and last byte of each.
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    const std::string head(at, 'a');
    // Twenty-three bytes are a block of sixteen and seven more, so scanning has to resume properly
    // after the special byte and again finish on a partial block.
    const std::string tail(23, 'b');

    auto escaped = scan(cat("\"", head, "\\n", tail, "\""));
    ASSERT_EQ(escaped.error, "");
    EXPECT_EQ(escaped.tokens, Tokens{cat("s:", head, "\n", tail)});

    auto quoted = scan(cat("[\"", head, "\",\"", tail, "\"]"));
    // The list needs parentheses around it: the preprocessor does not treat braces as grouping, so
    // its commas would split it into several macro arguments.
    EXPECT_EQ(quoted.tokens, (Tokens{"[", "s:" + head, "s:" + tail, "]"}));

    auto utf8 = scan(cat("\"", head, "\xC3\xA9", tail, "\""));
    EXPECT_EQ(utf8.tokens, Tokens{cat("s:", head, "\xC3\xA9", tail)});

    auto invalid = scan(cat("\"", head, "\xFF", tail, "\""));
    EXPECT_EQ(invalid.tokens, Tokens{cat("s:", head, "\xEF\xBF\xBD", tail)});

    auto control = scan(cat("\"", head, "\x1F", tail, "\""));
    // The offset is one more than the position in the text because the opening quote is byte 0;
    // with an empty head the bad byte stands at offset 1.
    EXPECT_EQ(control.error,
              "invalid byte 0x1F in string literal at offset " + std::to_string(at + 1));
  }
}

// The scanner's wide paths (sixteen and eight bytes at a time) against the byte table
// alone: each byte value, at each position of a block and past it, from any start.
TEST(JsonReaderTest, PlainRunsEndWhereTheByteTableSays) {
  // The reference result: walk byte by byte until the table marks an end, or return the size when
  // nothing does. The cast matters where char is signed, since bytes from 0x80 up would otherwise
  // give a negative index.
  const auto byTable = [](const auto& ends, const std::string& s, std::size_t p) {
    while (p < s.size() && !ends[static_cast<unsigned char>(s[p])]) ++p;
    return p;
  };
  using nimbrel::json::internal::kEndsPlain;
  using nimbrel::json::internal::skipPlain;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 40; ++at) {
      // The byte is followed by nothing, by one byte, or by one more than a block of eight or of
      // sixteen, so it is met both in the last few bytes and with a full block still ahead.
      for (const std::size_t after : {0, 1, 9, 17}) {
        std::string s(at + 1 + after, 'a');
        s[at] = static_cast<char>(byte);
        // The start never lies beyond the byte under test. For at = 0 only 0 is tried, for at = 2
        // the starts 0, 1 and 2, and from at = 3 on all four, which shifts the byte within the
        // blocks.
        for (std::size_t start = 0; start <= std::min<std::size_t>(at, 3); ++start) {
          SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at << " of " << s.size()
                                          << " from " << start);
          // Each instantiation is held against its own table, so the two may disagree on a byte
          // without either being wrong.
          EXPECT_EQ(skipPlain<false>(s.data(), start, s.size()),
                    byTable(kEndsPlain<false>, s, start));
          EXPECT_EQ(skipPlain<true>(s.data(), start, s.size()),
                    byTable(kEndsPlain<true>, s, start));
        }
      }
    }
  }
}

// Decoded and plain strings alternate, with an empty one last. Text left over from an earlier
// string would appear in front of a later one, for instance "a\nb" before the third string's text.
TEST(JsonReaderTest, ScratchTextIsRebuiltForEachString) {
  TokenReader reader(R"(["a\nb","plain","\u00e9xyz\t",""])");
  const Tokens expected = {"[", "s:a\nb", "s:plain", "s:\xC3\xA9xyz\t", "s:", "]"};
  for (const auto& want : expected) {
    auto [tok, err] = reader.next();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(show(tok), want);
  }
}

// Spans are half open: begin is the token's first byte and end is one past its last. The string
// x\n takes bytes 7 to 11, hence 7 and 12, though its decoded text is only two bytes long.
TEST(JsonReaderTest, Offsets) {
  const std::string input = R"( {"a": "x\n", "b" : -12.5 , "c":[true,null]}  )";
  struct Want {
    std::string token;
    std::size_t begin, end;
  };
  // End is an empty span at the size of the input, here 46, behind the two trailing blanks;
  // commas, colons and white space belong to no token.
  const Want wants[] = {
      {"{", 1, 2},         {"s:a", 2, 5},   {"s:x\n", 7, 12}, {"s:b", 14, 17},
      {"n:-12.5", 20, 25}, {"s:c", 28, 31}, {"[", 32, 33},    {"true", 33, 37},
      {"null", 38, 42},    {"]", 42, 43},   {"}", 43, 44},    {"end", 46, 46},
  };
  TokenReader reader(input);
  for (const auto& want : wants) {
    auto [tok, err] = reader.next();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(show(tok), want.token);
    EXPECT_EQ(tok.begin, want.begin) << want.token;
    EXPECT_EQ(tok.end, want.end) << want.token;
  }
}

// The expected raw text starts at the value's first byte and stops at its last, without the white
// space around it.
struct SkipCase {
  std::string input;
  std::string raw;
};

// A skipped value is checked but not decoded: escapes stay escaped and an invalid UTF-8 byte comes
// back as it was, where next() would have given U+FFFD. Only the first value is taken, so "null,"
// yields null and "[[[\n]]] [1]" stops before the second array.
TEST(JsonReaderTest, SkipValueReturnsRawBytes) {
  const SkipCase cases[] = {
      {R"(  {"a":[1,2,{"b":null}], "c" : "d"}  )", R"({"a":[1,2,{"b":null}], "c" : "d"})"},
      {R"("x\u0041\n")", R"("x\u0041\n")"},
      {"\"\xFF\"", "\"\xFF\""},
      {"12.5e3", "12.5e3"},
      {"-0 ", "-0"},
      {"true", "true"},
      {"null,", "null"},
      {"[]", "[]"},
      {"{ }", "{ }"},
      {"[[[\n]]] [1]", "[[[\n]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TokenReader reader(c.input);
    auto [raw, err] = reader.skipValue();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(raw, c.raw);
    // Comparing the addresses shows that the result is a view of the input and not an equal copy.
    // find() gives the right place because no case repeats its value earlier in the input.
    EXPECT_EQ(raw.data(), c.input.data() + c.input.find(c.raw));
  }
}

// next() and skipValue() share one position in the input and can be mixed. A skip after a key
// passes the colon and takes the whole value, and the next call goes on behind it, at the comma or
// the closing delimiter.
TEST(JsonReaderTest, SkipValueInsideContainers) {
  const std::string input =
      R"({"data":{"x":[1,"a\"b"]},"extensions":"s","errors":[{"message":{}}]})";
  TokenReader reader(input);
  auto next = [&] {
    auto [tok, err] = reader.next();
    EXPECT_FALSE(err) << err.message();
    return show(tok);
  };
  auto skip = [&] {
    auto [raw, err] = reader.skipValue();
    EXPECT_FALSE(err) << err.message();
    return std::string(raw);
  };
  // The calls have to follow the shape of the document: next() for each key, a skip for its value.
  // A quote escaped inside a string and the brackets of nested values must not end a skip early.
  EXPECT_EQ(next(), "{");
  EXPECT_EQ(next(), "s:data");
  EXPECT_EQ(skip(), R"({"x":[1,"a\"b"]})");
  EXPECT_EQ(next(), "s:extensions");
  EXPECT_EQ(skip(), R"("s")");
  EXPECT_EQ(next(), "s:errors");
  EXPECT_EQ(skip(), R"([{"message":{}}])");
  EXPECT_EQ(next(), "}");
  EXPECT_EQ(next(), "end");

  TokenReader array("[ [1, 2] , 3 ]");
  auto [open, e0] = array.next();
  ASSERT_FALSE(e0);
  auto [first, e1] = array.skipValue();
  ASSERT_FALSE(e1);
  EXPECT_EQ(first, "[1, 2]");
  // This skip passes the comma and the blanks by itself, so an array can be walked with skips
  // alone until its closing bracket, which has to be read with next().
  auto [second, e2] = array.skipValue();
  ASSERT_FALSE(e2);
  EXPECT_EQ(second, "3");
  auto [close, e3] = array.next();
  ASSERT_FALSE(e3);
  EXPECT_EQ(close.delim, ']');
}

// Unlike next(), skipValue() promises a complete value, so input that ends first is an error here:
// "[1," scans cleanly token by token but cannot be skipped.
TEST(JsonReaderTest, SkipValueFailures) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[[[]]", "unexpected end of JSON input"},
      {"\"ab", "unterminated string starting at offset 0"},
      {"[1,]", "trailing comma before ']' at offset 3"},
      {"[1}", "mismatched '}' closing '[' at offset 2"},
      {"tru", "unterminated literal true starting at offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TokenReader reader(c.input);
    auto [raw, err] = reader.skipValue();
    EXPECT_EQ(err.message(), c.error);
    // A failed skip hands out no partial bytes, so the view can't be mistaken for a value.
    EXPECT_TRUE(raw.empty());
  }

  // Where a closing delimiter is due there is no value to skip.
  TokenReader reader("[]");
  auto [open, e0] = reader.next();
  ASSERT_FALSE(e0);
  auto [raw, err] = reader.skipValue();
  // next() would take the same bracket as a valid token, so a caller that skips through an array
  // has to know that another element follows.
  EXPECT_EQ(err.message(), "invalid character ']' looking for beginning of value at offset 1");
}

// With before set to 3, the reader of {"a":1,"bb":2} has taken "{", "a" and 1, and the comma in
// front of "bb" is the next unread byte.
struct KeyIfCase {
  std::string input;
  std::size_t before;  // tokens read first
  std::string key;     // what the match takes, its size the one asked for
  bool taken;
};

// A key that stands where it is expected is read as next() reads it; anything else is
// left to next(). Either way the tokens that follow are the same.
// The values left in an array, from one of them to its end, as skipValue reads each: what
// stands inside strings and nested values is no separator, and a fault ends the count.
TEST(JsonReaderTest, ValuesLeftInAnArray) {
  struct Case {
    std::string_view input;
    // A byte offset into the input, pointing at the first byte of a value: in {"k":[1,2]} the 1
    // stands at offset 6.
    std::size_t begin;
    std::size_t count;
  };
  // Only values read to their end count, and a comma promises nothing: "[1,2," gives 2 and not 3,
  // and an unclosed string gives 0. The long case holds an object, a string, an array, null, true
  // and a number, six values, however many commas and brackets lie inside them.
  const Case kCases[] = {
      {"[1,2,3]", 1, 3},
      {"[1,2,3]", 3, 2},
      {"[1,2,3]", 5, 1},
      {"[ 1 ,\n 2 , 3 ]", 2, 3},
      {R"([{"a":[1,2],"b":"],"},"x,]\"y",[[],{}],null,true,-1.5e3])", 1, 6},
      {R"({"k":[1,2]})", 6, 2},
      {"[1,2,", 1, 2},    // cut off after a comma
      {"[1,2", 1, 2},     // cut off after a value
      {"[1,}", 1, 1},     // a fault where the next value should be
      {"[1 2]", 1, 1},    // no comma
      {"[\"open", 1, 0},  // a value that never ends
      {"[]", 1, 0},       // no value at all
  };
  for (const Case& c : kCases) {
    // The call is static: it takes the input and an offset and leaves no reader moved.
    EXPECT_EQ(TokenReader::valuesLeft(c.input, c.begin), c.count) << c.input << " from " << c.begin;
  }
}

// Each input is read twice, once by scan() and once with a nextKeyIf() call in the middle. Equal
// token lists show that a match consumes exactly one key and that a refusal consumes nothing, not
// even the comma.
TEST(JsonReaderTest, NextKeyIfReadsOnlyTheKeyAsItStands) {
  const KeyIfCase cases[] = {
      {R"({"a":1,"bb":2})", 3, "bb", true},
      {R"({"a":1,"bb":[2]})", 3, "bb", true},
      {R"({"a":1, "bb":2})", 3, "bb", false},      // a blank before it
      {R"({"a":1,"bb":2})", 3, "b", false},        // another size
      {R"({"a":1,"bb":2})", 3, "bc", false},       // not the key
      {R"({"a":1,"b\u0062":2})", 3, "bb", false},  // an escape: next() resolves it
      {R"({"bb":2})", 1, "bb", false},             // the first key, where "}" may stand
      {R"(["bb"])", 1, "bb", false},               // a value, not a key
      {R"({"a":1,"bb)", 3, "bb", false},           // cut off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Scan whole = scan(c.input);
    TokenReader reader(c.input);
    Tokens got;
    Token tok;
    for (std::size_t i = 0; i < c.before; ++i) {
      // This form of next() returns false on an error, which is then kept in reader.error(), and
      // fills the caller's token instead of returning one.
      ASSERT_TRUE(reader.next(tok));
      got.push_back(show(tok));
    }
    // The size is given on its own, besides the predicate that compares the bytes. The case asking
    // for "b" where "bb" stands must fail although the first byte agrees.
    const bool taken = reader.nextKeyIf(
        c.key.size(), [&](std::string_view bytes) { return bytes == c.key; }, tok);
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      got.push_back(show(tok));
      // The span includes both quotes, hence the 2: for {"a":1,"bb":2} it is 7 to 11.
      EXPECT_EQ(tok.begin, c.input.find("\"" + c.key + "\""));
      EXPECT_EQ(tok.end, tok.begin + c.key.size() + 2);
    }
    while (reader.next(tok) && tok.kind != TokenKind::End) got.push_back(show(tok));
    EXPECT_EQ(got, whole.tokens);
    // The loop above ends on End as well as on an error, so the error is compared too. It must be
    // empty for sound input and must name the unterminated string for the input that is cut off.
    EXPECT_EQ(reader.error().message(), whole.error);
  }
}

// An offset in the text is that of the offending byte, or, where something is unterminated, of the
// place it began: "1.2.3" fails at its second dot, offset 3, but "[1." at the start of its number,
// offset 1.
struct ErrorCase {
  std::string input;
  Tokens before;      // tokens read before the error
  std::string error;  // exact text
};

// A scalar is checked to its end before it is handed out, so "truex" and "1.2.3" yield no token at
// all, while "[1 2]" still yields the 1, as the fault there lies behind it. Messages show
// printable ASCII as a character and control or non-ASCII bytes as hex, which keeps each text on
// one line.
TEST(JsonReaderTest, SyntaxErrors) {
  const ErrorCase cases[] = {
      {"x", {}, "invalid character 'x' looking for beginning of value at offset 0"},
      {"  True", {}, "invalid character 'T' looking for beginning of value at offset 2"},
      {"[1 2]", {"[", "n:1"}, "invalid character '2' after array element at offset 3"},
      {"[1:2]", {"[", "n:1"}, "invalid character ':' after array element at offset 2"},
      {"{\"a\" 1}", {"{", "s:a"}, "invalid character '1' after object key at offset 5"},
      {"{\"a\",1}", {"{", "s:a"}, "invalid character ',' after object key at offset 4"},
      {"{\"a\"::1}",
       {"{", "s:a"},
       "invalid character ':' looking for beginning of value at offset 5"},
      {R"({"a":1 "b":2})",
       {"{", "s:a", "n:1"},
       "invalid character '\"' after object key:value pair at offset 7"},
      {"{1:2}",
       {"{"},
       "invalid character '1' looking for beginning of object key string at offset 1"},
      {"{\"a\":1,2:3}",
       {"{", "s:a", "n:1"},
       "invalid character '2' looking for beginning of object key string at offset 7"},
      {"{'a':1}",
       {"{"},
       "invalid character ''' looking for beginning of object key string at offset 1"},
      {"{\"a\":}",
       {"{", "s:a"},
       "invalid character '}' looking for beginning of value at offset 5"},
      {"[1,]", {"[", "n:1"}, "trailing comma before ']' at offset 3"},
      {"{\"a\":1,}", {"{", "s:a", "n:1"}, "trailing comma before '}' at offset 7"},
      {"[,1]", {"["}, "invalid character ',' looking for beginning of value at offset 1"},
      {"[1,,2]", {"[", "n:1"}, "invalid character ',' looking for beginning of value at offset 3"},
      {"]", {}, "unmatched ']' at offset 0"},
      {"{}}", {"{", "}"}, "unmatched '}' at offset 2"},
      {"[1]]", {"[", "n:1", "]"}, "unmatched ']' at offset 3"},
      {"[}", {"["}, "mismatched '}' closing '[' at offset 1"},
      {"{]", {"{"}, "mismatched ']' closing '{' at offset 1"},
      {"{\"a\":[1}", {"{", "s:a", "[", "n:1"}, "mismatched '}' closing '[' at offset 7"},
      {"{\"a\":1]", {"{", "s:a", "n:1"}, "mismatched ']' closing '{' at offset 6"},
      // Strings.
      {"\"ab", {}, "unterminated string starting at offset 0"},
      {"[\"a\\", {"["}, "unterminated string escape at offset 3"},
      {"\"\\u12", {}, "unterminated string escape at offset 1"},
      {R"("\u12G4")", {}, "invalid character 'G' in \\u hexadecimal character escape at offset 5"},
      {R"("\x")", {}, "invalid character 'x' in string escape code at offset 2"},
      {R"("\U0041")", {}, "invalid character 'U' in string escape code at offset 2"},
      {"\"a\tb\"", {}, "invalid byte 0x09 in string literal at offset 2"},
      {"\"a\nb\"", {}, "invalid byte 0x0A in string literal at offset 2"},
      {std::string("\"\0\"", 3), {}, "invalid byte 0x00 in string literal at offset 1"},
      // Literals.
      {"tru", {}, "unterminated literal true starting at offset 0"},
      {"[nul", {"["}, "unterminated literal null starting at offset 1"},
      {"trux", {}, "invalid character 'x' in literal true (expecting 'e') at offset 3"},
      {"fals e", {}, "invalid character ' ' in literal false (expecting 'e') at offset 4"},
      {"truex", {}, "invalid character 'x' after literal true at offset 4"},
      {"nulll", {}, "invalid character 'l' after literal null at offset 4"},
      // Numbers.
      {"-", {}, "unterminated number starting at offset 0"},
      {"[1.", {"["}, "unterminated number starting at offset 1"},
      {"1e", {}, "unterminated number starting at offset 0"},
      {"1E-", {}, "unterminated number starting at offset 0"},
      {"01", {}, "invalid character '1' in numeric literal at offset 1"},
      {"-01", {}, "invalid character '1' in numeric literal at offset 2"},
      {"-a", {}, "invalid character 'a' in numeric literal at offset 1"},
      {"- 1", {}, "invalid character ' ' in numeric literal at offset 1"},
      {"1.a", {}, "invalid character 'a' in numeric literal at offset 2"},
      {"1.2.3", {}, "invalid character '.' in numeric literal at offset 3"},
      {"1e+x", {}, "invalid character 'x' in numeric literal at offset 3"},
      {"1e5e5", {}, "invalid character 'e' in numeric literal at offset 3"},
      {"0x1", {}, "invalid character 'x' in numeric literal at offset 1"},
      {"[1-2]", {"["}, "invalid character '-' in numeric literal at offset 2"},
      {".5", {}, "invalid character '.' looking for beginning of value at offset 0"},
      {"+1", {}, "invalid character '+' looking for beginning of value at offset 0"},
      // Only space, tab, line feed and carriage return are white space.
      {"[\f]", {"["}, "invalid byte 0x0C looking for beginning of value at offset 1"},
      {"\xEF\xBB\xBF{}", {}, "invalid byte 0xEF looking for beginning of value at offset 0"},
      {"[1]x",
       {"[", "n:1", "]"},
       "invalid character 'x' looking for beginning of value at offset 3"},
      {"{} /", {"{", "}"}, "invalid character '/' looking for beginning of value at offset 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Scan got = scan(c.input);
    EXPECT_EQ(got.tokens, c.before);
    EXPECT_EQ(got.error, c.error);
  }
}

// After the first fault the reader stays failed: both next() and skipValue() repeat the same
// error, although the ", 3]" that follows would read well by itself.
TEST(JsonReaderTest, ErrorIsFinal) {
  TokenReader reader("[1 2, 3]");
  auto [open, e0] = reader.next();
  auto [one, e1] = reader.next();
  ASSERT_FALSE(e0 || e1);
  auto [bad, e2] = reader.next();
  ASSERT_TRUE(e2);
  auto [again, e3] = reader.next();
  EXPECT_EQ(e3, e2);
  auto [raw, e4] = reader.skipValue();
  EXPECT_EQ(e4, e2);
}

TEST(JsonReaderTest, DeepNestingIsIterative) {
  // At this depth a reader that called itself once per level would risk running out of stack.
  constexpr std::size_t kDepth = 100000;
  const std::string input = std::string(kDepth, '[') + std::string(kDepth, ']');
  TokenReader reader(input);
  std::size_t count = 0;
  for (;;) {
    auto [tok, err] = reader.next();
    ASSERT_FALSE(err) << err.message();
    if (tok.kind == TokenKind::End) break;
    ++count;
  }
  // Each bracket is one token, opening and closing alike; End leaves the loop before it is
  // counted.
  EXPECT_EQ(count, 2 * kDepth);

  TokenReader skipper(input);
  auto [raw, err] = skipper.skipValue();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(raw.size(), input.size());

  // Objects are tried as well as arrays, since a key and a colon come between their levels. The
  // text is 5 bytes per opening, the 1, and a closing brace for each: 600001 bytes.
  const std::string objects = [] {
    std::string s;
    for (std::size_t i = 0; i < kDepth; ++i) s += "{\"a\":";
    return s + "1" + std::string(kDepth, '}');
  }();
  TokenReader nested(objects);
  auto [whole, nestedErr] = nested.skipValue();
  ASSERT_FALSE(nestedErr) << nestedErr.message();
  EXPECT_EQ(whole.size(), objects.size());

  // The first half is all opening brackets. It is cut from a view because std::string::substr
  // would make a temporary that is gone before the reader uses its bytes.
  TokenReader unclosed(std::string_view(input).substr(0, kDepth));
  auto [none, unclosedErr] = unclosed.skipValue();
  EXPECT_EQ(unclosedErr.message(), "unexpected end of JSON input");
}

// One whole value followed by the end of input.
nimbrel::Error readOneValue(std::string_view input) {
  // next() alone would be too lenient for the suite, as it reads an unclosed container to End
  // without complaint and lets further values follow. skipValue() demands one complete value, and
  // the call after it must find End: "[1]x" fails with the reader's own error, "1 2" with the one
  // made here.
  TokenReader reader(input);
  auto [raw, err] = reader.skipValue();
  if (err) return err;
  auto [tok, endErr] = reader.next();
  if (endErr) return endErr;
  if (tok.kind != TokenKind::End) return nimbrel::Error("more than one value");
  return {};
}

TEST(JsonReaderTest, ConformanceSuite) {
  // The macro has to expand to a quoted string, which the compiler joins with the literal after
  // it.
  const std::filesystem::path dir = NIMBREL_SOURCE_DIR "/tests/data/json-test-suite/test_parsing";
  // Asserted before the loop because directory_iterator throws when the folder does not exist.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "the conformance suite is missing: " << dir;
  std::size_t accepted = 0;
  std::size_t rejected = 0;
  std::size_t either = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Binary mode keeps the bytes as they are; a platform that translates line ends would
    // otherwise change the input and its offsets.
    std::ifstream file(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::string input((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const nimbrel::Error err = readOneValue(input);
    if (err) {
      // Checked for files of each group, whatever the verdict: an error text must not carry a line
      // break over from the input it quotes.
      EXPECT_EQ(err.message().find('\n'), std::string::npos) << name;
    }
    if (name.starts_with("y_")) {
      EXPECT_FALSE(err) << name << ": " << err.message();
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_TRUE(err) << name << " was accepted";
      ++rejected;
    } else if (name.starts_with("i_")) {
      // Either verdict passes for these files; they are still read, so a crash or an endless loop
      // would show.
      ++either;
    }
  }
  // The suite as committed: a folder that lost files fails too.
  EXPECT_EQ(accepted, 95u);
  // The three counts are exact, 318 files together, so adding files to the suite means raising
  // them here.
  EXPECT_EQ(rejected, 188u);
  EXPECT_EQ(either, 35u);
}

// Error texts are one line, name an offset, and never look like the end-of-input condition
// that the decoder reports itself.
TEST(JsonReaderTest, ErrorTextsNameAnOffset) {
  // Some of these simply end too early, such as "\"ab", "tru" and "-". Even they must be reported
  // as unterminated, with the offset where the token began, and not as the end of the input.
  const std::string inputs[] = {"x", "[1 2]",   "\"ab",   "tru", "-",    "[}",
                                "]", R"("\q")", "\"\n\"", "{1}", "[1,]", "01"};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const Scan got = scan(input);
    // An assertion, because with an empty text the two checks for absent words below would pass
    // without proving anything.
    ASSERT_NE(got.error, "");
    EXPECT_NE(got.error.find(" at offset "), std::string::npos);
    EXPECT_EQ(got.error.find('\n'), std::string::npos);
    EXPECT_EQ(got.error.find("unexpected end of JSON input"), std::string::npos);
  }
}

TEST(JsonReaderTest, LargeStrings) {
  const std::string text(1 << 20, 'q');
  // Two strings of 1048576 q's each. The second ends in an escape, so all the plain bytes before
  // it have to be carried over into decoded text, while the first has nothing to decode.
  const std::string input = "[\"" + text + "\",\"" + text + "\\u0041\"]";
  TokenReader reader(input);
  auto [open, e0] = reader.next();
  auto [plain, e1] = reader.next();
  ASSERT_FALSE(e0 || e1);
  EXPECT_EQ(plain.text, text);
  auto [escaped, e2] = reader.next();
  ASSERT_FALSE(e2);
  EXPECT_EQ(escaped.text, text + "A");
}

}  // namespace
