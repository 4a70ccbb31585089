// A process that forks: parent and child exchange at the same time and each sees only its
// own answers, over connections of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/http.h"
#include "tests/support/loopback_server.h"

namespace nimbrel::ctxhttp {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::LoopbackServer;
using nimbrel::testing::RecordedRequest;
using nimbrel::testing::ServerResponse;

constexpr int kExchanges = 200;

// The first exchange of `side` whose answer is not the body it sent, or nullopt when every
// one came back right.
std::optional<std::string> FirstWrongAnswer(const HttpClient* client, const std::string& url,
                                            const std::string& side) {
  for (int i = 0; i < kExchanges; ++i) {
    const std::string body = side + " " + std::to_string(i);
    // An answer another process took would otherwise leave this one waiting for ever.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    auto [resp, err] = Post(ctx, client, url, "text/plain", body);
    cancel();
    if (err) return body + ": " + err.message();
    if (resp.body != body) return body + ": answered \"" + resp.body + "\"";
  }
  return std::nullopt;
}

struct ForkCase {
  const char* name;
  bool https;
  bool defaultTransport;  // the process-wide one; otherwise a transport of the test's own
};

class ForkTest : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkTest, ParentAndChildEachReadTheirOwnAnswers) {
  const ForkCase& c = GetParam();
  LoopbackServer server({.https = c.https});
  server.SetHandler([](const RecordedRequest& req, ServerResponse& res) {
    res.set_content(req.body, "text/plain");
  });
  std::unique_ptr<HttpClient> own;
  if (!c.defaultTransport) {
    own = std::make_unique<HttpClient>(
        NewTransport({.caFile = c.https ? server.caFile() : std::string()}));
  }
  const HttpClient* client = own.get();
  const std::string url = server.Url("/echo");
  // The parent's connection, and over HTTPS its TLS session, exist before the fork.
  ASSERT_EQ(FirstWrongAnswer(client, url, "warm-up"), std::nullopt);
  const std::size_t before = server.connections();

  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::optional<std::string> wrong = FirstWrongAnswer(client, url, "child");
    // Dropping the transport closes the child's own connection and leaves the parent's be.
    own.reset();
    if (wrong) std::fprintf(stderr, "child: %s\n", wrong->c_str());
    _exit(wrong ? 1 : 0);
  }
  const std::optional<std::string> wrong = FirstWrongAnswer(client, url, "parent");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(wrong, std::nullopt);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child read a wrong answer (see its standard error)";

  // The parent still has its connection: the child opened one of its own and closed none.
  EXPECT_EQ(FirstWrongAnswer(client, url, "after"), std::nullopt);
  EXPECT_EQ(server.connections(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, ForkTest,
                         ::testing::Values(ForkCase{"DefaultHttp", false, true},
                                           ForkCase{"OwnHttp", false, false},
                                           ForkCase{"OwnHttps", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbrel::ctxhttp
