// The demo driver when an operation fails: the failure lines on standard error, the runs
// that go on and the runs that stop early.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/demo_fixture.h"
#include "tests/support/dev_key.h"

namespace nimbrel::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// --- failed operations ------------------------------------------------------------------

struct FailureRow {
  // Also becomes the suffix of the test's name, so it must be unique among the rows and made of
  // letters and digits.
  const char* name;
  // With nullopt here or in status, the service keeps the answer it already has for that
  // operation.
  std::optional<IdentityStub::Answer> login;   // the login's answer, when not the success
  std::optional<IdentityStub::Answer> status;  // the status check's, when not the success
  std::vector<std::string> logged;             // the standard log messages, in order
  // Empty when the login's answer gave no token. The check is sent all the same.
  std::string statusToken;                     // the token the status check sends
  bool loginRecordShown;
  bool statusRecordShown;
  // Can be less than the two requests: an answer with an error status such as 500 or 503 gets no
  // response heading.
  std::size_t responsesShown;  // response headings on standard output
  // When set: what the hook shows of the login's response body, before its separator.
  std::optional<std::string> loginResponseShown = std::nullopt;

  // GoogleTest finds this by argument-dependent lookup and prints the row's name in failures
  // instead of its raw bytes.
  friend void PrintTo(const FailureRow& c, std::ostream* os) { *os << c.name; }
};

// Driver is a test fixture already, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class FailedOperation : public Driver, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailedOperation, IsALogLineAndTheRunGoesOn) {
  const FailureRow& row = GetParam();
  if (row.login) service_.Set(Operation::Login, row.login->status, row.login->body);
  if (row.status) service_.Set(Operation::Status, row.status->status, row.status->body);

  const Outcome r = run();
  // A failed login or status check is only logged; the exit status stays 0 even when both fail.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(logged(r), ElementsAreArray(row.logged));

  const auto checks = service_.requests(Operation::Status);
  ASSERT_EQ(checks.size(), 1u) << "the status check runs in every case";
  EXPECT_EQ(checks[0].body, statusBody(row.statusToken));
  // The same bearer token in every row: it doesn't depend on how the login went.
  EXPECT_EQ(checks[0].Header("Authorization"), std::string("Bearer ") + kAccessToken);

  // One heading for the login and one for the status check; the token exchange before them prints
  // none.
  EXPECT_EQ(occurrences(r.out, kRequestHeading), 2u);
  EXPECT_EQ(occurrences(r.out, kResponseHeading), row.responsesShown);
  EXPECT_EQ(occurrences(r.out, kLoginRecord), row.loginRecordShown ? 1u : 0u);
  EXPECT_EQ(occurrences(r.out, kStatusRecord), row.statusRecordShown ? 1u : 0u);
  if (row.loginResponseShown) {
    // Ties the shown body to its place between two headings. For the answer that isn't JSON the
    // row holds a single newline, so two newlines stand between the headings and the HTML itself
    // is not shown.
    EXPECT_THAT(r.out,
                HasSubstr(kResponseHeading + *row.loginResponseShown + "\n" + kRequestHeading));
  }
  // Stricter than counting whole records: a record printed with other values, or only in part,
  // would still contain this key.
  if (!row.loginRecordShown) {
    EXPECT_THAT(r.out, Not(HasSubstr("\t\"Login\"")));
  }
  if (!row.statusRecordShown) {
    EXPECT_THAT(r.out, Not(HasSubstr("\t\"CheckLoginStatus\"")));
  }
}

