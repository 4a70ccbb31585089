// Runs a fuzz target over saved inputs without libFuzzer: every file named on the command
// line, and every file below every directory named there.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

// Supplied by the fuzz target linked with this runner. A target that calls std::abort on a failed
// check ends the whole run at that input, before the count is printed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replayFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::cerr << "cannot read " << path.string() << '\n';
    return false;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    // With `ec`, a path that does not exist yields false instead of throwing, so it falls through
    // to replayFile, which reports it.
    if (std::filesystem::is_directory(arg, ec)) {
      // If the directory cannot be opened, the iterator starts at its end: the body is skipped and
      // `ec` is reported below.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg, ec)) {
        if (!entry.is_regular_file()) continue;
        if (replayFile(entry.path())) {
          ++count;
        } else {
          ok = false;
        }
      }
      if (ec) {
        std::cerr << "cannot list " << arg.string() << ": " << ec.message() << '\n';
        ok = false;
      }
    } else if (replayFile(arg)) {
      ++count;
    } else {
      ok = false;
    }
  }
  std::cout << "replayed " << count << " inputs\n";
  // One unreadable input makes the exit status 1, though the remaining arguments are still
  // replayed.
  return ok ? 0 : 1;
}
