// The settings of nimbrel-demo, read from the environment. The table below describes each
// one once, for reading them and for the usage text of --help.
//
//   std::vector<std::string> problems;
//   const nimbrel::demo::Settings s = nimbrel::demo::readSettings(problems);
//   for (const std::string& p : problems) ...  // one line each, outside text shown safely
//
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/nimbrel.h"

namespace nimbrel::demo {

// One row of the settings table: the variable (or variables), what it means, what applies
// when it is unset.
struct SettingInfo {
  std::string names;
  std::string meaning;
  std::string whenUnset;
};

// Every setting the demo reads or that reaches the libraries it uses, in a fixed order.
const std::vector<SettingInfo>& settingsTable();

struct Settings {
  std::string clientID;
  std::string appSecret;
  std::string sampleEmail;
  std::string samplePassword;
  Endpoints endpoints;
  bool missing = false;  // a required setting is unset
};

// Reads the settings; the service's public key from NIMBREL_PUBLIC_KEY_FILE goes straight
// to SetServicePublicKey. Each problem is one line in `problems`, in this order: the
// missing settings ("missing setting NAME"), bad hosts, an unreadable key file. Values and
// file names appear through json::shownText (control characters shown, cut after 512
// bytes) and never with a password.
Settings readSettings(std::vector<std::string>& problems);

// Why `value` is not a host or host:port (an IPv6 literal in brackets), or empty when it is
// one.
std::string hostProblem(std::string_view value);

// `value` as a diagnostic may show it: the password of user information hidden, the rest
// through json::shownText.
std::string shownHost(std::string_view value);

}  // namespace nimbrel::demo
