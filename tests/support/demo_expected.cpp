/*
 * Builds the answers and console texts that depend on a token, a cipher or a time, and takes real
 * output apart so that tests can compare it. The request texts are matched byte for byte, so their
 * indentation and the sorted order of the variables matter. The log check formats its time limits
 * in the child's zone and compares them with the stamps as text.
 */
#include "tests/support/demo_expected.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/identity_stub.h"

namespace nimbrel::testing {

std::string tokenAnswer() {
  return std::string(R"({"data":{"getAccessTokenByAppSecret":")") + kAccessToken + "\"}}";
}

std::string loginAnswer() {
  return std::string(R"({"data":{"login":{"_id":"70b0be87edafc7672b23590d","email":")") + kEmail +
         R"(","emailVerified":true,"username":"sample","nickname":"Sam","company":"Smith & Sons <Ltd>",)"
         R"("photo":"https://files.example.test/a.png","browser":null,"token":")" +
         kLoginToken +
         R"(","tokenExpiredAt":"2027-01-15T08:00:00.000Z","loginsCount":42,)"
         R"("lastLogin":"2027-01-01T08:00:00.000Z","signedUp":"2024-01-02T03:04:05.000Z",)"
         R"("blocked":false,"isDeleted":false}}})";
}

std::string loginRequestShown(const std::string& cipher) {
  return "{\n"
         "  \"query\": \"" +
         std::string(kLoginDocument) +
         "\",\n"
         "  \"variables\": {\n"
         "    \"email\": \"sample.user@example.test\",\n"
         "    \"lastIP\": \"\",\n"
         "    \"password\": \"" +
         cipher +
         "\",\n"
         "    \"phone\": \"\",\n"
         "    \"registerInClient\": \"5c9a1f2e8b7d6c4a3e2f1a0b\",\n"
         "    \"unionid\": \"\",\n"
         "    \"verifyCode\": \"\"\n"
         "  }\n"
         "}\n";
}

std::string statusRequestShown(const std::string& token) {
  return "{\n"
         "  \"query\": \"" +
         std::string(kStatusDocument) +
         "\",\n"
         "  \"variables\": {\n"
         "    \"token\": \"" +
         token +
         "\"\n"
         "  }\n"
         "}\n";
}

std::string successfulConsole(const std::string& cipher) {
  // The status request carries kLoginToken, the same token that loginAnswer() hands out, so the
  // two exchanges must stay in step.
  return kRequestHeading + loginRequestShown(cipher) + kResponseHeading + kLoginResponseShown +
         "\n" + kLoginRecord + kRequestHeading + statusRequestShown(kLoginToken) +
         kResponseHeading + kStatusResponseShown + "\n" + kStatusRecord;
}

std::string withoutColour(std::string_view text) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(std::string(text), sgr, "");
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  // The search resumes after the whole match, so "aa" occurs twice in "aaaa", not three times.
  // `what` must not be empty, since its length is what moves the search on.
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

std::string localStamp(std::time_t t) {
  // Shifting first and then formatting as UTC gives kZone's time whatever zone the test process
  // itself runs in: 0 becomes 1970/01/01 05:30:00.
  t += kZoneOffset;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::vector<std::string> logMessages(const std::string& text, std::time_t from, std::time_t to) {
  static const std::regex line(
      "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) ([^\n]*)\n");
  std::vector<std::string> out;
  auto at = text.cbegin();
  std::smatch m;
  while (at != text.cend()) {
    // match_continuous ties the match to `at`; without it the search would skip stray text and
    // hide it. The first text that does not fit, a last line without its newline included, becomes
    // one marker entry with all that follows.
    if (!std::regex_search(at, text.cend(), m, line, std::regex_constants::match_continuous)) {
      out.push_back("<not a log line: " + std::string(at, text.cend()) + ">");
      break;
    }
    const std::string stamp = m[1];
    // Comparing as text follows time order because the fields run from year to second and are
    // padded with zeros.
    EXPECT_GE(stamp, localStamp(from)) << "stamp of: " << m[2];
    EXPECT_LE(stamp, localStamp(to)) << "stamp of: " << m[2];
    out.push_back(m[2]);
    at = m[0].second;
  }
  return out;
}

}  // namespace nimbrel::testing
