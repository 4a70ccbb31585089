// Completions that throw, on each kind of driver: the exception reaches the loop that turned
// the driver, or the driver's handler on its own thread, exactly once; the driver goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "examples/epoll_loop.h"
#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/graphql/async.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/retry.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/subscription.h"
#include "tests/support/async_support.h"
#include "tests/support/loopback_server.h"

#if defined(NIMBREL_HAVE_ASIO)
#include "nimbrel/ctxhttp/asio_driver.h"
#endif

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::kPatience;
using nimbrel::testing::kViewerAnswer;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;
using nimbrel::testing::ViewerQuery;

// What reached the test, in order: the handler's or the loop's catch.
class Thrown {
 public:
  void Add(const std::exception_ptr& e) {
    std::string what;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
      what = "?";
    }
    const std::lock_guard lock(mutex_);
    texts_.push_back(what);
  }
  std::vector<std::string> texts() const {
    const std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

enum class Turner { OwnThread, Epoll, Asio };

// A driver, what turns it, and where what its completions throw lands.
class Turned {
 public:
  explicit Turned(Turner t) : turner_(t) {
    const ctxhttp::DriverOptions options{
        .onCompletionException = [this](std::exception_ptr e) { thrown.Add(e); }};
    switch (t) {
      case Turner::OwnThread:
        own_.emplace(options);
        break;
      case Turner::Epoll:
        epoll_.emplace();
        own_.emplace(*epoll_, options);
        epoll_->Attach(*own_);
        break;
      case Turner::Asio:
#if defined(NIMBREL_HAVE_ASIO)
        asio_.emplace(io_, options);
#endif
        break;
    }
  }

  ctxhttp::Driver& get() {
#if defined(NIMBREL_HAVE_ASIO)
    if (asio_) return asio_->driver();
#endif
    return *own_;
  }

  // Turns the driver until `done` holds; false when that took too long.
  bool Until(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      try {
        Turn();
      } catch (const std::exception&) {
        thrown.Add(std::current_exception());
      }
    }
    return true;
  }

  void Destroy() {
    own_.reset();
#if defined(NIMBREL_HAVE_ASIO)
    asio_.reset();
#endif
  }

  Thrown thrown;

 private:
  void Turn() {
    switch (turner_) {
      case Turner::OwnThread:
        std::this_thread::sleep_for(1ms);
        break;
      case Turner::Epoll:
        epoll_->RunOnce(5);
        break;
      case Turner::Asio:
#if defined(NIMBREL_HAVE_ASIO)
        if (io_.stopped()) io_.restart();
        io_.run_for(5ms);
#endif
        break;
    }
  }

  Turner turner_;
  std::optional<EpollLoop> epoll_;
#if defined(NIMBREL_HAVE_ASIO)
  asio::io_context io_;
#endif
  std::optional<ctxhttp::Driver> own_;  // after its loop: goes first
#if defined(NIMBREL_HAVE_ASIO)
  std::optional<ctxhttp::AsioDriver> asio_;
#endif
};

struct Tick {
  Int N;
  NIMBREL_RECORD(Tick, NIMBREL_FIELD(N))
};
struct Ticks {
  struct Tick Tick;
  NIMBREL_RECORD(Ticks, NIMBREL_FIELD(Tick, "ticks"))
};

// A coroutine whose body's exception leaves the resume that ran it.
struct Rethrowing {
  struct promise_type {
    Rethrowing get_return_object() {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { throw; }
  };
  std::coroutine_handle<promise_type> frame;  // the exception leaves it at its final point
};

Rethrowing throwAfterAwait(Async async, ViewerQuery& q) {
  (void)co_await async.Query(Context::Background(), q, useAwait);
  throw std::runtime_error("coroutine");
}

// The ways a completion is given to a driver; each throws its own name.
enum class Completer {
  Start,
  Post,
  PostAt,
  Async,
  AsyncThroughLinks,
  Coroutine,
  SubscriptionEvent
};

struct ThrowCase {
  Turner turner;
  Completer completer;
  const char* text;
};

class CompletionThrowTest : public ::testing::TestWithParam<ThrowCase> {
 protected:
  CompletionThrowTest() {
    server_.SetHandler([](const RecordedRequest& req, ServerResponse& res) {
      if (req.path == "/events") {
        res.set_content(
            "event: next\ndata: {\"data\":{\"ticks\":{\"n\":1}}}\n\n"
            "event: complete\n\n",
            "text/event-stream");
      } else {
        res.set_content(kViewerAnswer, "application/json");
      }
    });
  }

  // Starts an exchange on `driver` that throws nothing; true once it has ended right.
  bool PlainExchangeWorks(Turned& turned) {
    ViewerQuery q;
    std::optional<Error> got;
    std::mutex mutex;
    Async(client_, turned.get()).Query(Context::Background(), q, [&](Error err) {
      const std::lock_guard lock(mutex);
      got = std::move(err);
    });
    const bool ended = turned.Until([&] {
      const std::lock_guard lock(mutex);
      return got.has_value();
    });
    return ended && got->ok() && q.V.Login.value == "octo";
  }

