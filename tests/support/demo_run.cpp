/*
 * Starts the demo as a child process, gathers what it writes and returns that with its exit
 * status. The descriptors are opened first, the child gets copies of them, and the parent then
 * closes its write ends and polls the read ends until both streams close, before it reaps the
 * child. A missing pseudo-terminal or a failed start is recorded as a test failure and gives an
 * Outcome with status -1, while a pipe that cannot be made aborts the test program.
 */
#include "tests/support/demo_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace nimbrel::testing {

namespace {

constexpr const char* kDemo = NIMBREL_BINARY_DIR "/nimbrel-demo";

// Keeps the original descriptors out of the demo; the copies that dup2 puts on 1 and 2 do not
// inherit the flag.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

Outcome runDemo(const std::map<std::string, std::string>& env, const Launch& launch) {
  const Stdout target = launch.target;
  Outcome run;
  int outRead = -1;
  int outWrite = -1;
  if (target == Stdout::Terminal || target == Stdout::TerminalForBoth) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal.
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
  // The pointers refer into `entries`, so that vector must be complete before the first is taken
  // and stay unchanged until the spawn. The list ends in null, as does argv below.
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
  // File actions run in the order they were added, so the closes come last; earlier, dup2 or the
  // open would fill the descriptor again.
  for (int fd : launch.closed) posix_spawn_file_actions_addclose(&actions, fd);
  // The test's own process ignores SIGPIPE (its servers do); the demo starts as from a shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly; the flag
  // makes the spawn apply the set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kDemo, &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // As long as the parent holds a write end, its reads never reach end of file and the loop below
  // would run into the deadline.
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
  // A descriptor of -1 marks a stream that is finished or was never readable, as standard output
  // is for NoReader, Full and Stderr; poll skips negative descriptors.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the demo did not finish within 60 s";
      ::kill(pid, SIGKILL);
      break;
    }
    // The one-second limit wakes the loop for the deadline check even when the demo is silent.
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
  // A child ended by a signal, such as the SIGKILL at the deadline, has no exit status and is
  // reported as -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

}  // namespace nimbrel::testing
