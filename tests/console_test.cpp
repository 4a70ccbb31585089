/*
 * Pins down, byte for byte, what the console code writes: JSON rendered for log lines, records
 * printed as JSON, time-stamped log lines, fatal messages and the choice of colour. Rendering is
 * tested on returned strings and on the pieces handed to a sink; printing is tested through
 * Capture, which swaps a descriptor for a socket and so also counts the writes. Fatal stops run in
 * death tests. The colour setting, TERM, NO_COLOR, TZ and the standard descriptors belong to the
 * whole process, so tests that change them set a known state first or put the old one back.
 */
#include "demo/console.h"
#include "nimbrel/stdlog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/graphql/scalar.h"
#include "nimbrel/json/terminal.h"
#include "nimbrel/json/utf8.h"
#include "nimbrel/json/writer.h"
#include "nimbrel/nimbrel.h"

namespace nimbrel::console {
namespace {

using graphql::Int;
using graphql::String;

// Redirects a descriptor into a sequenced-packet socket while alive, so that every
// write(2) arrives as one message: the test sees both the bytes and how many writes
// made them.
class Capture {
 public:
  // Keeps a duplicate of the original descriptor and puts the socket in its place. The other copy
  // of the write end is closed at once, so the redirected descriptor is the last one holding it
  // open and restoring it later ends the stream for the reader.
  explicit Capture(int fd) : fd_(fd) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) std::abort();
    saved_ = ::dup(fd_);
    ::dup2(pair[1], fd_);
    ::close(pair[1]);
    readEnd_ = pair[0];
    // Reads on a thread of its own because the code under test writes from the calling thread:
    // with nobody draining the socket, a large output would fill its buffer and block the write
    // for good.
    reader_ = std::thread([this] {
      // One message must fit the buffer, since recv drops the rest of a longer packet. A mebibyte
      // is well above the 196608 bytes that the tests allow a single write.
      std::vector<char> buf(1 << 20);
      for (;;) {
        const ssize_t n = ::recv(readEnd_, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the last write end is closed, which finish() brings about by restoring
        // the descriptor; messages queued before that are still delivered first.
        if (n <= 0) break;
        writes_.emplace_back(buf.data(), static_cast<std::size_t>(n));
      }
    });
  }
  ~Capture() { finish(); }

  // Restores the descriptor and returns every write seen, in order.
  const std::vector<std::string>& finish() {
    // Runs once: a negative saved_ marks the work as done, so text(), a second call and the
    // destructor can follow freely. The descriptor is restored before the join, because only that
    // closes the write end and lets the reader stop; the reverse order would wait forever.
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(readEnd_);
    }
    return writes_;
  }

  // Ends the capture too, so nothing written after this call is seen.
  std::string text() {
    std::string all;
    for (const std::string& w : finish()) all += w;
    return all;
  }

 private:
  int fd_;
  // The original descriptor's duplicate while the capture is on, -1 once it has been put back.
  int saved_ = -1;
  int readEnd_ = -1;
  std::thread reader_;
  // Filled by the reader thread alone and without a lock, so it may be read only after finish()
  // has joined that thread.
  std::vector<std::string> writes_;
};

// For input that must render: an error is recorded as a test failure, and the text is returned all
// the same for the caller to compare.
std::string render(std::string_view json, bool colour = false) {
  auto [text, err] = renderColouredJSON(json, colour);
  EXPECT_FALSE(err) << "input: " << json << "\nerror: " << err.message();
  return text;
}

// A final line feed adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// --- renderColouredJSON ---

struct RenderCase {
  const char* name;
  std::string_view input;
  std::string_view want;
};

// Besides the layout, the table fixes several rules. Keys sort by byte: Z (0x5A), _ (0x5F), a
// (0x61), z (0x7A), then é, whose first byte is 0xC3. Numbers are copied as text, since 1.50, -0
// or a 20-digit integer could change on the way through a numeric type. Reading stops after the
// first complete value, whatever follows it.
const RenderCase kRenderCases[] = {
    {"heading line", R"({"debug>>>>": "request body"})", "{\n  \"debug>>>>\": \"request body\"\n}"},
    {"status answer",
     R"({"data":{"checkLoginStatus":{"message":"logged in","code":200,"status":true}}})",
     "{\n"
     "  \"data\": {\n"
     "    \"checkLoginStatus\": {\n"
     "      \"code\": 200,\n"
     "      \"message\": \"logged in\",\n"
     "      \"status\": true\n"
     "    }\n"
     "  }\n"
     "}"},
    {"request body keys sorted", R"({"variables":{"token":"t"},"query":"query{x}"})",
     "{\n  \"query\": \"query{x}\",\n  \"variables\": {\n    \"token\": \"t\"\n  }\n}"},
    {"keys in byte order", R"({"z":1,"\u00e9":2,"Z":3,"_":4,"a":5})",
     "{\n  \"Z\": 3,\n  \"_\": 4,\n  \"a\": 5,\n  \"z\": 1,\n  \"\xc3\xa9\": 2\n}"},
    {"numbers keep their text", "[1.50, 1e3, -0, 12345678901234567890, 0.1E-7]",
     "[\n  1.50,\n  1e3,\n  -0,\n  12345678901234567890,\n  0.1E-7\n]"},
    {"escapes resolved, then re-encoded without HTML escapes",
     R"(["caf\u00e9", "a & b <c>", "tab\t \"q\" back\\ \/ \u0041 \ud83d\ude00 \u2028 \u0001"])",
     "[\n  \"caf\xc3\xa9\",\n  \"a & b <c>\",\n"
     "  \"tab\\t \\\"q\\\" back\\\\ / A \xf0\x9f\x98\x80 \\u2028 \\u0001\"\n]"},
    {"empty containers on the line of their key", R"({"b":[],"a":{},"c":[{}, []]})",
     "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {},\n    []\n  ]\n}"},
    {"nested indentation", R"([{"b":null,"a":[false,{"k":"v"}]}])",
     "[\n  {\n    \"a\": [\n      false,\n      {\n        \"k\": \"v\"\n      }\n    ],\n"
     "    \"b\": null\n  }\n]"},
    {"top-level empty object", "{}", "{}"},
    {"top-level scalar", "  \n\t true", "true"},
    {"only the first of two values", R"({"a":1} {"b":2})", "{\n  \"a\": 1\n}"},
    {"what follows the first value is not read", "null }}} not json", "null"},
    {"two numbers in a row", "1 2", "1"},
    {"repeated key keeps the last value", R"({"k":1,"a":0,"k":{"x":2}})",
     "{\n  \"a\": 0,\n  \"k\": {\n    \"x\": 2\n  }\n}"},
};

