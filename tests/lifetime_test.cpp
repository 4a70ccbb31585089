// What a running exchange uses stays alive until it ends: the default transport while the
// process exits, and a transport or HTTP client whose last reference goes meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::LoopbackServer;

struct Exit {
  int status = -1;  // the exit status, or -1 when the program did not exit by itself
  std::string err;
};

// Runs `program` with `arg`, an environment of `trustFile` as SSL_CERT_FILE (unless empty)
// and the sanitizers' settings, and its standard error on a pipe; kills it after 30 s.
Exit RunProgram(const std::string& program, const std::string& arg, const std::string& trustFile) {
  std::vector<std::string> env;
  if (!trustFile.empty()) env.push_back("SSL_CERT_FILE=" + trustFile);
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string name = program;
  std::string argument = arg;
  std::array<char*, 3> argv = {name.data(), argument.data(), nullptr};

  Exit exit;
  int fds[2];
  if (pipe(fds) != 0) return exit;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return exit;
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char buffer[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      exit.err += "(killed after 30 s)";
      break;
    }
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    exit.err.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) exit.status = WEXITSTATUS(status);
  return exit;
}

struct ExitCase {
  const char* name;
  bool https;
  bool held;  // the server holds every request, so that the workers wait inside it
};

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitTest, MainReturnsCleanlyWhileWorkersExchangeOnTheDefaultTransports) {
  const ExitCase& c = GetParam();
  LoopbackServer server({.https = c.https});
  server.Reply(200, R"({"data":{"viewer":{"login":"x"}}})", "application/json");
  if (c.held) server.Stall();
  const Exit exit = RunProgram(NIMBREL_EXIT_PROGRAM, server.Url("/graphql"),
                               c.https ? server.caFile() : std::string());
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.err, "");
  // Both workers were inside an exchange, or had been through some, when main returned;
  // over https the one that trusts no test certificate was refused at each handshake.
  EXPECT_GE(server.requests().size(), c.https ? 1U : 2U);
}

INSTANTIATE_TEST_SUITE_P(Servers, ExitTest,
                         ::testing::Values(ExitCase{"HttpHeld", false, true},
                                           ExitCase{"HttpAnswering", false, false},
                                           ExitCase{"HttpsHeld", true, true},
                                           ExitCase{"HttpsAnswering", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the test lets go of while an exchange runs through it on another thread.
enum class Released { HttpClient, Transport, TransportOfABatch };

struct ReleaseCase {
  const char* name;
  Released released;
  bool https;
};

class ReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseTest, TheLastReferenceGoesWhileAnExchangeRuns) {
  const ReleaseCase& c = GetParam();
  LoopbackServer server({.https = c.https});
  server.Stall();
  std::shared_ptr<Transport> transport =
      NewTransport({.caFile = c.https ? server.caFile() : std::string()});
  auto client = std::make_unique<HttpClient>(transport);
  Transport* raw = transport.get();
  const HttpClient* rawClient = client.get();
  // The test keeps one reference only: the one it is about to drop.
  if (c.released == Released::HttpClient) {
    transport.reset();
  } else {
    client.reset();
  }

  const std::string url = server.Url("/held");
  const Result<Request> made = NewPost(Context::Background(), url, "text/plain", "q");
  ASSERT_FALSE(made.error);
  const Request& request = made.value;
  const std::vector<Request> batch(3, request);
  const std::size_t expected = c.released == Released::TransportOfABatch ? batch.size() : 1;
  std::vector<Result<Response>> results;
  std::thread worker([&] {
    switch (c.released) {
      case Released::HttpClient:
        results.push_back(Do(Context::Background(), rawClient, request));
        break;
      case Released::Transport:
        results.push_back(raw->RoundTrip(request));
        break;
      case Released::TransportOfABatch:
        results = raw->RoundTripAll(batch);
        break;
    }
  });
  while (server.requests().size() < expected) std::this_thread::sleep_for(1ms);
  client.reset();
  transport.reset();
  server.Release();
  worker.join();

  ASSERT_EQ(results.size(), expected);
  for (const auto& [resp, sendErr] : results) {
    EXPECT_FALSE(sendErr) << sendErr.message();
    EXPECT_EQ(resp.statusCode, 200);
    EXPECT_EQ(resp.body, "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(
    References, ReleaseTest,
    ::testing::Values(ReleaseCase{"HttpClient", Released::HttpClient, false},
                      ReleaseCase{"Transport", Released::Transport, false},
                      ReleaseCase{"TransportOverTls", Released::Transport, true},
                      ReleaseCase{"TransportOfABatch", Released::TransportOfABatch, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel::ctxhttp
