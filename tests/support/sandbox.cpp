/*
 * Runs the sandbox's server.js under node as a child process and talks to it over HTTP. The
 * constructor spawns it and takes the port from the first line of its standard output; Host()
 * builds on that port, and the destructor ends the process. Faults, Reset, Count and Log go
 * through Admin, which turns a failed exchange or a status other than 200 into an exception. Count
 * and Log search the JSON answers as text, without a parser, so they depend on compact formatting
 * and flat objects.
 */
#include "tests/support/sandbox.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "nimbrel/ctxhttp/ctxhttp.h"

extern char** environ;

namespace nimbrel::testing {

namespace {

const std::string kSandboxDir = std::string(NIMBREL_SOURCE_DIR) + "/sandbox";

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text of the string member `name` of sandbox/fixtures.json (names are unique there).
std::string Fixture(const std::string& name) {
  // Read once, on the first call, and kept for later ones. A file that cannot be opened gives
  // empty text, so the lookup below throws.
  static const std::string fixtures = FileText(kSandboxDir + "/fixtures.json");
  const std::size_t key = fixtures.find("\"" + name + "\"");
  // Starting past the name and its two quotes makes the next quote the one that opens the value.
  // In `"email": "a@b"` key is 0, the search starts at 7, open is 9 and close 13. A missing piece
  // passes npos on, so one check at the end covers every step. The value must hold no escaped
  // quote.
  const std::size_t open =
      key == std::string::npos ? key : fixtures.find('"', key + name.size() + 2);
  const std::size_t close = open == std::string::npos ? open : fixtures.find('"', open + 1);
  if (close == std::string::npos)
    throw std::runtime_error("sandbox fixture " + name + " not found");
  return fixtures.substr(open + 1, close - open - 1);
}

// The number after `"key":` in `json`, from `from` on; `fallback` when absent.
double NumberAfter(const std::string& json, std::string_view key, double fallback = 0) {
  // The quotes keep "http" from matching "https", and the colon must follow the key directly. The
  // first match in the text wins.
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::size_t at = json.find(needle);
  if (at == std::string::npos) return fallback;
  return std::strtod(json.c_str() + at + needle.size(), nullptr);
}

std::string StringAfter(const std::string& json, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const std::size_t at = json.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + needle.size();
  return json.substr(begin, json.find('"', begin) - begin);
}

}  // namespace

bool Sandbox::Available() {
  return access((kSandboxDir + "/node_modules/graphql/package.json").c_str(), R_OK) == 0 &&
         system("command -v node >/dev/null 2>&1") == 0;
}

std::string Sandbox::ClientID() { return Fixture("clientId"); }
std::string Sandbox::AppSecret() { return Fixture("appSecret"); }
std::string Sandbox::Email() { return Fixture("email"); }
std::string Sandbox::Password() { return Fixture("password"); }

Sandbox::Sandbox() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("sandbox: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = kSandboxDir + "/server.js";
  char node[] = "node";
  char faults[] = "--faults";
  char* argv[] = {node, script.data(), faults, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds this write end, read() cannot report end of file if node exits early.
  close(out[1]);
  pid_ = rc == 0 ? pid : -1;
  std::string line;
  char c = 0;
  while (pid_ > 0 && line.size() < 4096) {
    pollfd p{out[0], POLLIN, 0};
    // The 20 seconds apply to each byte, not to the whole line.
    if (poll(&p, 1, 20000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(out[0]);  // the sandbox ignores a reader that went away
  http_ = static_cast<int>(NumberAfter(line, "http"));
  if (http_ <= 0) {
    // A constructor that throws does not get its destructor run, so the child is stopped and
    // reaped here. When the spawn failed, pid_ is -1 and this does nothing.
    this->~Sandbox();
    throw std::runtime_error("sandbox did not start: " + line);
  }
}

Sandbox::~Sandbox() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Sandbox::Admin(std::string_view method, std::string_view path,
                           std::string_view body) const {
  ctxhttp::Request request;
  request.method = std::string(method);
  request.url = "http://" + Host() + std::string(path);
  request.body = body;
  if (!body.empty()) request.header.Set("Content-Type", "application/json");
  auto [resp, err] = ctxhttp::Do(Context::Background(), nullptr, request);
  if (err) throw std::runtime_error("sandbox admin: " + err.message());
  if (resp.statusCode != 200) {
    throw std::runtime_error("sandbox admin " + std::string(path) + ": " + resp.status + " " +
                             resp.body);
  }
  return resp.body;
}

void Sandbox::Faults(std::string_view settings) const {
  (void)Admin("POST", "/admin/faults", settings);
}

void Sandbox::Reset() const { (void)Admin("POST", "/admin/reset", "{}"); }

long Sandbox::Count(std::string_view path) const {
  const std::string counts = Admin("GET", "/admin/counts", {});
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return static_cast<long>(NumberAfter(counts, path));
  // A dotted path is looked up only between its group's opening brace and the next closing one, so
  // "executions.FIELD" cannot pick up the same FIELD from "repeated".
  const std::string group = "\"" + std::string(path.substr(0, dot)) + "\":{";
  const std::size_t at = counts.find(group);
  if (at == std::string::npos) return 0;
  const std::string inner = counts.substr(at, counts.find('}', at) - at);
  return static_cast<long>(NumberAfter(inner, path.substr(dot + 1)));
}

std::vector<Sandbox::Arrival> Sandbox::Log() const {
  const std::string log = Admin("GET", "/admin/log", {});
  std::vector<Arrival> entries;
  // Every opening brace starts an entry that ends at the next closing brace, so a nested object
  // would count as an entry of its own.
  for (std::size_t at = log.find('{'); at != std::string::npos; at = log.find('{', at + 1)) {
    const std::string entry = log.substr(at, log.find('}', at) - at);
    entries.push_back({StringAfter(entry, "field"), NumberAfter(entry, "arrivedAt"),
                       NumberAfter(entry, "answeredAt"), StringAfter(entry, "fault")});
  }
  return entries;
}

}  // namespace nimbrel::testing
