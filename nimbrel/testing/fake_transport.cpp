/*
 * Plays scripted answers to requests in place of a network. A request is first read and matched
 * under a lock against the expectations set so far; the first that fits and is not used up gives
 * its answer, which becomes a course: a list of steps (head, body pieces, end) with a wait before
 * each. The course then runs outside the lock, on the calling thread or as timed tasks on a
 * driver, and a receiver turns its steps into a result, a completion or stream events.
 * Expectations, calls and mismatches share one state, so a final check can tell what went
 * unmatched or unanswered.
 */
#include "nimbrel/testing/fake_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "nimbrel/graphql/redact.h"
#include "nimbrel/json/writer.h"
#include "nimbrel/testing/internal/json_value.h"

namespace nimbrel::testing {

namespace {

using Clock = Context::Clock;
using internal::JsonValue;
using std::chrono::milliseconds;

// Differences listed in a mismatch's text; the rest are counted.
constexpr std::size_t kListed = 3;
// A document or body shown in a text is cut to about this many bytes.
constexpr std::size_t kShown = 60;
// What a stall waits for on a driver when the context has no deadline: only its end.
constexpr auto kForever = std::chrono::hours(24);

// The reason phrases of the statuses GraphQL servers answer with.
std::string statusText(int code) {
  // The array's size is written out, so a new row needs a larger count as well.
  static constexpr std::array<std::pair<int, std::string_view>, 15> kPhrases{{
      {200, "OK"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  }};
  // A code without a row gives the bare number: 404 becomes "404 Not Found", 418 just "418".
  std::string text = std::to_string(code);
  for (const auto& [known, phrase] : kPhrases) {
    if (known == code) return text + " " + std::string(phrase);
  }
  return text;
}

// Counts bytes, not characters: 60 bytes pass unchanged, 61 become the first 60 and three dots.
std::string cut(std::string_view text) {
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

// Gives a JSON string literal, quotes included. Answer::Errors builds response bodies with it, so
// the result has to stay valid JSON and not merely readable.
std::string quoted(std::string_view text) {
  std::string out;
  json::writeString(out, text, false);
  return out;
}

// One step of an answer's course, after its wait.
struct Step {
  // The kind decides which field counts: `head` for Head, `bytes` for Piece, `error` for End. An
  // End with an empty error is a success.
  enum class What { Head, Piece, End };
  What what = What::End;
  milliseconds wait{0};
  bool forever = false;  // a stall: only the context ends the wait
  ctxhttp::Response head{};
  std::string bytes{};
  Error error{};
};
using Course = std::vector<Step>;

// A course of one End step. With no head before it, Collector reports the error as the failure of
// the whole request and not of its body.
Course failed(Error error, milliseconds wait = {}) {
  Step end;
  end.wait = wait;
  end.error = std::move(error);
  return {std::move(end)};
}

// Whatever the answer, the course has exactly one End step, and it is the last. DriverRun::Turn
// relies on this: it looks at the next step without checking the index. GoAway is dealt with in
// Plan before this is called.
Course courseOf(const Answer& answer) {
  switch (answer.fault) {
    case Fault::ResetBeforeRequest:
      // The two resets differ just in text and libcurl code. Even for this one the call has
      // already been recorded and the expectation's use counted, as Plan does both first.
      return failed(
          {ErrorKind::Transport, "Send failure: Connection reset by peer", CURLE_SEND_ERROR},
          answer.delay);
    case Fault::ResetAfterRequest:
      return failed(
          {ErrorKind::Transport, "Recv failure: Connection reset by peer", CURLE_RECV_ERROR},
          answer.delay);
    case Fault::Stall: {
      // The answer's delay has no effect on the wait here: both runners look at `forever` before
      // `wait`. The error stays empty because the context, when it ends the wait, supplies its
      // own.
      Course course = failed({}, answer.delay);
      course.back().forever = true;
      return course;
    }
    default:
      break;
  }
  Course course;
  Step head;
  head.what = Step::What::Head;
  // The delay falls before the head, so it stands for a server slow to answer; the body follows
  // without a further wait unless the fault is SlowBody.
  head.wait = answer.delay;
  head.head.statusCode = answer.status;
  head.head.status = statusText(answer.status);
  head.head.header = answer.header;
  course.push_back(std::move(head));
  const std::string_view body = answer.body;
  auto piece = [&course](std::string_view bytes, milliseconds wait) {
    Step step;
    step.what = Step::What::Piece;
    step.wait = wait;
    // Copied, because the course runs after the lock is released, when the expectation that owns
    // the body may have been moved by a growing vector.
    step.bytes = std::string(bytes);
    course.push_back(std::move(step));
  };
  Error end;
  if (answer.fault == Fault::SlowBody) {
    const std::size_t pieces = std::max<std::size_t>(answer.pieces, 1);
    // Rounded up, so that no bytes are left over: 10 bytes in 4 pieces give a size of 3 and pieces
    // of 3, 3, 3 and 1. Short bodies can give fewer pieces than asked: 5 bytes in 4 give 2, 2 and
    // 1. An empty body gives none.
    const std::size_t size = (body.size() + pieces - 1) / pieces;
    for (std::size_t i = 0; i < pieces && i * size < body.size(); ++i) {
      // The pause lies between pieces: none before the first, which comes right after the head,
      // and none after the last.
      piece(body.substr(i * size, size), i == 0 ? milliseconds(0) : answer.pause);
    }
  } else if (answer.fault == Fault::CutBody) {
    // A cut beyond the body's end means half of it: for 11 bytes and a cut at 20, 5 are kept and
    // the error speaks of 6 remaining. A cut at exactly the body's size delivers it whole and
    // still fails, with 0 remaining.
    const std::size_t kept = answer.cutAt > body.size() ? body.size() / 2 : answer.cutAt;
    piece(body.substr(0, kept), {});
    end = Error(
        ErrorKind::Transport,
        "transfer closed with " + std::to_string(body.size() - kept) + " bytes remaining to read",
        CURLE_PARTIAL_FILE);
  } else if (!body.empty()) {
    // An empty body makes no piece, so a stream's handler gets the head and then the end, without
    // an empty OnData.
    piece(body, {});
  }
  Step last;
  last.error = std::move(end);
  course.push_back(std::move(last));
  return course;
}

// Where a course's steps go.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // False ends the course, with success.
  virtual bool Head(const ctxhttp::Response& head) = 0;
  // The bytes are a view into the running course; a receiver that needs them after the call has to
  // copy them.
  virtual bool Piece(std::string_view bytes) = 0;
  // Once, last: why the course ended (success when as scripted).
  virtual void End(const Error& err) = 0;
};

// Gathers a course into what RoundTrip returns.
class Collector final : public Receiver {
 public:
  bool Head(const ctxhttp::Response& head) override {
    // Replaces the whole value, body included, so the head has to come before the first piece.
    result_.value = head;
    headed_ = true;
    return true;
  }
  bool Piece(std::string_view bytes) override {
    result_.value.body += bytes;
    return true;
  }
  void End(const Error& err) override {
    // Once a head has arrived the response counts as received and an error belongs to its body.
    // Without one the request itself failed, and even a successful end is turned into an error, so
    // that an empty response cannot pass for an answer.
    if (headed_) {
      result_.value.bodyError = err;
    } else {
      result_.error = err.ok() ? Error("the answer ended before its status") : err;
    }
  }
  // Moves the result out, so it is to be called once, after End.
  Result<ctxhttp::Response> take() { return std::move(result_); }

 private:
  Result<ctxhttp::Response> result_;
  bool headed_ = false;
};

// Hands a course to a driver's completion.
class Completer final : public Receiver {
 public:
  explicit Completer(ctxhttp::Completion done) : done_(std::move(done)) {}
  bool Head(const ctxhttp::Response& head) override { return collector_.Head(head); }
  bool Piece(std::string_view bytes) override { return collector_.Piece(bytes); }
  // The completion runs here, once, with the finished result. Gathering through Collector gives it
  // the same result that RoundTrip would return for the course.
  void End(const Error& err) override {
    collector_.End(err);
    done_(collector_.take());
  }

 private:
  Collector collector_;
  ctxhttp::Completion done_;
};

// Hands a course to a stream's handler.
class Streamer final : public Receiver {
 public:
  explicit Streamer(std::shared_ptr<ctxhttp::StreamHandler> handler)
      : handler_(std::move(handler)) {}
  // The handler's answer is passed on: when it returns false, perform skips the remaining steps
  // and calls OnEnd with success.
  bool Head(const ctxhttp::Response& head) override { return handler_->OnResponse(head); }
  bool Piece(std::string_view bytes) override { return handler_->OnData(bytes); }
  void End(const Error& err) override { handler_->OnEnd(err); }

 private:
  std::shared_ptr<ctxhttp::StreamHandler> handler_;
};

// Performs `step`; false when the course ends with it.
bool perform(const Step& step, Receiver& receiver) {
  // Whenever this returns false, End has been called, so a caller must stop and not call it again.
  switch (step.what) {
    case Step::What::Head:
      if (receiver.Head(step.head)) return true;
      break;
    case Step::What::Piece:
      if (receiver.Piece(step.bytes)) return true;
      break;
    case Step::What::End:
      receiver.End(step.error);
      return false;
  }
  // Reached when the receiver declined to go on, which is its own choice and therefore no error.
  receiver.End({});
  return false;
}

// Waits `wait` (or, `forever`, without end) on this thread; false once `ctx` is done.
bool sleep(const Context& ctx, milliseconds wait, bool forever) {
  // Asked even when there is nothing to wait for, so a context that is already done stops the
  // course before its next step.
  if (ctx.Done()) return false;
  if (wait <= milliseconds(0) && !forever) return true;
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool canceled = false;
  };
  // Shared with the cancel callback, which holds its own reference and so can lock the mutex
  // whenever it runs, even if this function has returned.
  auto signal = std::make_shared<Signal>();
  CancelWatch watch = ctx.OnCancel([signal] {
    const std::lock_guard<std::mutex> lock(signal->mutex);
    signal->canceled = true;
    signal->changed.notify_all();
  });
  std::optional<Clock::time_point> until = ctx.Deadline();
  // Ends at the earlier of the two times: a wait of 500 ms with a deadline in 200 ms stops after
  // 200, a wait of 100 ms after 100. An endless wait keeps the deadline, or has no time at all and
  // waits for a cancel.
  if (!forever && (!until || Clock::now() + wait < *until)) until = Clock::now() + wait;
  std::unique_lock<std::mutex> lock(signal->mutex);
  if (until) {
    // The predicate covers wakeups without cause and a cancel that came before the wait began.
    signal->changed.wait_until(lock, *until, [&] { return signal->canceled; });
  } else {
    signal->changed.wait(lock, [&] { return signal->canceled; });
  }
  // The context decides, not the way the wait ended, so that a cancel and a passed deadline both
  // count as done.
  return !ctx.Done();
}

// Blocks the calling thread for all waits. The receiver gets one End: from here when the context
// is done, otherwise from perform.
void runHere(const Course& course, const Context& ctx, Receiver& receiver) {
  for (const Step& step : course) {
    if (!sleep(ctx, step.wait, step.forever)) {
      receiver.End(ctx.Err());
      return;
    }
    if (!perform(step, receiver)) return;
  }
}

// A course on a driver: each step a task of the driver's, posted for when its wait ends.
struct DriverRun : std::enable_shared_from_this<DriverRun> {
  DriverRun(ctxhttp::Driver& d, Course c, Context x, std::unique_ptr<Receiver> r)
      : driver(d), course(std::move(c)), ctx(std::move(x)), receiver(std::move(r)) {}