// LoginAnswersDataAndAnError drops the last character of the successful answer, its closing brace,
// and appends an errors list and a new brace, so one object holds both. The error decides what is
// logged and hides the login record, yet the token from the data still goes into the status check.
// In BothFail the refusal comes with status 200 and is shown while the 503 is not, which leaves
// one response heading.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailedOperation,
    ::testing::Values(
        FailureRow{"LoginRefused",
                   IdentityStub::Answer{200, kWrongPassword},
                   std::nullopt,
                   {">>>>Login failed: wrong password"},
                   "",
                   false,
                   true,
                   2},
        FailureRow{"LoginAnswersDataAndAnError",
                   IdentityStub::Answer{
                       200, loginAnswer().substr(0, loginAnswer().size() - 1) +
                                R"(,"errors":[{"message":{"code":2020,"message":"new device"}}]})"},
                   std::nullopt,
                   {">>>>Login failed: new device"},
                   kLoginToken,
                   false,
                   true,
                   2},
        FailureRow{
            "LoginAnswersNotJSON",
            IdentityStub::Answer{200, "<html>busy</html>"},
            std::nullopt,
            {">>>>Login failed: invalid character '<' looking for beginning of value at offset 0"},
            "",
            false,
            true,
            2,
            "\n"},
        FailureRow{"LoginServerError",
                   IdentityStub::Answer{500, "oops"},
                   std::nullopt,
                   {">>>>Login failed: unexpected status: 500 Internal Server Error"},
                   "",
                   false,
                   true,
                   1},
        FailureRow{
            "StatusCheckRefused",
            std::nullopt,
            IdentityStub::Answer{
                200,
                R"({"data":{"checkLoginStatus":null},"errors":[{"message":{"code":2206,"message":"token expired"}}]})"},
            {">>>>Check login status failed: token expired"},
            kLoginToken,
            true,
            false,
            2},
        FailureRow{"BothFail",
                   IdentityStub::Answer{200, kWrongPassword},
                   IdentityStub::Answer{503, ""},
                   {">>>>Login failed: wrong password",
                    ">>>>Check login status failed: unexpected status: 503 Service Unavailable"},
                   "",
                   false,
                   false,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// Both streams in one pipe: the failure line stands between the two exchanges.
TEST_F(Driver, TheFailureLineComesBetweenTheExchangesAsTheyHappen) {
  service_.Set(Operation::Login, 200, kWrongPassword);
  // Standard output joins standard error, so r.err holds both in the order they were written. With
  // separate streams that order would be lost.
  const Outcome r = run({Stdout::Stderr});
  EXPECT_EQ(r.status, 0);
  const std::string shownRefusal = R"({
  "data": null,
  "errors": [
    {
      "locations": [
        {
          "column": 1,
          "line": 1
        }
      ],
      "message": {
        "code": 2333,
        "message": "wrong password"
      }
    }
  ]
}
)";
  // Built after the run because PKCS #1 v1.5 encryption pads with random bytes: the cipher differs
  // each time and can't be a constant here.
  const std::string before =
      kRequestHeading + loginRequestShown(sentCipher()) + kResponseHeading + shownRefusal + "\n";
  const std::string after = kRequestHeading + statusRequestShown("") + kResponseHeading +
                            kStatusResponseShown + "\n" + kStatusRecord;
  // Strictly greater, so that something stands between the two parts and the unsigned subtractions
  // below can't wrap around.
  ASSERT_GT(r.err.size(), before.size() + after.size());
  EXPECT_EQ(r.err.substr(0, before.size()), before);
  EXPECT_EQ(r.err.substr(r.err.size() - after.size()), after);
  const std::string middle =
      r.err.substr(before.size(), r.err.size() - before.size() - after.size());
  // The middle is whatever the two exact matches leave over, and it must hold this one message and
  // no other.
  EXPECT_THAT(logMessages(middle, before_, after_),
              ElementsAreArray({std::string(">>>>Login failed: wrong password")}));
}

// --- runs that stop early ---------------------------------------------------------------

struct EarlyStop {
  const char* name;
  int status;
  std::string body;
  // The whole log message. Unlike a failed login or status check, it has no ">>>>" prefix naming
  // the operation.
  std::string message;

  friend void PrintTo(const EarlyStop& c, std::ostream* os) { *os << c.name; }
};

class TokenExchangeFailure : public Driver, public ::testing::WithParamInterface<EarlyStop> {};

TEST_P(TokenExchangeFailure, IsOneLogLineAndExitStatusOne) {
  service_.Set(Operation::TokenExchange, GetParam().status, GetParam().body);
  const Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(logged(r), ElementsAreArray({GetParam().message}));
  EXPECT_EQ(r.out, "");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u) << "nothing after the token exchange";
  // The one request is the exchange itself, so neither the login nor the status check was tried.
  EXPECT_EQ(operationOf(requests[0].body), Operation::TokenExchange);
}

// Denied arrives with status 200: an errors list alone is enough to stop the run, and its inner
// message is logged as it stands.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenExchangeFailure,
    ::testing::Values(
        EarlyStop{"ServerError", 500, "", "unexpected status: 500 Internal Server Error"},
        EarlyStop{"Denied", 200,
                  R"({"errors":[{"message":{"code":2004,"message":"denied"}}],"data":null})",
                  "denied"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, AnUntrustedCertificateStopsAtTheTokenExchange) {
  TestCa stranger;
  // The driver is told to trust only a CA that did not sign the service's certificate, so
  // verification fails.
  env_["SSL_CERT_FILE"] = stranger.certFile();
  const Outcome r = run();
  EXPECT_EQ(r.status, 1);
  const auto messages = logged(r);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("certificate")) << "the platform's reason";
  EXPECT_EQ(r.out, "");
  // The TLS handshake fails before any HTTP request is sent, so the service has nothing to record.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Driver, AnOverlongPasswordIsTheEncryptionStop) {
  // PKCS #1 v1.5 padding needs at least 11 bytes, so 118 bytes of password would take a key of 129
  // bytes or more.
  env_["NIMBREL_SAMPLE_PASSWORD"] = std::string(118, 'x');
  const Outcome r = run();
  EXPECT_EQ(r.status, 1);
  // Compared as a whole, not through logged(): this line is written without a log header, and its
  // two parts meet with no space between them.
  EXPECT_EQ(r.err, "failed to encrypt the password with PKCS1v15data too large for key size\n");
  EXPECT_EQ(r.out, "");
  // Looks at logins only, so it says nothing about whether a token exchange came first.
  EXPECT_TRUE(service_.requests(Operation::Login).empty());
}

}  // namespace
}  // namespace nimbrel::testing