  LoopbackServer server_;
  Client client_ = NewClient(server_.Url("/graphql"));
};

TEST_P(CompletionThrowTest, TheExceptionArrivesOnceAndTheDriverGoesOn) {
  const ThrowCase& c = GetParam();
  Turned turned(c.turner);
  ctxhttp::Driver& driver = turned.get();
  const auto thrower = [text = std::string(c.text)] { throw std::runtime_error(text); };
  ViewerQuery q;
  Client linked = client_;
  linked.Links = {NewRetry()};
  Subscription sub;
  std::optional<Rethrowing> coroutine;
  switch (c.completer) {
    case Completer::Start:
      ctxhttp::Start(driver, nullptr, ctxhttp::Request{.url = server_.Url("/graphql")},
                     [&](const Result<ctxhttp::Response>&) { thrower(); });
      break;
    case Completer::Post:
      driver.Post(thrower);
      break;
    case Completer::PostAt:
      driver.PostAt(Context::Clock::now() + 5ms, Context::Background(), thrower);
      break;
    case Completer::Async:
      Async(client_, driver).Query(Context::Background(), q, [&](const Error&) { thrower(); });
      break;
    case Completer::AsyncThroughLinks:
      Async(linked, driver).Query(Context::Background(), q, [&](const Error&) { thrower(); });
      break;
    case Completer::Coroutine:
      coroutine = throwAfterAwait(Async(client_, driver), q);
      break;
    case Completer::SubscriptionEvent:
      sub = Subscribe<Ticks>(NewClient(server_.Url("/events")), driver, Context::Background(),
                             [&](Ticks&, const Error&) { thrower(); });
      break;
  }
  ASSERT_TRUE(turned.Until([&] { return !turned.thrown.texts().empty(); }));
  if (coroutine) coroutine->frame.destroy();
  if (c.completer == Completer::SubscriptionEvent) {
    // The stream ends there: its handler saw the exception before libcurl could.
    ASSERT_TRUE(turned.Until([&] { return sub.Done(); }));
    EXPECT_EQ(sub.Wait().kind(), ErrorKind::Canceled);
    EXPECT_NE(sub.Wait().message().find("handler threw"), std::string::npos)
        << sub.Wait().message();
  }
  EXPECT_TRUE(PlainExchangeWorks(turned));
  EXPECT_EQ(turned.thrown.texts(), std::vector<std::string>{c.text});
}

// The turners this build has: Asio's only where Asio was found.
std::vector<Turner> Turners() {
  std::vector<Turner> turners{Turner::OwnThread, Turner::Epoll};
#if defined(NIMBREL_HAVE_ASIO)
  turners.push_back(Turner::Asio);
#endif
  return turners;
}

std::vector<ThrowCase> Cases() {
  const std::pair<Completer, const char*> completers[] = {
      {Completer::Start, "start"},
      {Completer::Post, "post"},
      {Completer::PostAt, "post at"},
      {Completer::Async, "async"},
      {Completer::AsyncThroughLinks, "async through links"},
      {Completer::Coroutine, "coroutine"},
      {Completer::SubscriptionEvent, "subscription event"},
  };
  std::vector<ThrowCase> cases;
  for (Turner t : Turners()) {
    for (const auto& [completer, text] : completers) cases.push_back({t, completer, text});
  }
  return cases;
}

std::string NameOf(const ::testing::TestParamInfo<ThrowCase>& info) {
  const char* turner = info.param.turner == Turner::OwnThread ? "OwnThread"
                       : info.param.turner == Turner::Epoll   ? "Epoll"
                                                              : "Asio";
  std::string name = std::string(turner) + "_";
  for (const char* p = info.param.text; *p != '\0'; ++p) {
    if (*p != ' ') name += *p;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Completions, CompletionThrowTest, ::testing::ValuesIn(Cases()), NameOf);

class DriverThrowTest : public ::testing::TestWithParam<Turner> {};

// Several exceptions in one turn leave one call each, in order; the work between them runs.
TEST_P(DriverThrowTest, EachOfSeveralExceptionsInOneTurnLeavesACallOfItsOwn) {
  Turned turned(GetParam());
  bool ran = false;
  for (const char* text : {"one", "two"}) {
    turned.get().Post([text] { throw std::runtime_error(text); });
  }
  turned.get().Post([&] { ran = true; });
  turned.get().Post([] { throw std::runtime_error("three"); });
  ASSERT_TRUE(turned.Until([&] { return turned.thrown.texts().size() == 3; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(turned.thrown.texts(), (std::vector<std::string>{"one", "two", "three"}));
}

// No caller turns a driver being destroyed: its handler takes what the last tasks throw.
TEST_P(DriverThrowTest, ADriverBeingDestroyedHandsItsTasksExceptionsToItsHandler) {
  Turned turned(GetParam());
  turned.get().Post([] { throw std::runtime_error("at the end"); });
  turned.get().PostAt(Context::Clock::now() + 1h, Context::Background(),
                      [] { throw std::runtime_error("never due"); });
  turned.Destroy();
  // Whether the driver's own thread ran the first before its destruction or not.
  EXPECT_EQ(turned.thrown.texts(), (std::vector<std::string>{"at the end", "never due"}));
}

INSTANTIATE_TEST_SUITE_P(Turners, DriverThrowTest, ::testing::ValuesIn(Turners()),
                         [](const auto& info) {
                           return std::string(info.param == Turner::OwnThread ? "OwnThread"
                                              : info.param == Turner::Epoll   ? "Epoll"
                                                                              : "Asio");
                         });

// Unhandled on the driver's own thread, an exception ends the process, as one that leaves
// any thread does, the library writing nothing of its own.
TEST(CompletionThrowDeathTest, WithoutAHandlerTheOwnThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ctxhttp::Driver driver;
        driver.Post([] { throw std::runtime_error("nobody catches this"); });
        std::this_thread::sleep_for(kPatience);
      },
      "nobody catches this");
}

}  // namespace
}  // namespace nimbrel::graphql
