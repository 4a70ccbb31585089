// What the demo's console should show in the driver's tests: the service's answers, the
// settings of a run that succeeds, and the texts the hook and printJSON make of them.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::testing {

inline constexpr const char* kClientID = "5c9a1f2e8b7d6c4a3e2f1a0b";
inline constexpr const char* kAppSecret = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr const char* kEmail = "sample.user@example.test";
inline constexpr const char* kPassword = "correct horse battery staple";
inline constexpr const char* kAccessToken = "at-7d41c2e9a0";
inline constexpr const char* kLoginToken = "lt-b5e0f3a1.sample";

// Standard log lines are stamped in the child's local time, here five and a half hours
// east of UTC, so that a stamp in UTC shows.
inline constexpr const char* kZone = "NBT-5:30";
inline constexpr std::time_t kZoneOffset = 5 * 3600 + 30 * 60;

std::string tokenAnswer();
// Members in the order the service sends them; the hook sorts them, the record keeps its
// own order. The & and < print bare in the hook and escaped in the record.
std::string loginAnswer();
inline constexpr const char* kStatusAnswer =
    R"({"data":{"checkLoginStatus":{"message":"connect\u00e9","code":200,"status":true}}})";
inline constexpr const char* kWrongPassword =
    R"({"errors":[{"message":{"code":2333,"message":"wrong password"},"locations":[{"line":1,"column":1}]}],"data":null})";

inline constexpr const char* kRequestHeading = "{\n  \"debug>>>>\": \"request body\"\n}\n";
inline constexpr const char* kResponseHeading = "{\n  \"debug>>>>\": \"response body\"\n}\n";

std::string loginRequestShown(const std::string& cipher);
std::string statusRequestShown(const std::string& token);

inline constexpr const char* kLoginResponseShown = R"({
  "data": {
    "login": {
      "_id": "70b0be87edafc7672b23590d",
      "blocked": false,
      "browser": null,
      "company": "Smith & Sons <Ltd>",
      "email": "sample.user@example.test",
      "emailVerified": true,
      "isDeleted": false,
      "lastLogin": "2027-01-01T08:00:00.000Z",
      "loginsCount": 42,
      "nickname": "Sam",
      "photo": "https://files.example.test/a.png",
      "signedUp": "2024-01-02T03:04:05.000Z",
      "token": "lt-b5e0f3a1.sample",
      "tokenExpiredAt": "2027-01-15T08:00:00.000Z",
      "username": "sample"
    }
  }
}
)";

inline constexpr const char* kLoginRecord =
    "{\n"
    "\t\"Login\": {\n"
    "\t\t\"ID\": \"70b0be87edafc7672b23590d\",\n"
    "\t\t\"Email\": \"sample.user@example.test\",\n"
    "\t\t\"EmailVerified\": true,\n"
    "\t\t\"Username\": \"sample\",\n"
    "\t\t\"Nickname\": \"Sam\",\n"
    "\t\t\"Company\": \"Smith \\u0026 Sons \\u003cLtd\\u003e\",\n"
    "\t\t\"Photo\": \"https://files.example.test/a.png\",\n"
    "\t\t\"Browser\": \"\",\n"
    "\t\t\"Token\": \"lt-b5e0f3a1.sample\",\n"
    "\t\t\"TokenExpiredAt\": \"2027-01-15T08:00:00.000Z\",\n"
    "\t\t\"LoginsCount\": 42,\n"
    "\t\t\"LastLogin\": \"2027-01-01T08:00:00.000Z\",\n"
    "\t\t\"SignedUp\": \"2024-01-02T03:04:05.000Z\",\n"
    "\t\t\"Blocked\": false,\n"
    "\t\t\"IsDeleted\": false\n"
    "\t}\n"
    "}\n";

inline constexpr const char* kStatusResponseShown = R"({
  "data": {
    "checkLoginStatus": {
      "code": 200,
      "message": "connecté",
      "status": true
    }
  }
}
)";

inline constexpr const char* kStatusRecord =
    "{\n"
    "\t\"CheckLoginStatus\": {\n"
    "\t\t\"Message\": \"connecté\",\n"
    "\t\t\"Code\": 200,\n"
    "\t\t\"Status\": true\n"
    "\t}\n"
    "}\n";

// The whole standard output of a successful run; `cipher` is the password as sent.
std::string successfulConsole(const std::string& cipher);

// `text` without its SGR colour sequences.
std::string withoutColour(std::string_view text);

// How often `what` occurs in `text`, without overlaps.
std::size_t occurrences(std::string_view text, std::string_view what);

// `t` as the standard log stamps it in kZone.
std::string localStamp(std::time_t t);

// The messages of the standard log lines in `text`; each stamp must lie in [from, to].
std::vector<std::string> logMessages(const std::string& text, std::time_t from, std::time_t to);

}  // namespace nimbrel::testing
