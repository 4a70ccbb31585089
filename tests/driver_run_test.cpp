// The demo driver's runs that complete, as a user sees them: the real binary against a
// stand-in of the service, its standard output, standard error and exit status; colour;
// closed standard descriptors; a standard output that cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/demo_fixture.h"

namespace nimbrel::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// --- a run that succeeds --------------------------------------------------------------

TEST_F(Driver, ASuccessfulRunShowsBothExchangesAndBothRecords) {
  const Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string cipher = sentCipher();
  EXPECT_EQ(r.out, successfulConsole(cipher));
  EXPECT_EQ(occurrences(kLoginRecord, "\n"), 19u);
  EXPECT_EQ(occurrences(kStatusRecord, "\n"), 7u);

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, tokenExchangeBody(kClientID, kAppSecret));
  EXPECT_EQ(requests[0].HeaderCount("Authorization"), 0u);
  EXPECT_EQ(requests[1].body,
            loginBody({.email = kEmail, .password = cipher, .registerInClient = kClientID}));
  EXPECT_EQ(decryptPassword(cipher), kPassword);
  EXPECT_EQ(requests[2].body, statusBody(kLoginToken));
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i].Header("Authorization"), std::string("Bearer ") + kAccessToken);
  }
}

TEST_F(Driver, TheTokenExchangeNeverReachesTheConsole) {
  const Outcome r = run();
  EXPECT_EQ(r.status, 0);
  for (const char* secret : {kAppSecret, kAccessToken, "getAccessTokenByAppSecret"}) {
    EXPECT_THAT(r.out, Not(HasSubstr(secret)));
    EXPECT_THAT(r.err, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(occurrences(r.out, kRequestHeading), 2u);
}

TEST_F(Driver, TheClientIDReachesTheServiceTwice) {
  ASSERT_EQ(run().status, 0);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::size_t total = 0;
  for (const auto& r : requests) total += occurrences(r.body, kClientID);
  EXPECT_EQ(total, 2u);
  EXPECT_THAT(requests[0].body, HasSubstr(std::string(R"("id":")") + kClientID + "\""));
  EXPECT_THAT(requests[1].body,
              HasSubstr(std::string(R"("registerInClient":")") + kClientID + "\""));
}

TEST_F(Driver, AnEmptyPasswordIsASettingNotAGap) {
  env_["NIMBREL_SAMPLE_PASSWORD"] = "";
  const Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(decryptPassword(sentCipher()), "");
}

// --- colour -------------------------------------------------------------------------------

TEST_F(Driver, OnATerminalTheDiagnosticLinesAreColouredAndTheRecordsAreNot) {
  env_["TERM"] = "xterm-256color";
  const Outcome r = run({Stdout::Terminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(withoutColour(r.out), successfulConsole(sentCipher()));
  for (const char* coloured : {
           "\x1b[34;1m\"debug>>>>\"\x1b[0m: \x1b[32;1m\"request body\"\x1b[0m",
           "\x1b[34;1m\"company\"\x1b[0m: \x1b[32;1m\"Smith & Sons <Ltd>\"\x1b[0m",
           "\x1b[34;1m\"emailVerified\"\x1b[0m: \x1b[33;1mtrue\x1b[0m",
           "\x1b[34;1m\"loginsCount\"\x1b[0m: \x1b[36;1m42\x1b[0m",
           "\x1b[34;1m\"browser\"\x1b[0m: \x1b[30;1mnull\x1b[0m",
       }) {
    EXPECT_THAT(r.out, HasSubstr(coloured));
  }
  EXPECT_THAT(r.out, HasSubstr(kLoginRecord));
  EXPECT_THAT(r.out, HasSubstr(kStatusRecord));
  EXPECT_THAT(r.out, HasSubstr("\x1b[0m\n    }\n  }\n}\n\n{\n\t\"Login\": {\n"))
      << "the separator line prints as an empty line, uncoloured";
}

struct NoColourCase {
  const char* name;
  std::map<std::string, std::string> env;

  friend void PrintTo(const NoColourCase& c, std::ostream* os) { *os << c.name; }
};

class NoColour : public Driver, public ::testing::WithParamInterface<NoColourCase> {};

TEST_P(NoColour, OnATerminalNotASingleEscapeIsWritten) {
  for (const auto& [name, value] : GetParam().env) env_[name] = value;
  const Outcome r = run({Stdout::Terminal});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out, successfulConsole(sentCipher()));
}

INSTANTIATE_TEST_SUITE_P(Environment, NoColour,
                         ::testing::Values(NoColourCase{"EmptyNoColor",
                                                        {{"NO_COLOR", ""}, {"TERM", "xterm"}}},
                                           NoColourCase{"NoColorSet", {{"NO_COLOR", "1"}}},
                                           NoColourCase{"DumbTerminal", {{"TERM", "dumb"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- closed standard descriptors ----------------------------------------------------------

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  bool loginFails;  // so that a failure line goes to standard error

  friend void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }
};

class ClosedAtStart : public Driver, public ::testing::WithParamInterface<ClosedCase> {};

// The console's output never reaches a socket that took the number of a closed descriptor:
// every exchange arrives whole, over the one connection the run keeps (a line written into
// it would break its TLS and make the client connect again), and the run completes.
TEST_P(ClosedAtStart, TheRunCompletesAndTheConnectionCarriesOnlyRequests) {
  const ClosedCase& c = GetParam();
  if (c.loginFails) service_.Set(Operation::Login, 200, kWrongPassword);
  const Outcome r = run({.target = Stdout::Pipe, .closed = c.closed});
  EXPECT_EQ(r.status, 0);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, tokenExchangeBody(kClientID, kAppSecret));
  EXPECT_EQ(operationOf(requests[1].body), Operation::Login);
  EXPECT_EQ(requests[2].body, statusBody(c.loginFails ? "" : kLoginToken));
  EXPECT_EQ(service_.server().connections(), 1u);
  const auto isClosed = [&](int fd) {
    return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
  };
  if (isClosed(1)) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_THAT(r.out, HasSubstr(kStatusRecord));
  }
  if (isClosed(2)) {
    EXPECT_EQ(r.err, "");
  } else if (c.loginFails) {
    EXPECT_THAT(logged(r), ElementsAreArray({std::string(">>>>Login failed: wrong password")}));
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedAtStart,
                         ::testing::Values(ClosedCase{"Input", {0}, true},
                                           ClosedCase{"Output", {1}, true},
                                           ClosedCase{"Error", {2}, true},
                                           ClosedCase{"OutputAndError", {1, 2}, true},
                                           ClosedCase{"AllThreeAfterASuccess", {0, 1, 2}, false},
                                           ClosedCase{"AllThree", {0, 1, 2}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The diagnostic lines lose their writes silently; the first record ends the run.
TEST_F(Driver, AStandardOutputThatCannotBeWrittenStopsAtTheFirstRecord) {
  std::vector<std::pair<Stdout, std::string>> table = {{Stdout::NoReader, "Broken pipe"}};
  if (::access("/dev/full", W_OK) == 0) table.emplace_back(Stdout::Full, "No space left on device");
  for (const auto& [target, reason] : table) {
    const std::size_t earlier = service_.requests().size();
    const Outcome r = run({target});
    EXPECT_EQ(r.status, 1) << reason;
    EXPECT_EQ(r.err, "write standard output: " + reason + "\n");
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size() - earlier, 2u) << reason << ": no status check after the stop";
    EXPECT_EQ(operationOf(requests.back().body), Operation::Login);
  }
}

}  // namespace
}  // namespace nimbrel::testing
