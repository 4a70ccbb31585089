// Text from outside on the demo's console: a server's error message meant to steer a
// terminal shows its control characters on a pipe and on a terminal; format characters
// that reorder a line show as escapes wherever they come from; a huge text is cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "tests/support/demo_fixture.h"

namespace nimbrel::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// --- text from outside on the console -----------------------------------------------------

// A server's error message meant to steer a terminal: set its title, clear the screen,
// write the clipboard (OSC 52), ring, erase the line and forge a log line of its own, with
// C1 controls and DEL.
constexpr const char* kHostileMessage =
    R"(\u001b]0;owned\u0007\u001b[2J\u001b]52;c;ZWNobyBoaQ==\u0007\r\u001b[K)"
    R"(ok\n2027/01/01 00:00:00 >>>>Login succeeded\u009b31m\u0085\u007f)";
constexpr const char* kHostileShown =
    R"(\x1b]0;owned\x07\x1b[2J\x1b]52;c;ZWNobyBoaQ==\x07\r\x1b[K)"
    R"(ok\n2027/01/01 00:00:00 >>>>Login succeeded\u009b31m\u0085\x7f)";

std::string refusal(const std::string& message) {
  return R"({"errors":[{"message":{"code":2333,"message":")" + message + R"("}}],"data":null})";
}

// The bytes of `text` that steer a terminal, each shown as \xNN, after the formatter's own
// colour codes are taken out: C0 controls but the line feed and the records' tabs, DEL and
// C1 controls.
std::string controlsIn(std::string_view text) {
  const std::string plain = withoutColour(text);
  std::string found;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const auto c = static_cast<unsigned char>(plain[i]);
    const bool c1 =
        c == 0xC2 && i + 1 < plain.size() && static_cast<unsigned char>(plain[i + 1]) < 0xA0;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      found += hex;
    }
  }
  return found;
}

TEST_F(Driver, AServersErrorMessageShowsItsControlCharactersOnAPipe) {
  service_.Set(Operation::Login, 200, refusal(kHostileMessage));
  const Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(logged(r), ElementsAreArray({std::string(">>>>Login failed: ") + kHostileShown}));
  EXPECT_EQ(controlsIn(r.err), "");
  EXPECT_EQ(controlsIn(r.out), "");
  EXPECT_THAT(r.out, HasSubstr(R"(\u001b]52;c;ZWNobyBoaQ==\u0007\r\u001b[Kok\n)"))
      << "the response body shows the message as JSON escapes";
}

TEST_F(Driver, AServersErrorMessageShowsItsControlCharactersOnATerminal) {
  env_["TERM"] = "xterm";
  service_.Set(Operation::Login, 200, refusal(kHostileMessage));
  const Outcome r = run({Stdout::TerminalForBoth});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\x1b[34;1m\"debug>>>>\"\x1b[0m")) << "colour is on";
  EXPECT_THAT(r.out, HasSubstr(std::string(" >>>>Login failed: ") + kHostileShown + "\n"));
  EXPECT_EQ(controlsIn(r.out), "");
}

TEST_F(Driver, TheTokenExchangesErrorShowsItsControlCharacters) {
  service_.Set(Operation::TokenExchange, 200, refusal(kHostileMessage));
  const Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(logged(r), ElementsAreArray({kHostileShown}));
  EXPECT_EQ(controlsIn(r.err), "");
}

// --- bidirectional and invisible format characters ----------------------------------------

// Whether `text` holds a bidirectional or invisible format character as it is, unescaped.
bool holdsFormatCharacter(std::string_view text) {
  for (const char* c : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067",
                        "\u2068", "\u2069", "\u200e", "\u200f", "\u061c"}) {
    if (text.find(c) != std::string_view::npos) return true;
  }
  return false;
}

TEST_F(Driver, FormatCharactersInSettingsAndArgumentsShowAsEscapes) {
  env_["NIMBREL_PUBLIC_KEY_FILE"] = "/nonexistent/\u2066yek\u2069\u200f.pem";
  Outcome r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      r.err,
      "nimbrel-demo: cannot read public key file /nonexistent/\\u2066yek\\u2069\\u200f.pem: No "
      "such file or directory\n");

  r = run({.args = {"--\u061c\u202dhelp"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("nimbrel-demo: unknown argument --\\u061c\\u202dhelp\n") + kHint);
  EXPECT_TRUE(service_.requests().empty());
}

// The e-mail address reaches standard output in the login's request body, a server's
// message in its response body and on standard error.
TEST_F(Driver, FormatCharactersInTheTrafficShowAsEscapes) {
  env_["NIMBREL_SAMPLE_EMAIL"] = "ann\u202e@example.test";
  service_.Set(Operation::Login, 200, refusal("wrong \u2067password\u2069\u200e"));
  for (const Stdout target : {Stdout::Pipe, Stdout::Terminal}) {
    env_["TERM"] = "xterm";
    const Outcome r = run({target});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("ann\\u202e@example.test"));
    EXPECT_THAT(r.out, HasSubstr("wrong \\u2067password\\u2069\\u200e"));
    EXPECT_THAT(
        logged(r),
        ElementsAreArray({std::string(">>>>Login failed: wrong \\u2067password\\u2069\\u200e")}));
    EXPECT_FALSE(holdsFormatCharacter(r.out));
    EXPECT_FALSE(holdsFormatCharacter(r.err));
  }
}

// --- long text from outside ---------------------------------------------------------------

TEST_F(Driver, AHugeSettingOrArgumentIsCutWithItsLengthNamed) {
  const auto saved = env_;
  env_["NIMBREL_HOST"] = std::string(131000, 'h') + " ";
  Outcome r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "nimbrel-demo: bad setting NIMBREL_HOST=" + std::string(512, 'h') +
                       "... (131001 bytes): blanks are not allowed (host or host:port)\n");

  env_ = saved;
  r = run({.args = {std::string(100000, 'a')}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "nimbrel-demo: unknown argument " + std::string(512, 'a') +
                       "... (100000 bytes)\n" + kHint);

  env_["NIMBREL_PUBLIC_KEY_FILE"] = "/" + std::string(5000, 'k');
  r = run();
  EXPECT_EQ(r.status, 2);
  const std::string shown = "cannot read public key file /" + std::string(5000, 'k');
  EXPECT_THAT(r.err, ::testing::StartsWith("nimbrel-demo: " + shown.substr(0, 512) + "... ("));
  EXPECT_LT(r.err.size(), 600u);
  EXPECT_TRUE(service_.requests().empty());
}

// A server's huge message, through the token exchange's log line and the driver's.
TEST_F(Driver, AHugeErrorMessageIsCutWithItsLengthNamed) {
  const std::string message(90000, 'm');
  service_.Set(Operation::Login, 200, refusal(message));
  Outcome r = run();
  EXPECT_EQ(r.status, 0);
  const std::string line = ">>>>Login failed: " + message;
  EXPECT_THAT(logged(r), ElementsAreArray({line.substr(0, 512) + "... (90018 bytes)"}));

  service_.Set(Operation::TokenExchange, 200, refusal(message));
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(logged(r), ElementsAreArray({message.substr(0, 512) + "... (90000 bytes)"}));
}

}  // namespace
}  // namespace nimbrel::testing