  // The posted task holds a reference to the run, and nothing else does between steps. The run is
  // thus freed once a turn posts no further task.
  void Next() {
    const Step& step = course[at];
    const Clock::time_point when = Clock::now() + (step.forever ? kForever : step.wait);
    driver.PostAt(when, ctx, [self = shared_from_this(), when] { self->Turn(when); });
  }

  void Turn(Clock::time_point when) {
    // Comes before the check of the time, so that a canceled context is reported with its own
    // error and not as a shutdown.
    if (ctx.Done()) {
      receiver->End(ctx.Err());
      return;
    }
    if (Clock::now() < when) {  // the driver runs its tasks early as it shuts down
      receiver->End({ErrorKind::Canceled, "driver shut down"});
      return;
    }
    // The steps due now, at once; the next that waits, later.
    do {
      // Reading the next step is within bounds because perform returns false for the End step,
      // which is last. A body in three pieces with pauses takes three tasks: head and first piece,
      // second piece, third piece and end.
      if (!perform(course[at++], *receiver)) return;
    } while (course[at].wait <= milliseconds(0) && !course[at].forever);
    Next();
  }

  // Held by reference: the driver has to outlive the run.
  ctxhttp::Driver& driver;
  Course course;
  std::size_t at = 0;
  Context ctx;
  std::unique_ptr<Receiver> receiver;
};

void runOn(ctxhttp::Driver& driver, Course course, const Context& ctx,
           std::unique_ptr<Receiver> receiver) {
  // Needs make_shared, since Next calls shared_from_this. The first step is posted like the
  // others, even when it has no wait.
  std::make_shared<DriverRun>(driver, std::move(course), ctx, std::move(receiver))->Next();
}

// A stream's bound on silence: a wait past it ends the stream there.
void boundSilence(Course& course, milliseconds idle) {
  if (idle <= milliseconds(0)) return;
  // Compares single waits, not their sum. With a bound of 100 ms, waits of 80 and 80 pass; in 80
  // and 150 the second is replaced by a failure after 100 ms. A wait equal to the bound passes.
  for (std::size_t i = 0; i < course.size(); ++i) {
    if (course[i].forever || course[i].wait > idle) {
      // Drops the late step and all after it; the failure put in their place is an End, so the
      // course still closes with one.
      course.resize(i);
      course.push_back(failed({ErrorKind::DeadlineExceeded,
                               "stream idle for " + std::to_string(idle.count()) + " ms"},
                              idle)
                           .back());
      return;
    }
  }
}

}  // namespace

// Answers -------------------------------------------------------------------------------

Answer Answer::Data(std::string_view data) {
  // The data is inserted as it is and must be valid JSON: {"id":1} gives {"data":{"id":1}}.
  return Json(200, R"({"data":)" + std::string(data) + "}");
}

// Messages are plain text and get quoted here. The status is 200 because the failure is told in
// the body: "a" gives {"data":null,"errors":[{"message":"a"}]}.
Answer Answer::Errors(std::span<const std::string> messages) {
  std::string body = R"({"data":null,"errors":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body += ',';
    body += R"({"message":)" + quoted(messages[i]) + "}";
  }
  return Json(200, body + "]}");
}