TEST(RenderColouredJSON, LayoutWithColourOff) {
  for (const RenderCase& c : kRenderCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.input), c.want);
  }
}

// Goes through the same table again, so a case added there is checked for stray colour codes as
// well.
TEST(RenderColouredJSON, ColourOffWritesNoEscapeCharacter) {
  for (const RenderCase& c : kRenderCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.input).find('\x1b'), std::string::npos);
  }
}

// Each key and scalar carries its own colour and its own reset, while brackets, commas, colons and
// blanks stay bare. Keys are 34, strings 32, booleans 33, numbers 36 and null 30, each with the
// bold attribute 1.
TEST(RenderColouredJSON, ColourOnWrapsKeysAndScalars) {
  const struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {R"({"debug>>>>": "request body"})",
       "{\n  \x1b[34;1m\"debug>>>>\"\x1b[0m: \x1b[32;1m\"request body\"\x1b[0m\n}"},
      {"true", "\x1b[33;1mtrue\x1b[0m"},
      {"false", "\x1b[33;1mfalse\x1b[0m"},
      {"1.50", "\x1b[36;1m1.50\x1b[0m"},
      {"null", "\x1b[30;1mnull\x1b[0m"},
      {R"("a&b")", "\x1b[32;1m\"a&b\"\x1b[0m"},
      {R"({"e":{},"l":[]})", "{\n  \x1b[34;1m\"e\"\x1b[0m: {},\n  \x1b[34;1m\"l\"\x1b[0m: []\n}"},
      {"[1,[]]", "[\n  \x1b[36;1m1\x1b[0m,\n  []\n]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(render(c.input, true), c.want);
  }
}

TEST(RenderColouredJSON, ManyRepeatsKeepTheLastValueOfEachKey) {
  std::string body = "{";
  // The keys cycle through c, a, b, so the last of the 40 rounds decide: i = 37 gives a (37 % 3 is
  // 1), i = 38 gives b and i = 39 gives c.
  for (int i = 0; i < 40; ++i)
    body += std::string(i ? "," : "") + "\"" + "cab"[i % 3] + "\":" + std::to_string(i);
  body += "}";
  EXPECT_EQ(render(body), "{\n  \"a\": 37,\n  \"b\": 38,\n  \"c\": 39\n}");
}

TEST(RenderColouredJSON, LoginAnswerUserKeysSorted) {
  const std::string body =
      R"({"data":{"login":{"_id":"5f1","email":"ann@example.com","emailVerified":false,)"
      R"("username":"ann","nickname":"","company":"","photo":"https://x/p.png",)"
      R"("browser":"","token":"eyJ","tokenExpiredAt":"2026-01-01","loginsCount":3,)"
      R"("lastLogin":"2025-12-01","signedUp":"2025-01-01","blocked":false,"isDeleted":false}}})";
  std::vector<std::string> keys;
  for (const std::string& line : lines(render(body))) {
    // The user's fields sit three levels deep, hence six blanks and a quote. The key then starts
    // at index 7 and runs to the next quote; the outer keys data and login are indented less and
    // drop out.
    if (line.rfind("      \"", 0) == 0) keys.push_back(line.substr(7, line.find('"', 7) - 7));
  }
  const std::vector<std::string> want = {"_id",         "blocked",        "browser",   "company",
                                         "email",       "emailVerified",  "isDeleted", "lastLogin",
                                         "loginsCount", "nickname",       "photo",     "signedUp",
                                         "token",       "tokenExpiredAt", "username"};
  EXPECT_EQ(keys, want);
}

