// The demo driver as a user sees it: the real binary, run with a controlled environment
// against a stand-in of the service, its standard output, standard error and exit status.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/version.h"
#include "tests/support/identity_stub.h"

namespace nimbrel::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDemo = NIMBREL_BINARY_DIR "/nimbrel-demo";

constexpr const char* kClientID = "5c9a1f2e8b7d6c4a3e2f1a0b";
constexpr const char* kAppSecret = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr const char* kEmail = "sample.user@example.test";
constexpr const char* kPassword = "correct horse battery staple";
constexpr const char* kAccessToken = "at-7d41c2e9a0";
constexpr const char* kLoginToken = "lt-b5e0f3a1.sample";

// Standard log lines are stamped in the child's local time, here five and a half hours
// east of UTC, so that a stamp in UTC shows.
constexpr const char* kZone = "NBT-5:30";
constexpr std::time_t kZoneOffset = 5 * 3600 + 30 * 60;

std::string tokenAnswer() {
  return std::string(R"({"data":{"getAccessTokenByAppSecret":")") + kAccessToken + "\"}}";
}
// Members in the order the service sends them; the hook sorts them, the record keeps its
// own order. The & and < print bare in the hook and escaped in the record.
std::string loginAnswer() {
  return std::string(R"({"data":{"login":{"_id":"70b0be87edafc7672b23590d","email":")") + kEmail +
         R"(","emailVerified":true,"username":"sample","nickname":"Sam","company":"Smith & Sons <Ltd>",)"
         R"("photo":"https://files.example.test/a.png","browser":null,"token":")" +
         kLoginToken +
         R"(","tokenExpiredAt":"2027-01-15T08:00:00.000Z","loginsCount":42,)"
         R"("lastLogin":"2027-01-01T08:00:00.000Z","signedUp":"2024-01-02T03:04:05.000Z",)"
         R"("blocked":false,"isDeleted":false}}})";
}
constexpr const char* kStatusAnswer =
    R"({"data":{"checkLoginStatus":{"message":"connect\u00e9","code":200,"status":true}}})";

// --- running the binary ---------------------------------------------------------------

struct Outcome {
  int status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Where the demo's standard output goes.
enum class Stdout {
  Pipe,             // a pipe that the test reads
  Terminal,         // a pseudo-terminal that passes the bytes unchanged
  TerminalForBoth,  // the same pseudo-terminal for standard error too: `err` stays empty
  NoReader,         // a pipe whose read end is closed: every write fails with EPIPE
  Full,             // a device on which every write fails with ENOSPC
  Stderr,           // the pipe of standard error, so that the test sees the order of both
};

// How the demo is started besides its environment.
struct Launch {
  Stdout target = Stdout::Pipe;
  std::vector<std::string> args = {};  // after the program's name
  std::vector<int> closed = {};        // descriptors among 0, 1, 2 closed at start
};

// Runs the demo with exactly `env` as its environment and standard input from /dev/null;
// standard error goes to a pipe that the test reads.
Outcome runDemo(const std::map<std::string, std::string>& env, const Launch& launch) {
  const Stdout target = launch.target;
  Outcome run;
  int outRead = -1;
  int outWrite = -1;
  if (target == Stdout::Terminal || target == Stdout::TerminalForBoth) {
    outRead = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (outRead < 0 || ::grantpt(outRead) != 0 || ::unlockpt(outRead) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return run;
    }
    outWrite = ::open(::ptsname(outRead), O_RDWR | O_NOCTTY);
    termios attributes{};
    ::tcgetattr(outWrite, &attributes);
    attributes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no CR before each LF
    ::tcsetattr(outWrite, TCSANOW, &attributes);
  } else if (target == Stdout::Stderr) {
    // set up below, with standard error
  } else if (target == Stdout::Full) {
    outWrite = ::open("/dev/full", O_WRONLY);
    if (outWrite < 0) std::abort();
  } else {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    outRead = fds[0];
    outWrite = fds[1];
    if (target == Stdout::NoReader) {
      ::close(outRead);
      outRead = -1;
    }
  }
  int errPipe[2];
  if (::pipe(errPipe) != 0) std::abort();
  for (int fd : {outRead, outWrite, errPipe[0], errPipe[1]}) {
    if (fd >= 0) closeOnExec(fd);
  }

  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env)
    entries.push_back(std::string(name).append("=").append(value));
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {kDemo};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, target == Stdout::Stderr ? errPipe[1] : outWrite, 1);
  posix_spawn_file_actions_adddup2(&actions,
                                   target == Stdout::TerminalForBoth ? outWrite : errPipe[1], 2);
  for (int fd : launch.closed) posix_spawn_file_actions_addclose(&actions, fd);
  // The test's own process ignores SIGPIPE (its servers do); the demo starts as from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kDemo, &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (outWrite >= 0) ::close(outWrite);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << kDemo << ": " << std::strerror(spawned);
    if (outRead >= 0) ::close(outRead);
    ::close(errPipe[0]);
    return run;
  }

  // Both streams until they close; a terminal reports the close as EIO on some systems.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{outRead, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the demo did not finish within 60 s";
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