Answer Answer::Errors(std::initializer_list<std::string_view> messages) {
  const std::vector<std::string> texts(messages.begin(), messages.end());
  // The span picks the other overload; it views `texts`, which lives until the answer, with its
  // own copy, is built.
  return Errors(std::span<const std::string>(texts));
}

Answer Answer::Json(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.header.Set("Content-Type", "application/json");
  answer.body = std::move(body);
  return answer;
}

Answer Answer::Status(int status, std::string body) {
  Answer answer;
  answer.status = status;
  answer.header.Set("Content-Type", "text/plain");
  answer.body = std::move(body);
  return answer;
}

Answer Answer::Events(std::span<const std::string> data) {
  Answer answer;
  answer.header.Set("Content-Type", "text/event-stream");
  for (const std::string& item : data) {
    // A blank line closes an event and a line break ends its data field, so an item must be JSON
    // on a single line.
    answer.body += "event: next\ndata: {\"data\":" + item + "}\n\n";
  }
  // Added even when there are no items, so the stream closes in an orderly way.
  answer.body += "event: complete\ndata:\n\n";
  return answer;
}

Answer Answer::Events(std::initializer_list<std::string_view> data) {
  const std::vector<std::string> texts(data.begin(), data.end());
  return Events(std::span<const std::string>(texts));
}