TEST(RenderColouredJSON, IncompleteInputFails) {
  // Inputs that stop before the value is complete share one exact message, with or without blanks.
  // The third text in the second list, a string with no closing quote, is kept apart: there only a
  // nonempty message is asked for.
  const std::string_view ends[] = {"", " \n\t ", "{", "[1,", R"({"a":)", R"({"a":1)", "[[[]]"};
  for (std::string_view input : ends) {
    SCOPED_TRACE(input);
    auto [text, err] = renderColouredJSON(input, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "unexpected end of JSON input");
    EXPECT_EQ(text, "");
  }
  // The line of dashes is the separator that the client logs between exchanges; it has to fail
  // here, and printLogLine turns that failure into an empty line.
  const std::string_view broken[] = {"nope", R"("abc)", R"({"a" 1})",  "----------------------\n",
                                     "}",    "[1,]",    R"({"a":1,})", "[1}"};
  for (std::string_view input : broken) {
    SCOPED_TRACE(input);
    auto [text, err] = renderColouredJSON(input, false);
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.message().empty());
    EXPECT_EQ(text, "");
  }
}

TEST(RenderColouredJSON, DeepNestingRendersOrFailsWithoutCrashing) {
  // A thousand levels render in full: each row indented by two blanks per level.
  constexpr std::size_t kRendered = 1000;
  std::string want = "[\n";
  // Writes one opening row per level, then turns the last bracket into an empty list and closes
  // the others from the inside out. For three levels this gives [, then [ after two blanks, []
  // after four, ] after two and ] at the margin.
  for (std::size_t d = 1; d < kRendered; ++d) want += std::string(2 * d, ' ') + "[\n";
  want.pop_back();
  want.replace(want.size() - 1, 1, "[]");  // the innermost list is empty
  for (std::size_t d = kRendered - 1; d-- > 0;) {
    want += '\n';
    want.append(2 * d, ' ');
    want += ']';
  }
  EXPECT_EQ(render(std::string(kRendered, '[') + std::string(kRendered, ']')), want);

  // Nesting this deep must come back as an error rather than exhaust the stack. Lists, objects and
  // a list that is never closed are tried, so the depth has to be bounded for both kinds of
  // container.
  constexpr std::size_t kDeep = 100000;
  std::string objects;
  for (std::size_t i = 0; i < kDeep; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDeep, '}');
  for (const std::string& input :
       {std::string(kDeep, '[') + std::string(kDeep, ']'), objects, std::string(kDeep, '[')}) {
    auto [text, err] = renderColouredJSON(input, true);
    EXPECT_TRUE(err);
    EXPECT_EQ(text, "");
  }
}

// The controls come both as JSON escapes and as raw bytes, in a key as well as in a value, and
// must print alike. The literals are split after \x9b because a hex escape takes in every hex
// digit that follows, here the 2 of 2J.
TEST(RenderColouredJSON, DelAndC1ControlsInStringsPrintAsEscapes) {
  // U+0080, U+009B (a terminal's CSI) and U+009F are C1; U+00A0 is not.
  const std::string input =
      "{\"k\\u009b\\u007f\":\"\\u0080 \x7f \xc2\x9b"
      "2J \xc2\x9f \xc2\xa0 \\u001b[2J\"}";
  EXPECT_EQ(render(input),
            "{\n  \"k\\u009b\\u007f\": \"\\u0080 \\u007f \\u009b2J \\u009f "
            "\xc2\xa0 \\u001b[2J\"\n}");
}

// A setting (the e-mail address of the login's variables) or a server's text could reorder
// the line a terminal shows; the format characters print as escapes, their neighbours bare.
TEST(RenderColouredJSON, BidirectionalAndInvisibleFormatCharactersPrintAsEscapes) {
  const std::string input =
      "{\"e\\u202e\":\"ann\u202e\u2066moc.elpmaxe@\\u2069 \u200e\u200f\u061c "
      "\\u202a\\u202d\\u2067 \u200d\u2029\u2065\"}";
  // U+200D and U+2065 stay bare as neighbours of the escaped ranges. U+2029 prints as an escape
  // too, as U+2028 does in the layout table; escapeControls, tested further down, leaves it alone.
  EXPECT_EQ(render(input),
            "{\n  \"e\\u202e\": \"ann\\u202e\\u2066moc.elpmaxe@\\u2069 \\u200e\\u200f\\u061c "
            "\\u202a\\u202d\\u2067 \u200d\\u2029\u2065\"\n}");
}

// The text as one string and the pieces handed to a sink.
struct Streamed {
  std::string whole;
  std::vector<std::string> pieces;
};

// Renders twice, once into a string and once through the sink, so the tests can compare the two.
// Each piece is copied, as a view need not outlive the call that hands it over.
Streamed streamed(std::string_view json, bool colour = false) {
  Streamed s;
  s.whole = render(json, colour);
  const Sink sink = [&](std::string_view piece) { s.pieces.emplace_back(piece); };
  EXPECT_FALSE(renderColouredJSON(json, colour, sink));
  return s;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& p : pieces) all += p;
  return all;
}

// 65536 bytes, the unit in which the renderer reads and re-encodes a string. The cut tests compute
// their padding from it, so it has to follow the renderer: with another size the cuts would no
// longer fall on the characters they aim at.
constexpr std::size_t kPiece = 64 << 10;

