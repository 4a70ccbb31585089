/*
 * Runs sse_server.js under node as a child process that can be killed and started again on the
 * same port. Start passes the port and first on the command line and reads the port in use back
 * from the child's standard output. The child's standard input stays open for as long as it should
 * run; Stop closes it and waits, while Kill ends the process by signal.
 */
#include "tests/support/sse_server.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace nimbrel::testing {

SseServer::SseServer(int first) { Start(0, first); }

SseServer::~SseServer() { Stop(); }

void SseServer::Start(int port, int first) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("sse server: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string script = std::string(NIMBREL_SOURCE_DIR) + "/tests/support/sse_server.js";
  std::string portArg = std::to_string(port);
  std::string firstArg = std::to_string(first);
  char node[] = "node";
  char* argv[] = {node, script.data(), portArg.data(), firstArg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  pid_ = rc == 0 ? pid : -1;
  std::string line;
  char c = 0;
  while (pid_ > 0 && line.size() < 16) {
    pollfd p{out[0], POLLIN, 0};
    // A timeout, end of file or failed spawn leaves the line empty or partial; atoi makes 0 of an
    // empty one, which counts as failure.
    if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    Stop();
    throw std::runtime_error("sse server: node did not start");
  }
}

std::string SseServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void SseServer::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

void SseServer::Restart(int first) {
  Kill();
  // Kill leaves port_ alone and has reaped the old process, so its listening socket is gone before
  // the new one binds.
  Start(port_, first);
}

void SseServer::Stop() {
  // Must precede waitpid: no signal is sent, so the closed pipe is the child's only cue to end.
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace nimbrel::testing