Answer Answer::Failure(Fault fault) {
  Answer answer;
  answer.fault = fault;
  return answer;
}

// Works on a copy, as do the two below: calls can be chained and one base answer reused for
// several expectations.
Answer Answer::WithHeader(std::string name, std::string value) const {
  Answer answer = *this;
  answer.header.Set(std::move(name), std::move(value));
  return answer;
}

Answer Answer::WithDelay(milliseconds wait) const {
  Answer answer = *this;
  answer.delay = wait;
  return answer;
}

// An answer has one fault, so a later call replaces an earlier. The resets and the stall ignore
// status, header and body; SlowBody and CutBody use them.
Answer Answer::WithFault(Fault f) const {
  Answer answer = *this;
  answer.fault = f;
  return answer;
}

// The fake --------------------------------------------------------------------------------

struct FakeTransport::State {
  // An empty field of `match` sets no condition, and those that are set must all hold. `document`
  // and `variables` are its prepared forms, made once in Expect.
  struct Expectation {
    Match match;
    std::string document;  // squeezed
    JsonValue variables;
    Answer answer;
    int times = 1;
    int uses = 0;

    [[nodiscard]] bool usedUp() const { return times != kAnyTimes && uses >= times; }

    [[nodiscard]] std::string Describe() const {
      std::vector<std::string> parts;
      if (!match.operation.empty()) parts.push_back("operation " + quoted(match.operation));
      if (!match.document.empty()) parts.push_back("document " + quoted(cut(document)));
      if (!match.variables.empty()) parts.push_back("variables " + internal::Compact(variables));
      if (parts.empty()) return "any call";
      std::string text = parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
      return text;
    }