TEST(RenderColouredJSON, ALargeTextComesInBoundedPiecesInOrder) {
  std::string list = "[";
  for (int i = 0; i < 40000; ++i) list += (i ? "," : "") + std::to_string(i);
  list += "]";
  std::string deep;
  for (int i = 0; i < 3; ++i)
    deep += (i ? "," : "") + std::string(2000, '[') + std::string(2000, ']');
  // Each input grows large in its own way: many elements; deep nesting, where 12000 brackets turn
  // into about 24 million bytes of mostly indentation; an object whose keys are printed in another
  // order than they were read; and a single string or number that has to be cut within itself.
  const std::string inputs[] = {
      list,
      "[" + deep + "]",
      R"({"b":)" + list + R"(,"a":{"z":)" + list + R"(,"y":"short"}})",
      "\"" + std::string(300000, 'x') + "\"",
      std::string(250000, '7'),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    for (bool colour : {false, true}) {
      const Streamed s = streamed(input, colour);
      EXPECT_GT(s.pieces.size(), 2u);
      EXPECT_EQ(joined(s.pieces), s.whole);
      // Colour codes count towards the bound of 196608 bytes as well.
      for (const std::string& p : s.pieces) EXPECT_LE(p.size(), 3 * kPiece);
    }
  }
}

// A short text must not be split, since printLogLine is expected to put out such a line with one
// write.
TEST(RenderColouredJSON, ASmallTextIsOnePiece) {
  const Streamed s = streamed(R"({"b":[1,2,{"c":null}],"a":"x"})");
  ASSERT_EQ(s.pieces.size(), 1u);
  EXPECT_EQ(s.pieces[0], s.whole);
}

TEST(RenderColouredJSON, AFailureLateInALargeBodyHandsOnNothing) {
  // Puts the mistake at the very end of about a million bytes: first a comma before the closing
  // bracket, then, with the last two bytes removed, a list that is never closed. As no piece may
  // reach the sink, the whole input has to be checked before the first one is handed on.
  std::string input = "[";
  for (int i = 0; i < 100000; ++i) input += "\"element\",";
  input += "]";
  std::vector<std::string> pieces;
  const Sink sink = [&](std::string_view piece) { pieces.emplace_back(piece); };
  EXPECT_TRUE(renderColouredJSON(input, false, sink));
  EXPECT_TRUE(renderColouredJSON(input.substr(0, input.size() - 2), false, sink));
  EXPECT_TRUE(pieces.empty());
}

// A string is resolved a piece at a time; escapes, surrogate pairs, characters of several
// bytes and invalid bytes that straddle the cuts come out as from the whole text.
TEST(RenderColouredJSON, ALongStringReadsTheSameAcrossPieces) {
  // Each pair holds a unit as it stands in the JSON and the text it resolves to. An invalid byte
  // and a lone surrogate both become U+FFFD, and the x after the surrogate must survive.
  const std::string units[][2] = {
      {"\\u00e9", "\xc3\xa9"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"\\n", "\n"},
      {"\\\\", "\\"},
      {"\\\"", "\""},
      {"\xff", "\xef\xbf\xbd"},
      {"\\ud800x", "\xef\xbf\xbdx"},
      {"\\u2028", "\xe2\x80\xa8"},
      {"ab", "ab"},
  };
  std::string raw = "\"";
  std::string text;
  // The index steps unevenly through the ten units (0, 7, 4, 2, 9 for the first five rounds), so
  // units of different lengths meet the piece boundaries over five pieces' worth of input.
  for (std::size_t i = 0; raw.size() < 5 * kPiece; ++i) {
    const auto& unit = units[(i * 7 + i / 3) % std::size(units)];
    raw += unit[0];
    text += unit[1];
  }
  raw += "\"";
  std::string want;
  // The expected text is encoded in one go by the JSON writer, so a difference here points to the
  // cutting and not to the escaping rules.
  json::writeString(want, text, false);
  const Streamed s = streamed(raw);
  EXPECT_EQ(s.whole, want);
  EXPECT_EQ(joined(s.pieces), want);
}