// The line that points to --help after a mistake in the settings or the arguments.
constexpr const char* kHint = "Try 'nimbrel-demo --help' for more information.\n";

// --- what the console should show -------------------------------------------------------

constexpr const char* kRequestHeading = "{\n  \"debug>>>>\": \"request body\"\n}\n";
constexpr const char* kResponseHeading = "{\n  \"debug>>>>\": \"response body\"\n}\n";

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

constexpr const char* kLoginResponseShown = R"({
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

constexpr const char* kLoginRecord =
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

constexpr const char* kStatusResponseShown = R"({
  "data": {
    "checkLoginStatus": {
      "code": 200,
      "message": "connecté",
      "status": true
    }
  }
}
)";

constexpr const char* kStatusRecord =
    "{\n"
    "\t\"CheckLoginStatus\": {\n"
    "\t\t\"Message\": \"connecté\",\n"
    "\t\t\"Code\": 200,\n"
    "\t\t\"Status\": true\n"
    "\t}\n"
    "}\n";

// The whole standard output of a successful run; `cipher` is the password as sent.
std::string successfulConsole(const std::string& cipher) {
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
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

std::string localStamp(std::time_t t) {
  t += kZoneOffset;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// The messages of the standard log lines in `text`; each stamp must lie in [from, to].
std::vector<std::string> logMessages(const std::string& text, std::time_t from, std::time_t to) {
  static const std::regex line(
      "([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}) ([^\n]*)\n");
  std::vector<std::string> out;
  auto at = text.cbegin();
  std::smatch m;
  while (at != text.cend()) {
    if (!std::regex_search(at, text.cend(), m, line, std::regex_constants::match_continuous)) {
      out.push_back("<not a log line: " + std::string(at, text.cend()) + ">");
      break;
    }
    const std::string stamp = m[1];
    EXPECT_GE(stamp, localStamp(from)) << "stamp of: " << m[2];
    EXPECT_LE(stamp, localStamp(to)) << "stamp of: " << m[2];
    out.push_back(m[2]);
    at = m[0].second;
  }
  return out;
}

// --- the fixture ------------------------------------------------------------------------

// The service over HTTPS on the production endpoint, a development endpoint that must stay
// untouched, and the settings of a run that succeeds.
class Driver : public ::testing::Test {
 protected:
  Driver() {
    service_.Set(Operation::TokenExchange, 200, tokenAnswer());
    service_.Set(Operation::Login, 200, loginAnswer());
    service_.Set(Operation::Status, 200, kStatusAnswer);
    env_ = {
        {"NIMBREL_CLIENT_ID", kClientID},
        {"NIMBREL_APP_SECRET", kAppSecret},
        {"NIMBREL_SAMPLE_EMAIL", kEmail},
        {"NIMBREL_SAMPLE_PASSWORD", kPassword},
        {"NIMBREL_HOST", service_.host()},
        {"NIMBREL_DEV_HOST", development_.host()},
        {"SSL_CERT_FILE", service_.server().caFile()},
        {"TZ", kZone},
    };
  }
  void TearDown() override {
    EXPECT_TRUE(development_.requests().empty()) << "the demo used the development endpoint";
  }

  Outcome run(const Launch& launch = {}) {
    before_ = std::time(nullptr);
    Outcome r = runDemo(env_, launch);
    after_ = std::time(nullptr);
    return r;
  }
  std::vector<std::string> logged(const Outcome& r) const {
    return logMessages(r.err, before_, after_);
  }
  // The password of the only login request.
  std::string sentCipher() const {
    const auto logins = service_.requests(Operation::Login);
    return logins.size() == 1 ? passwordOf(logins[0].body)
                              : "<" + std::to_string(logins.size()) + " logins>";
  }

  IdentityStub service_{{.https = true}};
  IdentityStub development_;
  std::map<std::string, std::string> env_;
  std::time_t before_ = 0;
  std::time_t after_ = 0;
};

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

// --- failed operations ------------------------------------------------------------------

struct FailureRow {
  const char* name;
  std::optional<IdentityStub::Answer> login;   // the login's answer, when not the success
  std::optional<IdentityStub::Answer> status;  // the status check's, when not the success
  std::vector<std::string> logged;             // the standard log messages, in order
  std::string statusToken;                     // the token the status check sends
  bool loginRecordShown;
  bool statusRecordShown;
  std::size_t responsesShown;  // response headings on standard output
  // When set: what the hook shows of the login's response body, before its separator.
  std::optional<std::string> loginResponseShown = std::nullopt;

  friend void PrintTo(const FailureRow& c, std::ostream* os) { *os << c.name; }
};

constexpr const char* kWrongPassword =
    R"({"errors":[{"message":{"code":2333,"message":"wrong password"},"locations":[{"line":1,"column":1}]}],"data":null})";

class FailedOperation : public Driver, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailedOperation, IsALogLineAndTheRunGoesOn) {
  const FailureRow& row = GetParam();
  if (row.login) service_.Set(Operation::Login, row.login->status, row.login->body);
  if (row.status) service_.Set(Operation::Status, row.status->status, row.status->body);

  const Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(logged(r), ElementsAreArray(row.logged));

  const auto checks = service_.requests(Operation::Status);
  ASSERT_EQ(checks.size(), 1u) << "the status check runs in every case";
  EXPECT_EQ(checks[0].body, statusBody(row.statusToken));
  EXPECT_EQ(checks[0].Header("Authorization"), std::string("Bearer ") + kAccessToken);

  EXPECT_EQ(occurrences(r.out, kRequestHeading), 2u);
  EXPECT_EQ(occurrences(r.out, kResponseHeading), row.responsesShown);
  EXPECT_EQ(occurrences(r.out, kLoginRecord), row.loginRecordShown ? 1u : 0u);
  EXPECT_EQ(occurrences(r.out, kStatusRecord), row.statusRecordShown ? 1u : 0u);
  if (row.loginResponseShown) {
    EXPECT_THAT(r.out,
                HasSubstr(kResponseHeading + *row.loginResponseShown + "\n" + kRequestHeading));
  }
  if (!row.loginRecordShown) {
    EXPECT_THAT(r.out, Not(HasSubstr("\t\"Login\"")));
  }
  if (!row.statusRecordShown) {
    EXPECT_THAT(r.out, Not(HasSubstr("\t\"CheckLoginStatus\"")));
  }
}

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
  const std::string before =
      kRequestHeading + loginRequestShown(sentCipher()) + kResponseHeading + shownRefusal + "\n";
  const std::string after = kRequestHeading + statusRequestShown("") + kResponseHeading +
                            kStatusResponseShown + "\n" + kStatusRecord;
  ASSERT_GT(r.err.size(), before.size() + after.size());
  EXPECT_EQ(r.err.substr(0, before.size()), before);
  EXPECT_EQ(r.err.substr(r.err.size() - after.size()), after);
  const std::string middle =
      r.err.substr(before.size(), r.err.size() - before.size() - after.size());
  EXPECT_THAT(logMessages(middle, before_, after_),
              ElementsAreArray({std::string(">>>>Login failed: wrong password")}));
}