    // What keeps `call` from matching: the conditions that fail, each with its details.
    [[nodiscard]] std::vector<std::string> Differences(const Call& call,
                                                       const JsonValue& vars) const {
      // An empty list means a match. Plan selects by it and Mismatch explains by it, so the choice
      // and its explanation follow the same rules.
      std::vector<std::string> out;
      if (!match.operation.empty() && call.operation != match.operation) {
        out.push_back("operation is " + quoted(call.operation) + ", expected " +
                      quoted(match.operation));
      }
      if (!match.document.empty()) {
        const std::string got = internal::SqueezeDocument(call.document);
        if (got != document) {
          // Given both ends, std::mismatch stops at the shorter text, so `at` is within both and
          // neither substr can throw. The excerpt starts up to 8 bytes earlier for context: a
          // difference at byte 20 shows 24 bytes from byte 12, one at byte 5 starts at 0.
          const std::size_t at =
              std::mismatch(got.begin(), got.end(), document.begin(), document.end()).first -
              got.begin();
          const std::size_t from = at < 8 ? 0 : at - 8;
          out.push_back("document has " + quoted(cut(got.substr(from, 24))) + " at byte " +
                        std::to_string(from) + ", expected " +
                        quoted(cut(document.substr(from, 24))));
        }
      }
      if (!match.variables.empty()) internal::Differences(vars, variables, "variables", out);
      return out;
    }
  };

  explicit State(Options o) : options(std::move(o)) {}

  Call Read(const ctxhttp::Request& request, std::string_view body, bool stream,
            JsonValue& vars) const {
    Call call;
    call.method = request.method;
    call.url = request.url;
    call.header = request.header;
    // Masking comes before reading, so the recorded operation, document and variables come from
    // the masked body. An expectation on a masked variable therefore has to give the masked value.
    call.body = options.maskedNames.empty() ? std::string(body)
                                            : graphql::MaskSecretValues(body, options.maskedNames);
    call.stream = stream;
    internal::GraphQLRequest read = internal::ReadGraphQLRequest(call.body);
    call.operation = std::move(read.operation);
    call.document = std::move(read.document);
    vars = std::move(read.variables);
    call.variables = internal::Compact(vars);
    return call;
  }

  static std::string DescribeCall(const Call& call, bool withDocument) {
    // With neither an operation nor a document there is nothing to name, so the start of the body
    // is shown.
    if (call.operation.empty() && call.document.empty()) {
      return "a body that is no GraphQL request: " + quoted(cut(call.body));
    }
    std::string text = "operation " + quoted(call.operation);
    if (withDocument) text += ", document " + quoted(cut(internal::SqueezeDocument(call.document)));
    return text + ", variables " + call.variables;
  }

