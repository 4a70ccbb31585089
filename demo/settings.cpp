/*
 * Reads the run's settings from environment variables and holds the table from which the usage
 * text is built. readSettings fills a Settings value and appends a message for each fault it meets
 * instead of stopping at the first, so the caller must find the list empty before using the
 * result. Host values pass through hostProblem before they replace a default, and a refused one is
 * quoted through shownHost. A public key file that can be read is installed during the same call,
 * which therefore has to precede the login that encrypts a password.
 */
#include "demo/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "nimbrel/json/terminal.h"
#include "nimbrel/password.h"

namespace nimbrel::demo {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits, '-', '.', '_' and any byte of a character beyond ASCII.
bool isNameByte(char c) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and fail the
  // comparison with 0x80.
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Returns the empty string for a usable port, as hostProblem does for a usable value. Leading
// zeros pass: "00080" counts as 80.
std::string portProblem(std::string_view port) {
  // Five digits at most keep `n` at or below 99999, so the sum cannot overflow; "65536" gets
  // through here and fails the range test at the end.
  if (port.empty() || port.size() > 5) return "the port is not a number from 1 to 65535";
  unsigned long n = 0;
  for (char c : port) {
    if (!isDigit(c)) return "the port is not a number from 1 to 65535";
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n >= 1 && n <= 65535 ? "" : "the port is not a number from 1 to 65535";
}

}  // namespace

const std::vector<SettingInfo>& settingsTable() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The host defaults come from a default Endpoints, which spares the usage text a second
  // copy of them.
  static const std::vector<SettingInfo> table = [] {
    const Endpoints defaults;
    return std::vector<SettingInfo>{
        {"NIMBREL_CLIENT_ID", "the application's client ID", "missing setting"},
        {"NIMBREL_APP_SECRET", "the application secret", "missing setting"},
        {"NIMBREL_SAMPLE_EMAIL", "the sample account's e-mail address", "missing setting"},
        {"NIMBREL_SAMPLE_PASSWORD", "the sample account's password (may be empty)",
         "missing setting"},
        {"NIMBREL_HOST", "host or host:port of the production endpoint https://HOST/graphql",
         defaults.production},
        {"NIMBREL_DEV_HOST", "host or host:port of the development endpoint http://HOST/graphql",
         defaults.development},
        {"NIMBREL_PUBLIC_KEY_FILE", "file holding the service's public key (PEM)",
         "the compiled-in key"},
        {"SSL_CERT_FILE, SSL_CERT_DIR", "TLS trust anchors", "the system's trust store"},
        {"NO_COLOR, TERM", "colour of the traffic display", "colour on a terminal"},
        {"http_proxy, https_proxy, no_proxy", "proxies", "no proxy"},
    };
  }();
  return table;
}

std::string hostProblem(std::string_view value) {
  if (json::escapeControls(value) != value) return "control characters are not allowed";
  if (value.find_first_of(" \t") != std::string_view::npos) return "blanks are not allowed";
  if (value.find("://") != std::string_view::npos) return "a scheme is not allowed";
  // Has to come before the colons are counted: "u:p@h:1" would otherwise be taken for an IPv6
  // literal without brackets.
  if (value.find('@') != std::string_view::npos) return "user information is not allowed";
  if (value.find_first_of("/?#\\") != std::string_view::npos) return "a path is not allowed";
  std::string_view host = value;
  std::string_view port;
  bool hasPort = false;
  // Brackets separate the address's own colons from the port's: "[::1]:8443" gives host "::1",
  // rest ":8443" and port "8443".
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return "the IPv6 literal lacks its closing bracket";
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "only :port may follow the IPv6 literal";
    hasPort = !rest.empty();
    port = hasPort ? rest.substr(1) : rest;
    in6_addr address{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      return "the bracketed host is not an IPv6 literal";
    }
  } else {
    const std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      if (value.find(':', colon + 1) != std::string_view::npos) {
        return "an IPv6 literal needs brackets";
      }
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty()) return "the host is empty";
    for (char c : host) {
      // `c` is plain ASCII here, because isNameByte accepts bytes from 0x80 up, so the message
      // never quotes a fragment of a multibyte character.
      if (!isNameByte(c)) return std::string("the host holds '") + c + "'";
    }
  }
  // `hasPort` tells "host" from "host:": the second has an empty port, which portProblem refuses.
  return hasPort ? portProblem(port) : "";
}

std::string shownHost(std::string_view value) {
  // The last '@' ends the user information, so "ann:p@w@host" is shown as "ann:***@host".
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos) return json::shownText(value);
  const std::size_t scheme = value.substr(0, at).find("://");
  const std::size_t user = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t colon = value.substr(0, at).find(':', user);
  if (colon == std::string_view::npos) return json::shownText(value);
  return json::shownText(std::string(value.substr(0, colon + 1)) + "***" +
                         std::string(value.substr(at)));
}

Settings readSettings(std::vector<std::string>& problems) {
  Settings s;
  const std::pair<const char*, std::string*> required[] = {
      {"NIMBREL_CLIENT_ID", &s.clientID},
      {"NIMBREL_APP_SECRET", &s.appSecret},
      {"NIMBREL_SAMPLE_EMAIL", &s.sampleEmail},
      {"NIMBREL_SAMPLE_PASSWORD", &s.samplePassword},
  };
  for (const auto& [name, target] : required) {
    // Only an unset variable is missing; an empty value is stored as it is.
    if (const char* value = std::getenv(name)) {
      *target = value;
    } else {
      problems.push_back(std::string("missing setting ") + name);
      s.missing = true;
    }
  }
  const std::pair<const char*, std::string*> hosts[] = {
      {"NIMBREL_HOST", &s.endpoints.production},
      {"NIMBREL_DEV_HOST", &s.endpoints.development},
  };
  for (const auto& [name, target] : hosts) {
    // Set but empty is a mistake, not a wish for the default: most likely an unset
    // variable expanded, which would send the credentials to the compiled-in host.
    const char* value = std::getenv(name);
    // Unset leaves the default already in `s.endpoints`.
    if (value == nullptr) continue;
    if (const std::string problem = hostProblem(value); !problem.empty()) {
      problems.push_back(std::string("bad setting ") + name + "=" + shownHost(value) + ": " +
                         problem + " (host or host:port)");
    } else {
      *target = value;
    }
  }
  if (const char* path = std::getenv("NIMBREL_PUBLIC_KEY_FILE")) {
    auto [key, err] = ReadPublicKeyFile(path);
    if (err) {
      problems.push_back(json::shownText(err.message()));
    } else {
      SetServicePublicKey(std::move(key));
    }
  }
  return s;
}

}  // namespace nimbrel::demo
