// Batches against a standard GraphQL server, over HTTP/1.1 and over HTTP/2: requests edited
// on their way out still run at once, and each member keeps its own context. Whether they
// ran at once is what the server counted, not how long they took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/batch.h"
#include "nimbrel/graphql/graphql.h"
#include "nimbrel/graphql/scalar.h"
#include "tests/support/graphql_server.h"

namespace nimbrel::graphql {
namespace {

using namespace std::chrono_literals;

// Answered after $ms milliseconds, with the X-Member header its request carried.
struct SlowQuery {
  Int Slow;
  std::optional<String> Member;
  NIMBREL_RECORD(SlowQuery, NIMBREL_FIELD(Slow, "slow(ms: $ms)"),
                 NIMBREL_FIELD(Member, "member: header(name: \"X-Member\")"))
};

// Numbers each request it sees in X-Member.
void Number(ctxhttp::Request& r, std::atomic<int>& next) {
  r.header.Set("X-Member", std::to_string(next++));
}

// A decorator written with RoundTrip alone: Transport's own RoundTripAll then sends a
// batch one request after another.
class RoundTripOnly final : public ctxhttp::Transport {
 public:
  explicit RoundTripOnly(std::shared_ptr<ctxhttp::Transport> inner) : inner_(std::move(inner)) {}
  Result<ctxhttp::Response> RoundTrip(const ctxhttp::Request& r) override {
    ctxhttp::Request copy = r;
    Number(copy, next_);
    return inner_->RoundTrip(copy);
  }

 private:
  std::shared_ptr<ctxhttp::Transport> inner_;
  std::atomic<int> next_{0};
};

// The same decorator on the forwarding base: RoundTrip numbers a request sent alone, and
// the batch reaches the inner transport whole.
class ForwardedRoundTrip final : public ctxhttp::ForwardingTransport {
 public:
  using ForwardingTransport::ForwardingTransport;
  Result<ctxhttp::Response> RoundTrip(const ctxhttp::Request& r) override {
    ctxhttp::Request copy = r;
    Number(copy, next_);
    return ForwardingTransport::RoundTrip(copy);
  }

 private:
  std::atomic<int> next_{0};
};

class Batches : public nimbrel::testing::StandardServerTest {
 protected:
  // Runs three 300 ms queries through `http` and returns the members' X-Member values.
  static std::vector<std::string> RunThree(std::shared_ptr<const ctxhttp::HttpClient> http) {
    const Client client = server().NewClient("/graphql", std::move(http));
    std::vector<SlowQuery> records(3);
    std::vector<Operation> ops;
    ops.reserve(records.size());
    for (SlowQuery& r : records) {
      ops.push_back(Operation::Query(Context::Background(), r, {{"ms", Int(300)}}));
    }
    RunAll(client, ops);
    std::vector<std::string> members;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      EXPECT_FALSE(ops[i].error) << i << ": " << ops[i].error.message();
      EXPECT_EQ(records[i].Slow.value, 300);
      members.push_back(records[i].Member ? records[i].Member->value : "none");
    }
    std::sort(members.begin(), members.end());
    return members;
  }
};

TEST_P(Batches, EditedRequestsStillRunAtOnce) {
  std::atomic<int> next{0};
  auto http = std::make_shared<const ctxhttp::HttpClient>(
      server().transport(), [&](ctxhttp::Request& r) { Number(r, next); });
  EXPECT_EQ(RunThree(http), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(server().Stats().MaxInFlight.value, 3);
}

// What the editor is for: the decorator that the headers' example once showed serialises
// the batch, which the server's count shows.
TEST_P(Batches, ADecoratorWithoutRoundTripAllRunsThemInTurn) {
  auto http = std::make_shared<const ctxhttp::HttpClient>(
      std::make_shared<RoundTripOnly>(server().transport()));
  EXPECT_EQ(RunThree(http), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(server().Stats().MaxInFlight.value, 1);
}

TEST_P(Batches, AForwardingDecoratorKeepsThemAtOnce) {
  auto http = std::make_shared<const ctxhttp::HttpClient>(
      std::make_shared<ForwardedRoundTrip>(server().transport()));
  EXPECT_EQ(RunThree(http), (std::vector<std::string>{"none", "none", "none"}));
  EXPECT_EQ(server().Stats().MaxInFlight.value, 3);
}

// A member whose context ends fails with its context's error alone; the others are
// answered as if it had not been there.
TEST_P(Batches, EachMemberKeepsItsOwnContext) {
  const Client client = server().NewClient();
  auto [shortCtx, cancelShort] = WithTimeout(Context::Background(), 200ms);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  struct Member {
    Context ctx;
    int ms;
    ErrorKind kind;
  };
  const Member members[] = {
      {Context::Background(), 500, ErrorKind::Ok},
      {shortCtx, 5000, ErrorKind::DeadlineExceeded},
      {cancelled, 500, ErrorKind::Canceled},
      {Context::Background(), 600, ErrorKind::Ok},
  };
  std::vector<SlowQuery> records(std::size(members));
  std::vector<Operation> ops;
  ops.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    ops.push_back(Operation::Query(members[i].ctx, records[i], {{"ms", Int(members[i].ms)}}));
  }
  RunAll(client, ops);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].error.kind(), members[i].kind)
        << i << ": " << ErrorKindName(ops[i].error.kind()) << " " << ops[i].error.message();
    EXPECT_EQ(records[i].Slow.value, members[i].kind == ErrorKind::Ok ? members[i].ms : 0) << i;
  }
  EXPECT_EQ(ops[1].error.message(), "context deadline exceeded");
  EXPECT_EQ(ops[2].error.message(), "context canceled");
  cancelShort();
}

NIMBREL_STANDARD_SERVER_SUITE(Batches);

}  // namespace
}  // namespace nimbrel::graphql