  // The text of a call that matched nothing: the call, the nearest expectation and what
  // differs. Called under the lock.
  std::string Mismatch(const Call& call, const JsonValue& vars) const {
    if (expectations.empty()) {
      return "no expectation matches " + DescribeCall(call, false) + "; none is set";
    }
    // Nearest: the same operation before the same document before the fewest differences
    // of the variables; the earliest of equals.
    std::size_t nearest = 0;
    // The largest value, so the first expectation is taken whatever its distance; the strict
    // comparison below then keeps the earlier of equals.
    auto best = static_cast<std::size_t>(-1);
    std::vector<std::string> differences;
    for (std::size_t i = 0; i < expectations.size(); ++i) {
      const Expectation& e = expectations[i];
      std::vector<std::string> found = e.Differences(call, vars);
      std::size_t distance = found.size();
      // The extra weights make the ranking. A wrong operation alone gives 1 + 1000 = 1001; the
      // right operation with a wrong document and two wrong variables gives 3 + 100 = 103 and is
      // nearer.
      if (!e.match.operation.empty() && call.operation != e.match.operation) distance += 1000;
      if (!e.match.document.empty() && internal::SqueezeDocument(call.document) != e.document) {
        distance += 100;
      }
      if (distance < best) {
        best = distance;
        nearest = i;
        differences = std::move(found);
      }
    }
    const Expectation& e = expectations[nearest];
    // Numbers count from 1 in the order of the Expect calls, as in Verify, while Uses takes an
    // index from 0.
    std::string text = "no expectation matches " + DescribeCall(call, !e.match.document.empty()) +
                       "; nearest is #" + std::to_string(nearest + 1) + " (" + e.Describe() + "): ";
    // An expectation without differences would have been chosen by Plan if it had uses left, so
    // being used up is the one reason remaining.
    if (differences.empty()) {
      return text + "used up after " + std::to_string(e.uses) + (e.uses == 1 ? " call" : " calls");
    }
    for (std::size_t i = 0; i < differences.size() && i < kListed; ++i) {
      if (i > 0) text += "; ";
      text += differences[i];
    }
    if (differences.size() > kListed) {
      text += "; and " + std::to_string(differences.size() - kListed) + " more";
    }
    return text;
  }

  // The course of the next call: the expectation it matches, or the failure of none.
  Course Plan(const ctxhttp::Request& request, std::string_view body, bool stream) {
    JsonValue vars;
    Call call = Read(request, body, stream, vars);
    std::string mismatch;
    {
      // One lock covers recording, matching and counting, so two calls at once cannot both take
      // the last use of an expectation.
      const std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(call);
      // A GoAway answer uses up one use and the same call is matched again, once. GoAway set for
      // one call followed by a data answer thus serves a single call with the data and counts a
      // use of each; a second GoAway in a row fails the call. It is recorded once either way.
      for (int refusals = 0;; ++refusals) {
        // The earliest expectation with uses left wins, so equal matches set one after another
        // answer successive calls in turn.
        auto e = std::find_if(expectations.begin(), expectations.end(), [&](const Expectation& x) {
          return !x.usedUp() && x.Differences(call, vars).empty();
        });
        if (e == expectations.end()) {
          mismatch = Mismatch(call, vars);
          mismatches.push_back(mismatch);
          break;
        }
        ++e->uses;
        if (e->answer.fault != Fault::GoAway) return courseOf(e->answer);
        if (refusals == 1) {
          return failed({ErrorKind::Transport, "Stream error in the HTTP/2 framing layer",
                         CURLE_HTTP2_STREAM},
                        e->answer.delay);
        }
      }
    }
    // Called after the lock is released, so the callback can ask this fake for its calls or
    // findings without a deadlock.
    if (options.report) options.report(mismatch);
    return failed({ErrorKind::InvalidArgument, mismatch});
  }

  Options options;
  // Guards the three vectors below; `options` is read without it.
  mutable std::mutex mutex;
  std::vector<Expectation> expectations;
  std::vector<Call> calls;
  std::vector<std::string> mismatches;
};

FakeTransport::FakeTransport() : FakeTransport(Options{}) {}
FakeTransport::FakeTransport(Options options)
    : state_(std::make_shared<State>(std::move(options))) {}
FakeTransport::~FakeTransport() = default;

