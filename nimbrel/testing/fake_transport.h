// A scripted transport for the tests of code that uses the GraphQL client: no server and
// no socket. Each expectation says what a call carries (its operation's name, document or
// variables) and how it is answered (data, an error list, a status, header fields, a delay
// or a fault). Every path of the client goes through it: Query and Mutate, RunAll, Async
// on a driver, and subscriptions over server-sent events.
//
//   auto fake = std::make_shared<testing::FakeTransport>();
//   fake->Expect({.operation = "viewer", .variables = R"({"login":"ann"})"},
//                testing::Answer::Data(R"({"viewer":{"name":"Ann"}})"));
//   auto client = graphql::NewClient("http://api.test/graphql",
//                                    std::make_shared<const ctxhttp::HttpClient>(fake));
//   ...  // the code under test runs its queries through `client`
//   for (const std::string& finding : fake->Verify()) report(finding);
//
// A call that matches no expectation fails with an error (kind InvalidArgument, which no
// retry repeats and which ends a subscription) whose one line shows the call and the
// nearest expectation (the same operation before the same document before the fewest
// differences of the variables), and what differs:
//
//   no expectation matches operation "viewer", variables {"login":"bob"}; nearest is #1
//   (operation "viewer", variables {"login":"ann"}): variables.login is "bob", expected "ann"
//
// The same text goes to the report function given at construction, as it happens (a test
// framework's failure call fits), and stays among Verify()'s findings.
//
// Thread-safety: every member may be called from several threads at once; calls are
// matched in the order they arrive, a batch's in its order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/driver.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/ctxhttp/stream.h"

namespace nimbrel::testing {

// What a call must carry to match; an empty member matches anything.
struct Match {
  // The request's "operationName", or, for an operation without a name, its first root
  // field's ("viewer"): the name the client's links see.
  std::string operation{};
  // The document, blanks and commas between its tokens ignored.
  std::string document{};
  // The variables as JSON text, equal as JSON values (members in any order); "{}" matches
  // a call without variables.
  std::string variables{};
};

// What goes wrong on the way, as the default transport reports it.
enum class Fault {
  None,
  // The connection drops before the server reads the request: Transport error, code 55,
  // "Send failure: Connection reset by peer".
  ResetBeforeRequest,
  // The server reads the request, then drops the connection without an answer: Transport
  // error, code 56, "Recv failure: Connection reset by peer".
  ResetAfterRequest,
  // Nothing comes until the request's context ends: its error.
  Stall,
  // The status and header come, then the body in Answer::pieces pieces, Answer::pause
  // apart; a context that ends meanwhile cuts the body there (Response::bodyError).
  SlowBody,
  // The status and header come, then the first Answer::cutAt bytes of the body (half of it
  // by default), and the connection drops: Response::bodyError is a Transport error, code
  // 18, "transfer closed with N bytes remaining to read".
  CutBody,
  // The server's GOAWAY shows it never processed the request, so the transport sends it
  // once more, whatever its method: the next expectation that matches answers. Refused so
  // a second time, the call fails: Transport error, code 92.
  GoAway,
};

// The answer to a call that matched.
struct NIMBREL_EXPORT Answer {
  int status = 200;
  ctxhttp::Header header{};
  std::string body{};
  // The wait before anything comes (the status, or the fault); the request's context is
  // watched meanwhile.
  std::chrono::milliseconds delay{0};
  Fault fault = Fault::None;
  // SlowBody: the body's pieces and the wait before each but the first.
  std::size_t pieces = 4;
  std::chrono::milliseconds pause{20};
  // CutBody: the bytes that come before the cut; more than the body's length means half.
  std::size_t cutAt = static_cast<std::size_t>(-1);

  // 200 with {"data":DATA}; `data` is JSON text.
  static Answer Data(std::string_view data);
  // 200 with {"data":null,"errors":[{"message":...},...]}, one entry for each message: the
  // standard error shape, which a client made with ErrorShape::Standard reads.
  static Answer Errors(std::span<const std::string> messages);
  static Answer Errors(std::initializer_list<std::string_view> messages);
  // `status` with `body` as application/json.
  static Answer Json(int status, std::string body);
  // `status` with `body` as text/plain.
  static Answer Status(int status, std::string body = {});
  // 200 as text/event-stream: a `next` event for each data (JSON text, each the payload's
  // "data"), then `complete`.
  static Answer Events(std::span<const std::string> data);
  static Answer Events(std::initializer_list<std::string_view> data);
  // Nothing but `fault` (Stall, either reset, GoAway).
  static Answer Failure(Fault fault);

  // The same answer with one thing more.
  [[nodiscard]] Answer WithHeader(std::string name, std::string value) const;
  [[nodiscard]] Answer WithDelay(std::chrono::milliseconds wait) const;
  [[nodiscard]] Answer WithFault(Fault f) const;
};

// Uses of an expectation without a bound.
inline constexpr int kAnyTimes = -1;

// A call as the fake saw it.
struct Call {
  std::string operation;  // as Match::operation; empty for a body that is no GraphQL request
  std::string document;
  std::string variables;  // as JSON text, members sorted; "{}" without variables
  std::string method;
  std::string url;
  ctxhttp::Header header;
  std::string body;
  bool stream = false;  // a subscription's (Transport::Stream)
};

class NIMBREL_EXPORT FakeTransport final : public ctxhttp::Transport {
 public:
  // Hears each mismatch's text as it happens; may be empty.
  using Report = std::function<void(std::string_view)>;

  struct Options {
    Report report{};
    // Variables named so (graphql::kSecretNames, say) are masked in the calls, before they
    // are matched, kept and shown: their values never reach a test's output. A recording
    // replays through such a fake.
    std::vector<std::string> maskedNames{};
  };

  FakeTransport();
  explicit FakeTransport(Options options);
  ~FakeTransport() override;
  FakeTransport(const FakeTransport&) = delete;
  FakeTransport& operator=(const FakeTransport&) = delete;

  // Adds an expectation that answers up to `times` calls (kAnyTimes: any number). A call
  // goes to the earliest expectation added that matches it and has uses left.
  void Expect(Match match, Answer answer, int times = 1);

  // Every call so far, in the order they arrived.
  [[nodiscard]] std::vector<Call> Calls() const;
  // How many calls expectation `index` (from 0, in the order added; texts number them
  // from 1) answered.
  [[nodiscard]] int Uses(std::size_t index) const;
  // What went wrong: each call that matched nothing, then each expectation that answered
  // fewer calls than it asked for. Empty when all went as scripted.
  [[nodiscard]] std::vector<std::string> Verify() const;

  Result<ctxhttp::Response> RoundTrip(const ctxhttp::Request& request) override;
  std::vector<Result<ctxhttp::Response>> RoundTripAll(
      std::span<const ctxhttp::Request> requests) override;
  void Begin(ctxhttp::Driver& driver, ctxhttp::Request request, ctxhttp::Completion done) override;
  void Stream(ctxhttp::Driver& driver, ctxhttp::Request request, std::string body,
              std::shared_ptr<ctxhttp::StreamHandler> handler,
              ctxhttp::StreamOptions options) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel::testing
