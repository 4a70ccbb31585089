// A driver used before fork() in a child process, whatever turns it: the child's own
// exchanges and deadlines complete, the work the parent had under way ends there with the
// fork's error, and the parent's goes on over a connection the child never touched. Not
// among the ThreadSanitizer runs: the child of a process with threads starts a thread here,
// which that tool does not support.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "examples/epoll_loop.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/async_support.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::kPatience;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;
using nimbrel::testing::SilentListener;

// Waits for `child` to end, killing it after a long while; its exit status, or -1 when it
// hung or died of a signal.
int ExitOf(pid_t child) {
  const auto giveUp = std::chrono::steady_clock::now() + 3 * kPatience;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A driver and whatever turns it.
enum class Turner { OwnThread, Loop, Default };

struct TurnedDriver {
  explicit TurnedDriver(Turner t) : turner(t) {
    if (t == Turner::OwnThread) own.emplace();
    if (t == Turner::Loop) {
      loop.emplace();
      own.emplace(*loop);
      loop->Attach(*own);
    }
  }
  Driver& get() { return turner == Turner::Default ? DefaultDriver() : *own; }
  // Turns the driver until `done` holds; false when that took too long.
  bool Until(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      if (loop) {
        loop->RunOnce(5);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }

  Turner turner;
  std::optional<EpollLoop> loop;
  std::optional<Driver> own;  // after the loop: goes first
};

// What one exchange on a driver came to, set on the thread that turns it.
class Outcome {
 public:
  void Set(Result<Response> r) {
    const std::lock_guard lock(mutex_);
    got_ = std::move(r);
  }
  bool Ended() const {
    const std::lock_guard lock(mutex_);
    return got_.has_value();
  }
  Result<Response> Get() const {
    const std::lock_guard lock(mutex_);
    return got_.value_or(Result<Response>{});
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Result<Response>> got_;
};

std::shared_ptr<Outcome> StartGet(Driver& driver, const std::string& url,
                                  const Context& ctx = Context::Background()) {
  auto outcome = std::make_shared<Outcome>();
  Start(driver, nullptr, Request{.url = url, .ctx = ctx},
        [outcome](Result<Response> r) { outcome->Set(std::move(r)); });
  return outcome;
}

// A server whose /hold answers only once the gate opens; anything else answers its path.
class GatedServer {
 public:
  GatedServer() {
    server_.SetHandler([this](const RecordedRequest& req, ServerResponse& res) {
      if (req.path == "/hold") {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
      }
      res.set_content(req.path, "text/plain");
    });
  }
  ~GatedServer() { Open(); }
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  LoopbackServer& server() { return server_; }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  LoopbackServer server_;  // last: stops while the gate lives
};

// Why the child failed, or empty.
std::string ChildUses(TurnedDriver& turned, const std::shared_ptr<Outcome>& inherited,
                      const std::string& url, int silentPort) {
  std::vector<std::string> wrong;
  const std::shared_ptr<Outcome> echo = StartGet(turned.get(), url + "/child");
  if (!turned.Until([&] { return echo->Ended(); })) return "the child's exchange never ended";
  if (auto [resp, err] = echo->Get(); err || resp.body != "/child") {
    wrong.push_back("child's exchange: " + err.message() + " \"" + resp.body + "\"");
  }
  // The parent's exchange, still under way at the fork, ends in the child at once.
  if (!turned.Until([&] { return inherited->Ended(); })) return "the parent's work never ended";
  if (Error err = inherited->Get().error;
      err.kind() != ErrorKind::Canceled ||
      err.message().find("before fork()") == std::string::npos) {
    wrong.push_back("the parent's work ended with \"" + err.message() + "\"");
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  const std::shared_ptr<Outcome> late =
      StartGet(turned.get(), "http://127.0.0.1:" + std::to_string(silentPort) + "/", ctx);
  if (!turned.Until([&] { return late->Ended(); })) return "the child's deadline never came";
  if (Error err = late->Get().error; err.kind() != ErrorKind::DeadlineExceeded) {
    wrong.push_back("past its deadline: \"" + err.message() + "\"");
  }
  cancel();
  std::string text;
  for (const std::string& w : wrong) text += w + "; ";
  return text;
}

class DriverForkTest : public ::testing::TestWithParam<Turner> {};

TEST_P(DriverForkTest, ADriverUsedBeforeTheForkWorksInTheChildAndStillInTheParent) {
  GatedServer gated;
  LoopbackServer& server = gated.server();
  const SilentListener silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  TurnedDriver turned(GetParam());

  const std::shared_ptr<Outcome> warm = StartGet(turned.get(), url + "/warm");
  ASSERT_TRUE(turned.Until([&] { return warm->Ended(); }));
  ASSERT_FALSE(warm->Get().error) << warm->Get().error.message();
  // Under way at the fork, on the parent's connection.
  const std::shared_ptr<Outcome> held = StartGet(turned.get(), url + "/hold");
  ASSERT_TRUE(turned.Until([&] { return server.requests().size() == 2; }));
  const std::size_t before = server.connections();

  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (turned.loop) turned.loop->ForkedChild();
    const std::string wrong = ChildUses(turned, held, url, silent.port());
    if (!wrong.empty()) std::fprintf(stderr, "child: %s\n", wrong.c_str());
    // A driver of the child's own is closed; the parent's is left alone.
    turned.own.reset();
    _exit(wrong.empty() ? 0 : 1);
  }
  EXPECT_EQ(ExitOf(child), 0) << "see the child's standard error";

  // The parent's exchange goes on where it was, on a connection the child never touched.
  EXPECT_FALSE(held->Ended());
  gated.Open();
  ASSERT_TRUE(turned.Until([&] { return held->Ended(); }));
  EXPECT_FALSE(held->Get().error) << held->Get().error.message();
  EXPECT_EQ(held->Get().value.body, "/hold");
  const std::shared_ptr<Outcome> after = StartGet(turned.get(), url + "/after");
  ASSERT_TRUE(turned.Until([&] { return after->Ended(); }));
  EXPECT_EQ(after->Get().value.body, "/after");
  EXPECT_EQ(server.connections(), before + 1);  // the child's own
}

INSTANTIATE_TEST_SUITE_P(Turners, DriverForkTest,
                         ::testing::Values(Turner::OwnThread, Turner::Loop, Turner::Default),
                         [](const auto& info) {
                           switch (info.param) {
                             case Turner::OwnThread:
                               return std::string("OwnThread");
                             case Turner::Loop:
                               return std::string("Loop");
                             case Turner::Default:
                               return std::string("DefaultDriver");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace nimbrel::ctxhttp