void FakeTransport::Expect(Match match, Answer answer, int times) {
  State::Expectation e;
  // Prepared before the lock is taken, and before `match` is moved away below.
  e.document = internal::SqueezeDocument(match.document);
  if (!match.variables.empty()) {
    auto [vars, err] = internal::ParseJson(match.variables);
    // Variables that do not read as JSON match no call, and every mismatch says why.
    if (err) {
      e.variables.scalar = "(not JSON: " + err.message() + ")";
    } else {
      e.variables = std::move(vars);
    }
  }
  e.match = std::move(match);
  e.answer = std::move(answer);
  e.times = times;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->expectations.push_back(std::move(e));
}

std::vector<Call> FakeTransport::Calls() const {
  // Returns a copy made under the lock, as calls on other threads may still be adding to the
  // vector.
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

int FakeTransport::Uses(std::size_t index) const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  // An index past the last expectation gives 0, the same as one not yet used.
  return index < state_->expectations.size() ? state_->expectations[index].uses : 0;
}

std::vector<std::string> FakeTransport::Verify() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  // Starts with the calls that matched nothing, then adds expectations that fell short, such as
  // "answered 1 of its 3 calls". Nothing is cleared, so asking again repeats the findings.
  std::vector<std::string> findings = state_->mismatches;
  for (std::size_t i = 0; i < state_->expectations.size(); ++i) {
    const State::Expectation& e = state_->expectations[i];
    // With kAnyTimes no number of calls is owed, so even none is fine.
    if (e.times == kAnyTimes || e.uses >= e.times) continue;
    findings.push_back("expectation #" + std::to_string(i + 1) + " (" + e.Describe() +
                       ") answered " + std::to_string(e.uses) + " of its " +
                       std::to_string(e.times) + (e.times == 1 ? " call" : " calls"));
  }
  return findings;
}

Result<ctxhttp::Response> FakeTransport::RoundTrip(const ctxhttp::Request& request) {
  const Course course = state_->Plan(request, request.body, false);
  Collector collector;
  runHere(course, request.ctx, collector);
  return collector.take();
}

std::vector<Result<ctxhttp::Response>> FakeTransport::RoundTripAll(
    std::span<const ctxhttp::Request> requests) {
  // Matched in the batch's order, then answered at once, each under its own context.
  std::vector<Course> courses;
  courses.reserve(requests.size());
  for (const ctxhttp::Request& request : requests) {
    courses.push_back(state_->Plan(request, request.body, false));
  }
  // Sized in advance: each thread writes its own element, which needs no lock, and the results
  // keep the order of the requests.
  std::vector<Result<ctxhttp::Response>> results(requests.size());
  std::vector<std::thread> threads;
  threads.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. With a
    // thread per request the waits overlap: three delays of 100 ms take about 100 ms together.
    threads.emplace_back([&, i] {
      Collector collector;
      runHere(courses[i], requests[i].ctx, collector);
      results[i] = collector.take();
    });
  }
  // The threads refer to locals of this function, so all must end before it returns.
  for (std::thread& thread : threads) thread.join();
  return results;
}

void FakeTransport::Begin(ctxhttp::Driver& driver, ctxhttp::Request request,
                          ctxhttp::Completion done) {
  // Matched now, on the caller's thread, so uses are counted in the order of the Begin calls. The
  // run itself holds nothing of the fake's state.
  Course course = state_->Plan(request, request.body, false);
  runOn(driver, std::move(course), request.ctx, std::make_unique<Completer>(std::move(done)));
}

void FakeTransport::Stream(ctxhttp::Driver& driver, ctxhttp::Request request, std::string body,
                           std::shared_ptr<ctxhttp::StreamHandler> handler,
                           ctxhttp::StreamOptions options) {
  Course course = state_->Plan(request, body, true);
  // The bound comes before the delay is added, so the delay does not count as silence: with an
  // idle bound of 100 ms and a delay of 300 ms, a prompt answer still arrives, after 300 ms.
  // front() is valid because a course has at least its End.
  boundSilence(course, options.idle);
  course.front().wait += options.delay;
  runOn(driver, std::move(course), request.ctx, std::make_unique<Streamer>(std::move(handler)));
}

}  // namespace nimbrel::testing