// Whether `text` is valid UTF-8 from its first byte to its last.
bool wholeCharacters(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    // Bytes below 0x80 stand alone. For the others the decoder is told how many bytes remain, and
    // a length of 0 means no valid sequence starts here, as at the end of a piece cut inside a
    // character.
    const std::size_t n =
        bytes[i] < 0x80 ? 1 : json::utf8SequenceLength(bytes + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The string is read and re-encoded in pieces of kPiece bytes: a character of several bytes
// or an escape (a surrogate pair as one) that a cut would fall inside comes out whole, at
// every offset of the cut within it, and no piece handed on ends inside a character.
TEST(RenderColouredJSON, ACutInsideACharacterOrAnEscapeKeepsItWhole) {
  // The fourth unit is the demanding one: twelve bytes of input, two escapes, that together make a
  // single character of four bytes.
  const std::string units[][2] = {
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\u00e9", "\xc3\xa9"},
  };
  for (const auto& [raw, text] : units) {
    for (std::size_t before = 1; before <= raw.size(); ++before) {
      SCOPED_TRACE(raw + " cut after " + std::to_string(before) + " bytes");
      // The quote, then padding that puts the cut `before` bytes into the unit.
      const std::string pad(kPiece - 1 - (raw.size() - before), 'p');
      const Streamed s = streamed("\"" + pad + raw + "tail\"");
      EXPECT_EQ(s.whole, "\"" + pad + text + "tail\"");
      EXPECT_EQ(joined(s.pieces), s.whole);
      for (const std::string& p : s.pieces) {
        EXPECT_TRUE(wholeCharacters(p)) << "a piece ends inside a character";
        EXPECT_NE(p.back(), '\\') << "a piece ends inside an escape";
      }
    }
  }
}

// --- printLogLine ---

TEST(PrintLogLine, WritesRenderedLineOrEmptyLineInOneWrite) {
  // A line that cannot be rendered, such as plain text, the separator, an empty line or cut-off
  // JSON, comes out as a bare line feed, so every call still prints exactly one write.
  const struct {
    std::string_view input;
    std::string_view want;
  } cases[] = {
      {R"({"debug>>>>": "request body"})", "{\n  \"debug>>>>\": \"request body\"\n}\n"},
      {"----------------------\n", "\n"},
      {"not json at all", "\n"},
      {"", "\n"},
      {R"({"data":)", "\n"},
      {std::string_view("[[[[[[[[[[[[[[[[[[[["), "\n"},
  };
  setColour(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Capture out(STDOUT_FILENO);
    printLogLine(c.input);
    // The capture ends before the checks, because a failed check reports on standard output and
    // its text would otherwise go into the socket.
    const std::vector<std::string> writes = out.finish();
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0], c.want);
  }
}

TEST(PrintLogLine, FollowsTheColourDecision) {
  setColour(true);
  Capture on(STDOUT_FILENO);
  printLogLine(R"({"k":"v"})");
  // Taking the text restores standard output, so the second capture saves the real descriptor and
  // not the first one's socket.
  const std::string coloured = on.text();
  setColour(false);
  Capture off(STDOUT_FILENO);
  printLogLine(R"({"k":"v"})");
  const std::string plain = off.text();
  EXPECT_EQ(coloured, "{\n  \x1b[34;1m\"k\"\x1b[0m: \x1b[32;1m\"v\"\x1b[0m\n}\n");
  EXPECT_EQ(plain, "{\n  \"k\": \"v\"\n}\n");
}

// Nesting beyond the renderer's depth is treated like malformed text: one empty line, no partial
// output and no crash.
TEST(PrintLogLine, HundredThousandLevelsPrintAnEmptyLine) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Capture out(STDOUT_FILENO);
  printLogLine(deep);
  EXPECT_EQ(out.text(), "\n");
}

// --- printJSON ---

template <class T>
std::vector<std::string> printed(const T& value) {
  Capture out(STDOUT_FILENO);
  printJSON(value);
  // Copies the writes out of the capture before it is destroyed; its destructor then finds the
  // work already done.
  return out.finish();
}

// Here keys are the C++ member names in declaration order, not sorted, and each level is indented
// by a tab. Unlike the log rendering, &, < and > in strings are written as escapes, while é stays
// as it is.
TEST(PrintJSON, LoginRecordAsNineteenTabIndentedLines) {
  UserLoginMutation m;
  UserLoginMutation::User& l = m.Login;
  l.ID = "5f1c";
  l.Email = "ann@example.com";
  l.EmailVerified = true;
  l.Username = "Ren\xc3\xa9";
  l.Nickname = "Ann & <Bob>";
  l.Photo = "https://example.com/p.png";
  l.Token = "a\"b\\c";
  l.TokenExpiredAt = "2026-01-01T00:00:00Z";
  l.LoginsCount = -7;
  const std::string want =
      "{\n"
      "\t\"Login\": {\n"
      "\t\t\"ID\": \"5f1c\",\n"
      "\t\t\"Email\": \"ann@example.com\",\n"
      "\t\t\"EmailVerified\": true,\n"
      "\t\t\"Username\": \"Ren\xc3\xa9\",\n"
      "\t\t\"Nickname\": \"Ann \\u0026 \\u003cBob\\u003e\",\n"
      "\t\t\"Company\": \"\",\n"
      "\t\t\"Photo\": \"https://example.com/p.png\",\n"
      "\t\t\"Browser\": \"\",\n"
      "\t\t\"Token\": \"a\\\"b\\\\c\",\n"
      "\t\t\"TokenExpiredAt\": \"2026-01-01T00:00:00Z\",\n"
      "\t\t\"LoginsCount\": -7,\n"
      "\t\t\"LastLogin\": \"\",\n"
      "\t\t\"SignedUp\": \"\",\n"
      "\t\t\"Blocked\": false,\n"
      "\t\t\"IsDeleted\": false\n"
      "\t}\n"
      "}\n";
  const std::vector<std::string> writes = printed(m);
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0], want);
  // Fifteen fields, the opening and closing line of Login, and the two outer braces.
  EXPECT_EQ(lines(writes[0]).size(), 19U);
}

