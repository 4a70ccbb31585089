// Runs the built nimbrel-demo as a user would: a controlled environment, standard output
// on a pipe, a terminal or a device that fails, and standard error on a pipe.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nimbrel::testing {

struct Outcome {
  int status = -1;  // the exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Where the demo's standard output goes.
enum class Stdout {
  Pipe,             // a pipe that the test reads
  Terminal,         // a pseudo-terminal that passes the bytes unchanged
  TerminalForBoth,  // the same pseudo-terminal for standard error too: `err` stays empty
  NoReader,         // a pipe whose read end is closed: every write fails with EPIPE
  Full,             // a device on which every write fails with ENOSPC
  Stderr,           // the pipe of standard error, so that the test sees the order of both
};

// How the demo is started besides its environment.
struct Launch {
  Stdout target = Stdout::Pipe;
  std::vector<std::string> args = {};  // after the program's name
  std::vector<int> closed = {};        // descriptors among 0, 1, 2 closed at start
};

// Runs the demo with exactly `env` as its environment and standard input from /dev/null;
// standard error goes to a pipe that the test reads.
Outcome runDemo(const std::map<std::string, std::string>& env, const Launch& launch);

// The line that points to --help after a mistake in the settings or the arguments.
inline constexpr const char* kHint = "Try 'nimbrel-demo --help' for more information.\n";

}  // namespace nimbrel::testing
