// nimbrel-demo: the sample run against the identity service. Exchanges the application's
// credentials for an access token, logs the sample account in, prints the account record,
// asks whether its login token is still logged in and prints the answer; the traffic of
// both operations shows on standard output as it happens.
#include <csignal>
#include <cstdlib>
#include <string>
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
      (void)nimbrel::writeAll(2, std::string("nimbrel-demo: missing setting ") + name + "\n");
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
      (void)nimbrel::writeAll(2, "nimbrel-demo: " + err.message() + "\n");
      ok = false;
    } else {
      nimbrel::SetServicePublicKey(std::move(key));
    }
  }
  return ok;
}

}  // namespace

int main() {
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