TEST(PrintJSON, StatusRecordAsSevenLines) {
  CheckLoginStatusQuery s;
  s.CheckLoginStatus.Message = "\xe5\xb7\xb2\xe7\x99\xbb\xe5\xbd\x95";
  s.CheckLoginStatus.Code = 200;
  s.CheckLoginStatus.Status = true;
  const std::vector<std::string> writes = printed(s);
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0],
            "{\n"
            "\t\"CheckLoginStatus\": {\n"
            "\t\t\"Message\": \"\xe5\xb7\xb2\xe7\x99\xbb\xe5\xbd\x95\",\n"
            "\t\t\"Code\": 200,\n"
            "\t\t\"Status\": true\n"
            "\t}\n"
            "}\n");
}

struct NoFields {
  NIMBREL_RECORD(NoFields)
};
// Gathers the values that an indenter can get wrong: empty and nested lists, a record without
// fields, an absent optional, and a string that looks like JSON.
struct Shapes {
  std::vector<Int> None;
  std::vector<Int> Some;
  std::vector<std::vector<Int>> Grid;
  NoFields Nothing;
  std::optional<String> Absent;
  String Tricky;
  NIMBREL_RECORD(Shapes, NIMBREL_FIELD(None), NIMBREL_FIELD(Some), NIMBREL_FIELD(Grid),
                 NIMBREL_FIELD(Nothing), NIMBREL_FIELD(Absent), NIMBREL_FIELD(Tricky))
};

TEST(PrintJSON, EmptyContainersStayOnOneLineAndStringsAreLeftAlone) {
  Shapes v;
  v.Some = {1, 2};
  v.Grid = {{}, {3}};
  // The brackets, the comma and the final backslash belong to the string, so they must cause no
  // line break or indentation and only be escaped.
  v.Tricky = R"({"a": [1, 2]}, \)";
  const std::vector<std::string> writes = printed(v);
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0],
            "{\n"
            "\t\"None\": [],\n"
            "\t\"Some\": [\n"
            "\t\t1,\n"
            "\t\t2\n"
            "\t],\n"
            "\t\"Grid\": [\n"
            "\t\t[],\n"
            "\t\t[\n"
            "\t\t\t3\n"
            "\t\t]\n"
            "\t],\n"
            "\t\"Nothing\": {},\n"
            "\t\"Absent\": null,\n"
            "\t\"Tricky\": \"{\\\"a\\\": [1, 2]}, \\\\\"\n"
            "}\n");
}

TEST(PrintJSON, TopLevelScalarAndEmptyList) {
  EXPECT_EQ(printed(String("x<y")), std::vector<std::string>{"\"x\\u003cy\"\n"});
  EXPECT_EQ(printed(std::vector<Int>{}), std::vector<std::string>{"[]\n"});
}

TEST(PrintJSON, DelAndC1ControlsPrintAsEscapes) {
  EXPECT_EQ(printed(String("a\x7f\xc2\x9b"
                           "2J\xc2\x85\xc2\xa0\x1b")),
            std::vector<std::string>{"\"a\\u007f\\u009b2J\\u0085\xc2\xa0\\u001b\"\n"});
}

TEST(PrintJSON, BidirectionalAndInvisibleFormatCharactersPrintAsEscapes) {
  EXPECT_EQ(printed(String("ann\u202e\u2066x\u2069\u200e\u200f\u061c\u200d")),
            std::vector<std::string>{"\"ann\\u202e\\u2066x\\u2069\\u200e\\u200f\\u061c\u200d\"\n"});
}

TEST(PrintJSON, ALargeRecordComesInBoundedPiecesInOrder) {
  // The output is 1000003 bytes long: 600000 for the tabs and digits, 399998 for the commas and
  // line feeds between elements, and 5 for the frame. With at most 196608 bytes a write, that
  // takes at least six writes.
  std::vector<Int> values(200000, Int(42));
  const std::vector<std::string> writes = printed(values);
  ASSERT_GT(writes.size(), 2u);
  std::string want = "[\n";
  for (std::size_t i = 0; i < values.size(); ++i) want += i ? ",\n\t42" : "\t42";
  want += "\n]\n";
  std::string all;
  for (const std::string& w : writes) {
    EXPECT_LE(w.size(), 3 * kPiece);
    all += w;
  }
  EXPECT_EQ(all, want);
}

TEST(PrintJSONDeathTest, ClosedStandardOutputIsAFatalStop) {
  // This style starts the child by running the test program afresh instead of continuing in a
  // plain fork, which matters since earlier tests here start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CheckLoginStatusQuery s;
  EXPECT_EXIT(
      {
        ::close(STDOUT_FILENO);
        printJSON(s);
      },
      ::testing::ExitedWithCode(1), "^write standard output: .+\n$");
}

// Fails to encode: a scalar whose JSON form reports an error.
struct Unencodable {
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): scalar hooks are members
  Error UnmarshalJSON(std::string_view /*json*/) { return {}; }
  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): scalar hooks are members
  Error MarshalJSON(std::string& /*out*/) const { return Error("cannot encode this value"); }
};
// Places the failing scalar inside a record, so the error has to travel up from a field before
// printJSON can stop on it.
struct HoldsUnencodable {
  Unencodable Bad;
  NIMBREL_RECORD(HoldsUnencodable, NIMBREL_FIELD(Bad))
};