// --- runs that stop early ---------------------------------------------------------------

struct EarlyStop {
  const char* name;
  int status;
  std::string body;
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
  EXPECT_EQ(operationOf(requests[0].body), Operation::TokenExchange);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TokenExchangeFailure,
    ::testing::Values(
        EarlyStop{"ServerError", 500, "", "unexpected status: 500 Internal Server Error"},
        EarlyStop{"Denied", 200,
                  R"({"errors":[{"message":{"code":2004,"message":"denied"}}],"data":null})",
                  "denied"}),
    [](const auto& info) { return std::string(info.param.name); });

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

TEST_F(Driver, AnUntrustedCertificateStopsAtTheTokenExchange) {
  TestCa stranger;
  env_["SSL_CERT_FILE"] = stranger.certFile();
  const Outcome r = run();
  EXPECT_EQ(r.status, 1);
  const auto messages = logged(r);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], HasSubstr("certificate")) << "the platform's reason";
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(service_.requests().empty());
}

struct MissingCase {
  const char* name;
  std::vector<std::string> unset;  // in the order the lines name them

  friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
};

class MissingSettings : public Driver, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingSettings, AreNamedOneLineEachAndNothingIsSent) {
  std::string expected;
  for (const std::string& name : GetParam().unset) {
    env_.erase(name);
    expected += "nimbrel-demo: missing setting " + name + "\n";
  }
  expected += kHint;
  const Outcome r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(service_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MissingSettings,
    ::testing::Values(MissingCase{"ClientID", {"NIMBREL_CLIENT_ID"}},
                      MissingCase{"AppSecret", {"NIMBREL_APP_SECRET"}},
                      MissingCase{"SampleEmail", {"NIMBREL_SAMPLE_EMAIL"}},
                      MissingCase{"SamplePassword", {"NIMBREL_SAMPLE_PASSWORD"}},
                      MissingCase{"AllFour",
                                  {"NIMBREL_CLIENT_ID", "NIMBREL_APP_SECRET",
                                   "NIMBREL_SAMPLE_EMAIL", "NIMBREL_SAMPLE_PASSWORD"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the command line ----------------------------------------------------------------------

// The settings table of the README as the help text should list it: for each row, the
// variables, the meaning and the default, without the README's backticks.
std::string readmeSettings() {
  std::ifstream file(NIMBREL_SOURCE_DIR "/README.md");
  std::string section;
  bool inTable = false;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("| Variable | Meaning | When unset |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    line.erase(std::remove(line.begin(), line.end(), '`'), line.end());
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) {
      cells.push_back(cell.substr(1, cell.size() - 2));  // the blanks inside the bars
    }
    if (cells.size() != 3) return "<bad README row: " + line + ">";
    section += "  " + cells[0] + "\n      " + cells[1] + "\n      when unset: " + cells[2] + "\n";
  }
  return section;
}

TEST_F(Driver, HelpPrintsTheUsageAndSendsNothing) {
  const std::string settings = readmeSettings();
  ASSERT_THAT(settings, HasSubstr("NIMBREL_PUBLIC_KEY_FILE")) << "the README's table";
  for (const char* arg : {"--help", "-h"}) {
    SCOPED_TRACE(arg);
    const Outcome r = run({.args = {arg}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, ::testing::StartsWith("Usage: nimbrel-demo [--help | --version]\n"));
    EXPECT_THAT(r.out, HasSubstr("access token"));
    EXPECT_THAT(r.out, HasSubstr("\n\nSettings (environment variables):\n" + settings + "\n"));
    EXPECT_THAT(r.out, HasSubstr("\nExit status:\n  0  the run completed"));
    EXPECT_THAT(r.out, HasSubstr("\n  1  a fatal stop"));
    EXPECT_THAT(r.out, HasSubstr("\n  2  a setting is missing"));
  }
  // Even without a single setting.
  env_.clear();
  EXPECT_EQ(run({.args = {"--help"}}).status, 0);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Driver, VersionPrintsTheLibrarysVersionAndSendsNothing) {
  env_.clear();
  const Outcome r = run({.args = {"--version"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("nimbrel-demo ") + NIMBREL_VERSION + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Driver, AnUnknownArgumentIsNamedWithAHintAndNothingIsSent) {
  const std::pair<std::vector<std::string>, std::string> table[] = {
      {{"--bogus"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"run"}, "run"},
      {{"--help=yes"}, "--help=yes"},
      {{""}, ""},
      {{"--version", "--verbose"}, "--verbose"},
      {{"\x1b]0;title\x07"}, "\\x1b]0;title\\x07"},
  };
  for (const auto& [args, shown] : table) {
    SCOPED_TRACE(shown);
    const Outcome r = run({.args = args});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        std::string("nimbrel-demo: unknown argument ").append(shown).append("\n").append(kHint));
  }
  EXPECT_TRUE(service_.requests().empty());
}

// --- the key file -------------------------------------------------------------------------

// A temporary file with the given text, removed at the end of the scope.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/nimbrel-driver-key-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    path_ = name;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A directory, a FIFO without a writer, a device and a file past 1 MiB are refused at
// once, never read whole and never waited on.
TEST_F(Driver, AKeyFileThatCannotBeReadIsOneLineAndNothingIsSent) {
  char dir[] = "/tmp/nimbrel-driver-keys-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const TempFile large(std::string((1 << 20) + 1, 'k'));
  const std::pair<std::string, std::string> table[] = {
      {"/nonexistent/nimbrel/key.pem", "No such file or directory"},
      {NIMBREL_SOURCE_DIR "/sandbox/keys", "Is a directory"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {large.path(), "larger than 1 MiB"},
  };
  for (const auto& [path, reason] : table) {
    env_["NIMBREL_PUBLIC_KEY_FILE"] = path;
    const Outcome r = run();
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_EQ(r.err, std::string("nimbrel-demo: cannot read public key file ")
                         .append(path)
                         .append(": ")
                         .append(reason)
                         .append("\n"));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

TEST_F(Driver, AKeyFileNameShowsItsControlCharacters) {
  env_["NIMBREL_PUBLIC_KEY_FILE"] = "/nonexistent/\x1b]0;t\x07\n.pem";
  const Outcome r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "nimbrel-demo: cannot read public key file /nonexistent/\\x1b]0;t\\x07\\n.pem: No "
            "such file or directory\n");
}

// --- the endpoint hosts -------------------------------------------------------------------

struct HostCase {
  const char* name;
  std::string value;
  std::string shown;  // as the line shows it
  std::string reason;

  friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};

class BadHost : public Driver, public ::testing::WithParamInterface<HostCase> {};

TEST_P(BadHost, IsOneLineThatShowsTheValueSafelyAndNothingIsSent) {
  const HostCase& c = GetParam();
  for (const char* setting : {"NIMBREL_HOST", "NIMBREL_DEV_HOST"}) {
    SCOPED_TRACE(setting);
    const auto saved = env_;
    env_[setting] = c.value;
    const Outcome r = run();
    env_ = saved;
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, std::string("nimbrel-demo: bad setting ") + setting + "=" + c.shown + ": " +
                         c.reason + " (host or host:port)\n");
    EXPECT_THAT(r.err, Not(HasSubstr("hunter2")));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadHost,
    ::testing::Values(
        HostCase{"UserAndPassword", "ann:hunter2@example.com", "ann:***@example.com",
                 "user information is not allowed"},
        HostCase{"User", "ann@example.com", "ann@example.com", "user information is not allowed"},
        HostCase{"PasswordWithAnAt", "ann:hun@ter2@example.com", "ann:***@example.com",
                 "user information is not allowed"},
        HostCase{"Scheme", "https://example.com", "https://example.com", "a scheme is not allowed"},
        HostCase{"SchemeAndPassword", "https://ann:hunter2@example.com/graphql",
                 "https://ann:***@example.com/graphql", "a scheme is not allowed"},
        HostCase{"Path", "example.com/graphql", "example.com/graphql", "a path is not allowed"},
        HostCase{"Query", "example.com?x=1", "example.com?x=1", "a path is not allowed"},
        HostCase{"Blank", "example.com 8080", "example.com 8080", "blanks are not allowed"},
        HostCase{"Tab", "example.com\t", "example.com\\t", "control characters are not allowed"},
        HostCase{"Escape", "example.com\x1b[2J", "example.com\\x1b[2J",
                 "control characters are not allowed"},
        HostCase{"LineFeed", "example.com\nnimbrel-demo: forged",
                 "example.com\\nnimbrel-demo: forged", "control characters are not allowed"},
        HostCase{"C1", "example.com\xc2\x9b", "example.com\\u009b",
                 "control characters are not allowed"},
        HostCase{"PortName", "example.com:https", "example.com:https",
                 "the port is not a number from 1 to 65535"},
        HostCase{"PortZero", "example.com:0", "example.com:0",
                 "the port is not a number from 1 to 65535"},
        HostCase{"PortTooLarge", "example.com:65536", "example.com:65536",
                 "the port is not a number from 1 to 65535"},
        HostCase{"EmptyPort",
                 "example.com:", "example.com:", "the port is not a number from 1 to 65535"},
        HostCase{"EmptyHost", ":8080", ":8080", "the host is empty"},
        HostCase{"OtherCharacter", "exa%mple.com", "exa%mple.com", "the host holds '%'"},
        HostCase{"BareIPv6", "::1", "::1", "an IPv6 literal needs brackets"},
        HostCase{"UnclosedIPv6", "[::1", "[::1", "the IPv6 literal lacks its closing bracket"},
        HostCase{"NameInBrackets", "[example.com]", "[example.com]",
                 "the bracketed host is not an IPv6 literal"},
        HostCase{"AfterIPv6", "[::1]8080", "[::1]8080", "only :port may follow the IPv6 literal"}),
    [](const auto& info) { return std::string(info.param.name); });

// Forms of a host that are taken: the development host is never used, so the run completes.
TEST_F(Driver, HostsAndPortsAreTaken) {
  for (const char* value :
       {"localhost", "example.com:443", "[::1]", "[::1]:8080", "[2001:db8::ffff:192.0.2.1]:1",
        "xn--bcher-kva.example", "b\u00fccher.example", "my_host.example:65535", "10.0.0.1:5510"}) {
    SCOPED_TRACE(value);
    env_["NIMBREL_DEV_HOST"] = value;
    const Outcome r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Driver, TheProductionHostTakesAnIPv6LiteralWithAPort) {
  // The service listens on 127.0.0.1 only; ::1 reaches nothing, so the exchange fails,
  // but as a connection, not as a setting.
  env_["NIMBREL_HOST"] = "[::1]:1";
  const Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, Not(HasSubstr("bad setting")));
}

// Read, even at the largest size taken, and found to hold no key.
TEST_F(Driver, AKeyFileWithoutAUsableKeyIsTheEncryptionStop) {
  for (const std::string& text :
       {std::string("this file holds no key\n"), std::string(std::size_t{1} << 20, 'k')}) {
    SCOPED_TRACE(text.size());
    const TempFile key(text);
    env_["NIMBREL_PUBLIC_KEY_FILE"] = key.path();
    const std::size_t earlier = service_.requests().size();
    const Outcome r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "failed to parse PEM block containing the public key\n");
    EXPECT_EQ(r.out, "");
    const auto requests = service_.requests();
    ASSERT_EQ(requests.size() - earlier, 1u) << "no login request";
    EXPECT_EQ(operationOf(requests.back().body), Operation::TokenExchange);
  }
}

TEST_F(Driver, TheKeyFileReplacesTheCompiledInKey) {
  EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  ASSERT_NE(generated, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, generated);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  TempFile key(std::string(data, static_cast<std::size_t>(n)));
  BIO_free(bio);
  EVP_PKEY_free(generated);

  env_["NIMBREL_PUBLIC_KEY_FILE"] = key.path();
  const Outcome r = run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(sentCipher().size(), 344u) << "a 2048-bit ciphertext";
}

TEST_F(Driver, AnOverlongPasswordIsTheEncryptionStop) {
  env_["NIMBREL_SAMPLE_PASSWORD"] = std::string(118, 'x');
  const Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "failed to encrypt the password with PKCS1v15data too large for key size\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(service_.requests(Operation::Login).empty());
}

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
