// The demo driver's settings and command line: missing settings, --help and --version,
// unknown arguments, the key file and the endpoint hosts; each mistake is one line on
// standard error, exit status 2 and nothing sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/version.h"
#include "tests/support/demo_fixture.h"

namespace nimbrel::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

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
        HostCase{"FormatCharacter", "moc.elpmaxe\u202e", "moc.elpmaxe\\u202e",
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
        HostCase{"Empty", "", "", "the host is empty"},
        HostCase{"OtherCharacter", "exa%mple.com", "exa%mple.com", "the host holds '%'"},
        HostCase{"BareIPv6", "::1", "::1", "an IPv6 literal needs brackets"},
        HostCase{"UnclosedIPv6", "[::1", "[::1", "the IPv6 literal lacks its closing bracket"},
        HostCase{"NameInBrackets", "[example.com]", "[example.com]",
                 "the bracketed host is not an IPv6 literal"},
        HostCase{"IPv6OfOneColon", "[:]:8080", "[:]:8080",
                 "the bracketed host is not an IPv6 literal"},
        HostCase{"IPv6OfOneColonAlone", "[:]", "[:]", "the bracketed host is not an IPv6 literal"},
        HostCase{"IPv6OfNineGroups", "[1:2:3:4:5:6:7:8:9]:8080", "[1:2:3:4:5:6:7:8:9]:8080",
                 "the bracketed host is not an IPv6 literal"},
        HostCase{"IPv6WithTwoGaps", "[::1::2]:8080", "[::1::2]:8080",
                 "the bracketed host is not an IPv6 literal"},
        HostCase{"IPv6GroupTooLong", "[12345::1]", "[12345::1]",
                 "the bracketed host is not an IPv6 literal"},
        HostCase{"IPv6WithBadIPv4", "[::ffff:1.2.3.256]", "[::ffff:1.2.3.256]",
                 "the bracketed host is not an IPv6 literal"},
        HostCase{"EmptyBrackets", "[]:8080", "[]:8080",
                 "the bracketed host is not an IPv6 literal"},
        HostCase{"AfterIPv6", "[::1]8080", "[::1]8080", "only :port may follow the IPv6 literal"}),
    [](const auto& info) { return std::string(info.param.name); });

// Forms of a host that are taken: the development host is never used, so the run completes.
TEST_F(Driver, HostsAndPortsAreTaken) {
  for (const char* value :
       {"localhost", "example.com:443", "[::1]", "[::1]:8080", "[2001:db8::ffff:192.0.2.1]:1",
        "[::]", "[1:2:3:4:5:6:7:8]:443", "[FE80::A:b]", "xn--bcher-kva.example",
        "b\u00fccher.example", "my_host.example:65535", "10.0.0.1:5510"}) {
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

}  // namespace
}  // namespace nimbrel::testing
