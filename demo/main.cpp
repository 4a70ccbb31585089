// nimbrel-demo: the sample run against the identity service. Exchanges the application's
// credentials for an access token, logs the sample account in, prints the account record,
// asks whether its login token is still logged in and prints the answer; the traffic of
// both operations shows on standard output as it happens. --help and --version print the
// usage or the version instead of a run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "demo/console.h"
#include "demo/settings.h"
#include "nimbrel/json/terminal.h"
#include "nimbrel/nimbrel.h"
#include "nimbrel/stdlog.h"
#include "nimbrel/version.h"

namespace {

constexpr int kFatalStatus = 1;
constexpr int kSettingsStatus = 2;

// One line on standard error, "nimbrel-demo: " and `text` with its control characters
// shown: settings and file names come from outside (and are cut by json::shownText where
// they stand in `text`).
void diagnose(std::string_view text) {
  (void)nimbrel::writeAll(STDERR_FILENO,
                          "nimbrel-demo: " + nimbrel::json::escapeControls(text) + "\n");
}

// Opens /dev/null on each of standard input, output and error that is closed, so that no
// socket or file the run opens takes its number and receives the console's output.
// False when that fails.
bool openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) return false;
    if (null != fd) {
      const bool moved = ::dup2(null, fd) == fd;
      ::close(null);
      if (!moved) return false;
    }
  }
  return true;
}

// What --help prints: what a run does, the settings, the exit statuses.
std::string usage() {
  std::string text =
      "Usage: nimbrel-demo [--help | --version]\n"
      "\n"
      "Runs a sample login against the identity service: exchanges the application's client\n"
      "ID and secret for an access token, logs the sample account in with its password\n"
      "encrypted under the service's public key and prints the account record, then asks\n"
      "whether the login token is still logged in and prints the answer. Every GraphQL\n"
      "request and response body of the login and the check shows on standard output as\n"
      "indented JSON, coloured on a terminal.\n"
      "\n"
      "Settings (environment variables):\n";
  for (const nimbrel::demo::SettingInfo& row : nimbrel::demo::settingsTable()) {
    text +=
        "  " + row.names + "\n      " + row.meaning + "\n      when unset: " + row.whenUnset + "\n";
  }
  text +=
      "\n"
      "Exit status:\n"
      "  0  the run completed, even when the login or the status check failed\n"
      "  1  a fatal stop (password encryption, printing a record) or a failed token exchange\n"
      "  2  a setting is missing, malformed or unreadable, or an argument is unknown\n";
  return text;
}

constexpr std::string_view kHint = "Try 'nimbrel-demo --help' for more information.";

// What the command line asks for instead of a run, if anything.
enum class Request { Run, Help, Version, Unknown };

Request readArguments(int argc, char** argv) {
  Request request = Request::Run;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      request = Request::Help;
    } else if (arg == "--version") {
      if (request != Request::Help) request = Request::Version;
    } else {
      diagnose("unknown argument " + nimbrel::json::shownText(arg));
      return Request::Unknown;
    }
  }
  return request;
}

// Writes `text` to standard output; the status to exit with.
int answer(std::string_view text) {
  return nimbrel::writeAll(STDOUT_FILENO, text) == 0 ? 0 : kFatalStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (!openStandardDescriptors()) return kFatalStatus;
  switch (readArguments(argc, argv)) {
    case Request::Help:
      return answer(usage());
    case Request::Version:
      return answer(std::string("nimbrel-demo ") + NIMBREL_VERSION + "\n");
    case Request::Unknown:
      (void)nimbrel::writeAll(STDERR_FILENO, std::string(kHint) + "\n");
      return kSettingsStatus;
    case Request::Run:
      break;
  }
  // A closed standard output must show as failed writes (ignored for diagnostic lines, a
  // fatal stop for records), not end the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  nimbrel::console::decideColour();
  std::vector<std::string> problems;
  const nimbrel::demo::Settings settings = nimbrel::demo::readSettings(problems);
  for (const std::string& problem : problems) diagnose(problem);
  if (settings.missing) (void)nimbrel::writeAll(STDERR_FILENO, std::string(kHint) + "\n");
  if (!problems.empty()) return kSettingsStatus;

  // The sample always runs against the production endpoint.
  const auto client = nimbrel::NewClient(settings.clientID, settings.appSecret, false,
                                         {.endpoints = settings.endpoints});
  if (!client) return kFatalStatus;
  client->GraphQL.Log = nimbrel::console::printLogLine;

  nimbrel::UserLoginInput loginInput;
  loginInput.Email = settings.sampleEmail;
  loginInput.Password = settings.samplePassword;
  loginInput.RegisterInClient = settings.clientID;
  auto [m, err] = client->Login(loginInput);
  if (err) {
    nimbrel::logLine(">>>>Login failed: " + err.message());
  } else {
    nimbrel::console::printJSON(m);
  }

  // The check runs either way, with whatever token the record holds.
  const std::string token = m.Login.Token;
  nimbrel::CheckLoginStatusQueryParameter p;
  p.Token = token;
  auto [status, statusErr] = client->CheckLoginStatus(p);
  if (statusErr) {
    nimbrel::logLine(">>>>Check login status failed: " + statusErr.message());
  } else {
    nimbrel::console::printJSON(status);
  }
  return 0;
}
