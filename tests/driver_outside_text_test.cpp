// Text from outside on the demo's console: a server's error message meant to steer a
// terminal shows its control characters on a pipe and on a terminal.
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

}  // namespace
}  // namespace nimbrel::testing
