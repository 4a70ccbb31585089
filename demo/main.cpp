// nimbrel-demo: the sample run against the identity service. Exchanges the application's
// credentials for an access token, logs the sample account in, prints the account record,
// asks whether its login token is still logged in and prints the answer; the traffic of
// both operations shows on standard output as it happens.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "demo/console.h"
#include "nimbrel/nimbrel.h"
#include "nimbrel/password.h"
#include "nimbrel/stdlog.h"

namespace {

constexpr int kFatalStatus = 1;
constexpr int kSettingsStatus = 2;

struct Settings {
  std::string clientID;
  std::string appSecret;
  std::string sampleEmail;
  std::string samplePassword;
  nimbrel::Endpoints endpoints;
};

const char* setting(const char* name) { return std::getenv(name); }

// One line on standard error, "nimbrel-demo: " and `text` with its control characters
// shown: settings and file names come from outside.
void diagnose(std::string_view text) {
  (void)nimbrel::writeAll(STDERR_FILENO, "nimbrel-demo: " + nimbrel::escapeControls(text) + "\n");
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

// Reads the settings; reports each problem on its own line and returns false on any.
bool readSettings(Settings& s) {
  bool ok = true;
  const std::pair<const char*, std::string*> required[] = {
      {"NIMBREL_CLIENT_ID", &s.clientID},
      {"NIMBREL_APP_SECRET", &s.appSecret},
      {"NIMBREL_SAMPLE_EMAIL", &s.sampleEmail},
      {"NIMBREL_SAMPLE_PASSWORD", &s.samplePassword},
  };
  for (const auto& [name, target] : required) {
    if (const char* value = setting(name)) {
      *target = value;
    } else {
      diagnose(std::string("missing setting ") + name);
      ok = false;
    }
  }
  if (const char* host = setting("NIMBREL_HOST"); host != nullptr && *host != '\0') {
    s.endpoints.production = host;
  }
  if (const char* host = setting("NIMBREL_DEV_HOST"); host != nullptr && *host != '\0') {
    s.endpoints.development = host;
  }
  if (const char* path = setting("NIMBREL_PUBLIC_KEY_FILE")) {
    auto [key, err] = nimbrel::ReadPublicKeyFile(path);
    if (err) {
      diagnose(err.message());
      ok = false;
    } else {
      nimbrel::SetServicePublicKey(std::move(key));
    }
  }
  return ok;
}

}  // namespace

int main() {
  if (!openStandardDescriptors()) return kFatalStatus;
  // A closed standard output must show as failed writes (ignored for diagnostic lines, a
  // fatal stop for records), not end the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  nimbrel::console::decideColour();
  Settings settings;
  if (!readSettings(settings)) return kSettingsStatus;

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