TEST(PrintJSONDeathTest, EncodingFailureIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(printJSON(HoldsUnencodable{}), ::testing::ExitedWithCode(1),
              "cannot encode this value\n$");
}

// --- logLine ---

std::string stampAt(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  // The stamp has 19 characters, so 32 bytes leave room for it and its terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

class LogLineTest : public ::testing::Test {
 protected:
  // A zone far from UTC, so that a time stamp in UTC would show.
  void SetUp() override {
    // The value is copied, because changing the environment can invalidate the pointer that getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "XST-5:30", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty when TZ was not set at all, which is not the same as being set to an empty text; tearing
  // down removes the variable in that case.
  std::optional<std::string> savedTz_;
};

TEST_F(LogLineTest, DateTimeBlankMessageLineFeedInOneWrite) {
  // In this raw string the \n is a backslash and a letter, not a line feed, and has to come out as
  // these two characters.
  const std::string message = R"(>>>>Login failed: 100% {"code":2} \n)";
  const std::time_t before = std::time(nullptr);
  Capture err(STDERR_FILENO);
  logLine(message);
  const std::vector<std::string> writes = err.finish();
  const std::time_t after = std::time(nullptr);

  ASSERT_EQ(writes.size(), 1U);
  const std::string& line = writes[0];
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)")))
      << line;
  // The stamp takes 19 characters and a blank follows it, so the message starts at index 20.
  EXPECT_EQ(line.substr(20), message + "\n");
  bool local = false;
  // The clock may tick during the call, so any second from just before it to just after it is
  // accepted.
  for (std::time_t t = before; t <= after; ++t) local = local || line.substr(0, 19) == stampAt(t);
  EXPECT_TRUE(local) << line;
}

struct EscapeCase {
  const char* name;
  std::string_view in;
  std::string_view shown;
};

const EscapeCase kEscapeCases[] = {
    {"plain text and backslashes kept", R"(wrong password \x1b 100% {"a":1})",
     R"(wrong password \x1b 100% {"a":1})"},
    {"line breaks and tab", "one\ntwo\r\nthree\tfour", R"(one\ntwo\r\nthree\tfour)"},
    {"title, clear screen, clipboard", "\x1b]0;t\x07\x1b[2J\x1b]52;c;aGk=\x1b\\",
     R"(\x1b]0;t\x07\x1b[2J\x1b]52;c;aGk=\x1b\)"},
    {"NUL and DEL", std::string_view("a\0b\x7f", 4), "a\\x00b\\x7f"},
    {"C1 controls",
     "\xc2\x80\xc2\x9b"
     "31m\xc2\x9f\xc2\xa0",
     "\\u0080\\u009b31m\\u009f\xc2\xa0"},
    {"characters beyond ASCII kept", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80",
     "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
    {"bidirectional and invisible format characters",
     "a\u202eb\u2066c\u2069d\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u2067\u2068",
     R"(a\u202eb\u2066c\u2069d\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u2067\u2068)"},
    {"their neighbours kept", "\u061b \u200d \u2029 \u202f \u2065 \u206a \u00a0",
     "\u061b \u200d \u2029 \u202f \u2065 \u206a \u00a0"},
    {"invalid bytes",
     "\x9b"
     "31m \xff \xc0\x80 \xed\xa0\x80 \xe4\xb8",
     R"(\x9b31m \xff \xc0\x80 \xed\xa0\x80 \xe4\xb8)"},
};

TEST(EscapeControls, ShowsEveryControlCharacterAndKeepsTheRest) {
  for (const EscapeCase& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::escapeControls(c.in), c.shown);
    EXPECT_EQ(json::shownText(c.in), c.shown) << "short texts are not cut";
  }
}

TEST(ShownText, CutsALongTextAndNamesItsWholeLength) {
  // The limit of 512 counts bytes of the input, not of the shown text, so escapes can make the
  // result longer. The cut moves back rather than split a character: 511 letters, é and tail are
  // 517 bytes, and the cut at 512 would halve the é, so only the 511 letters are kept.
  const std::string a512(512, 'a');
  const struct {
    const char* name;
    std::string in;
    std::string shown;
  } cases[] = {
      {"exactly the limit", a512, a512},
      {"one byte more", a512 + "b", a512 + "... (513 bytes)"},
      {"a huge host", std::string(131000, 'h'), std::string(512, 'h') + "... (131000 bytes)"},
      {"a character across the cut", std::string(511, 'a') + "\u00e9tail",
       std::string(511, 'a') + "... (517 bytes)"},
      {"a four-byte character across the cut", std::string(510, 'a') + "\U0001F600tail",
       std::string(510, 'a') + "... (518 bytes)"},
      {"controls before the cut shown, after it dropped", "\x1b[2J" + a512 + "\x1b[2J",
       "\\x1b[2J" + std::string(508, 'a') + "... (520 bytes)"},
      {"stray continuation bytes cut at most three bytes early", std::string(600, '\x80'),
       [] {
         std::string s;
         // These bytes never start a character, so the search for a start gives up after three
         // steps back: 512 - 3 = 509 bytes are kept, each shown as an escape of four characters.
         for (int i = 0; i < 509; ++i) s += "\\x80";
         return s + "... (600 bytes)";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::shownText(c.in), c.shown);
  }
  EXPECT_EQ(json::shownText("abcdef", 3), "abc... (6 bytes)");
}

TEST_F(LogLineTest, AMessageWithControlsStaysOneVisibleLine) {
  Capture err(STDERR_FILENO);
  logLine(">>>>Login failed: \x1b]52;c;aGk=\x07\r\n2027/01/01 00:00:00 forged\xc2\x9b");
  const std::vector<std::string> writes = err.finish();
  ASSERT_EQ(writes.size(), 1U);
  // The line break inside the message shows as \r\n in letters, so the text that looks like a
  // second stamped line stays part of the first.
  EXPECT_EQ(writes[0].substr(20),
            ">>>>Login failed: \\x1b]52;c;aGk=\\x07\\r\\n2027/01/01 00:00:00 forged\\u009b\n");
}

TEST_F(LogLineTest, AHugeMessageIsCutWithItsLengthNamed) {
  const std::string message =
      ">>>>Login failed: unexpected status: 200 " + std::string(90000, 'r') + "\x1b[2J";
  Capture err(STDERR_FILENO);
  logLine(message);
  const std::vector<std::string> writes = err.finish();
  ASSERT_EQ(writes.size(), 1U);
  // The lead-in has 41 bytes, then come 90000 letters and 4 bytes of escape sequence, 90045 in
  // all. The limit applies to the message alone, not to the stamp in front of it.
  EXPECT_EQ(writes[0].substr(20), message.substr(0, 512) + "... (90045 bytes)\n");
}

TEST(FatalDeathTest, AHugeMessageIsCutWithItsLengthNamed) {
  // The pattern is anchored at both ends, so it also shows that a fatal message carries no time
  // stamp, unlike a logged line.
  EXPECT_EXIT(fatal(std::string(1000, 'x')), ::testing::ExitedWithCode(1),
              "^x{512}\\.\\.\\. \\(1000 bytes\\)\n$");
}

TEST(FatalDeathTest, TheMessageShowsItsControlCharacters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Backslashes are doubled once for C++ and once for the regular expression: four in the source
  // match the single one that is printed.
  EXPECT_EXIT(fatal("cause: \x1b[2J\nnext"), ::testing::ExitedWithCode(1),
              "^cause: \\\\x1b\\[2J\\\\nnext\n$");
}

// --- colour decision ---

class ColourDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of the names matters: TearDown relies on index 0 being NO_COLOR and index 1 being
    // TERM.
    for (const char* name : {"NO_COLOR", "TERM"}) {
      const char* v = std::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    restore("NO_COLOR", saved_[0]);
    restore("TERM", saved_[1]);
    // Colour goes back to off, as decideColour() and setColour() change a setting that later tests
    // share.
    setColour(false);
  }
  // An empty optional removes the variable, while an empty text sets it to nothing; the cases
  // below need both states, so they use this to set up as well.
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // decideColour() with `fd` as standard output.
  static bool decideWithStdout(int fd) {
    // Nothing is checked while the descriptor is replaced, as a failure report would go to the
    // terminal or pipe under test.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    const bool on = decideColour();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    return on;
  }
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(ColourDecisionTest, EnvironmentAndTerminalTest) {
  // The decision depends on standard output being a terminal, so a pseudo-terminal stands in for
  // one even when the tests run without any. O_NOCTTY keeps it from becoming the process's
  // controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    FAIL() << "no pseudo-terminal available";
  }
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);

  const std::optional<std::string> unset;
  // NO_COLOR turns colour off by being set, even to an empty text. TERM does so only when it is
  // exactly dumb: dumber, Dumb, an empty value and no value leave colour on. Without a terminal
  // colour is off in both cases tried.
  const struct {
    std::optional<std::string> noColor;
    std::optional<std::string> term;
    bool onTerminal;
    bool want;
  } cases[] = {
      {unset, unset, true, true},
      {unset, std::string("xterm-256color"), true, true},
      {std::string(""), std::string("xterm"), true, false},
      {std::string("1"), std::string("xterm"), true, false},
      {unset, std::string("dumb"), true, false},
      {unset, std::string("dumber"), true, true},
      {unset, std::string("Dumb"), true, true},
      {unset, std::string(""), true, true},
      {unset, std::string("xterm"), false, false},
      {unset, unset, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "NO_COLOR=" << c.noColor.value_or("<unset>")
                 << " TERM=" << c.term.value_or("<unset>") << " terminal=" << c.onTerminal);
    restore("NO_COLOR", c.noColor);
    restore("TERM", c.term);
    const bool on = decideWithStdout(c.onTerminal ? terminal : pipeFds[1]);
    EXPECT_EQ(on, c.want);
    // decideColour() also has to store its answer, so that later output follows it without asking
    // again.
    EXPECT_EQ(colourOn(), c.want);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(terminal);
  ::close(master);
}

TEST_F(ColourDecisionTest, SetExplicitly) {
  setColour(true);
  EXPECT_TRUE(colourOn());
  EXPECT_EQ(render("1", colourOn()), "\x1b[36;1m1\x1b[0m");
  setColour(false);
  EXPECT_FALSE(colourOn());
}

}  // namespace
}  // namespace nimbrel::console
