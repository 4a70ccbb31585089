#include "nimbrel/graphql/chain.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/base/internal/saturate.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/failure.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/internal/chain_run.h"
#include "nimbrel/graphql/internal/request_form.h"
#include "nimbrel/graphql/internal/shared_exchange.h"
#include "nimbrel/graphql/query.h"

namespace nimbrel::graphql {

void Link::Before(Attempt& /*attempt*/) {}
Verdict Link::After(const Attempt& /*attempt*/, const Outcome& /*outcome*/) { return {}; }

// The parameters are the interface's, taken by value for the links that keep them.
void Link::BeforeOn(ctxhttp::Driver& /*driver*/, Attempt& attempt,
                    std::function<void()> resume) {  // NOLINT(performance-unnecessary-value-param)
  Before(attempt);
  resume();
}
void Link::AfterOn(
    ctxhttp::Driver& /*driver*/, const Attempt& attempt, const Outcome& outcome,
    std::function<void(Verdict)> resume) {  // NOLINT(performance-unnecessary-value-param)
  resume(After(attempt, outcome));
}

std::optional<std::chrono::seconds> RetryAfterOf(const Error& err) {
  if (const auto* failure = dynamic_cast<const CallFailure*>(err.detail())) {
    return RetryAfterOf(failure->last());
  }
  const ctxhttp::Response* response = ResponseOf(err);
  if (response == nullptr || (response->statusCode != 429 && response->statusCode != 503)) {
    return std::nullopt;
  }
  return ctxhttp::RetryAfter(response->header);
}

const Error* LastFailureOf(const Error& err) {
  const auto* failure = dynamic_cast<const CallFailure*>(err.detail());
  if (failure == nullptr) return nullptr;
  const ErrorKind kind = err.kind();
  return kind == ErrorKind::Canceled || kind == ErrorKind::DeadlineExceeded ? &failure->last()
                                                                            : nullptr;
}

namespace {

using Clock = Context::Clock;

// Sleeps until `until`, or less when one of `contexts` is cancelled meanwhile.
void sleepUntil(const std::vector<const Context*>& contexts, Clock::time_point until) {
  // Shared with the cancel functions, which may still run after their watches are gone.
  struct Waker {
    std::mutex mutex;
    std::condition_variable wake;
    bool canceled = false;
  };
  auto waker = std::make_shared<Waker>();
  std::vector<CancelWatch> watches;
  watches.reserve(contexts.size());
  for (const Context* ctx : contexts) {
    watches.push_back(ctx->OnCancel([waker] {
      {
        const std::lock_guard lock(waker->mutex);
        waker->canceled = true;
      }
      waker->wake.notify_all();
    }));
  }
  std::unique_lock lock(waker->mutex);
  waker->wake.wait_until(lock, until, [&] { return waker->canceled; });
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first root field's name: what follows the document's first brace (variable
// declarations hold none).
std::string_view rootField(std::string_view document) {
  std::size_t begin = document.find('{');
  if (begin == std::string_view::npos) return {};
  ++begin;
  while (begin < document.size() && document[begin] == ' ') ++begin;
  std::size_t end = begin;
  while (end < document.size() && isNameByte(document[end])) ++end;
  return document.substr(begin, end - begin);
}

// One call through the chain, from its first attempt to its result.
struct Call {
  Call(OperationKind k, const TypedValue& value, const Variables& vars, const Context& c,
       std::string_view endpoint, std::string_view operationName, std::size_t links)
      : kind(k),
        v(value),
        variables(vars),
        ctx(c),
        url(endpoint),
        operationName(operationNameOf(v, operationName)),
        asked(links, 0) {}

  OperationKind kind;
  const TypedValue& v;
  const Variables& variables;
  const Context& ctx;
  std::string_view url;
  std::string operationName;  // as sent: empty for an operation without one
  std::string document;
  std::string name;  // the operation's, or its first root field's
  std::string body;
  // The client's request form (request_form.h), when it is not the plain one.
  std::string variablesJson;
  std::string hash;             // a persisted query's
  std::string_view documentId;  // the client's map holds it
  bool withDocument = true;     // false while the hash or the id stands in for the document
  std::string sending;          // the body of the attempt in that form
  std::string parameters;       // its URL parameters, for a GET
  bool get = false;             // whether the attempt goes as GET
  int number = 0;
  std::chrono::nanoseconds waited{};
  std::vector<int> asked;  // per link
  ctxhttp::Header header;
  Clock::time_point due{};
  Error last;  // of the latest attempt
  bool done = false;
  Error result;
  internal::Seat seat;  // in a flight, once the call shares one

  Attempt attempt() {
    return {kind,   name,   document, variables, ctx, url,
            number, waited, 0,        header,    {},  get ? "GET" : "POST"};
  }
};

// The call's error once its context ended before a due attempt: the context's own, with
// the last attempt's failure kept.
Error ended(const Error& why, const Error& last, int attempts) {
  std::string message = why.message() + " after " + std::to_string(attempts) +
                        (attempts == 1 ? " attempt" : " attempts") + "; last: " + last.message();
  return {why.kind(), std::move(message), 0, std::make_shared<const CallFailure>(last, attempts)};
}

}  // namespace

class Chain::Runner {
 public:
  explicit Runner(const Client& client) : client_(client) {}

  // The request of the call's next attempt, after every link's Before; false when the call
  // has ended instead (its context is done).
  bool Begin(Call& call, ctxhttp::Request& request) {
    if (!Open(call)) return false;
    Attempt a = call.attempt();
    for (std::size_t i = 0; i < client_.Links.size(); ++i) {
      a.asked = call.asked[i];
      client_.Links[i]->Before(a);
      if (a.failure) return End(call, a.failure);
    }
    return Made(call, request);
  }

  // The call's body and document, written once; false when they cannot be, which ends it.
  static bool Prepare(const Client& client, Call& call) {
    if (Error err =
            client.prepare(Client::typeOf(call.kind), call.v, call.variables, call.operationName,
                           call.body, client.Form.plain(), &call.document)) {
      return End(call, std::move(err));
    }
    call.name =
        call.operationName.empty() ? std::string(rootField(call.document)) : call.operationName;
    return true;
  }

  // The start of the call's next attempt, before the links' Before; false when the call has
  // ended instead.
  bool Open(Call& call) {
    if (call.number > 0 && call.ctx.Done()) {
      return End(call, ended(call.ctx.Err(), call.last, call.number));
    }
    if (client_.Form.plain()) {
      if (call.number > 0) client_.logRequest(call.body);
    } else {
      Form(call);
      call.get = client_.sendsAsGet(Client::typeOf(call.kind), call.parameters);
      client_.logRequest(call.get ? call.parameters : call.sending);
    }
    ++call.number;
    call.header = {};
    return true;
  }

  // The attempt's request, once the links' Before have set its header.
  bool Made(Call& call, ctxhttp::Request& request) {
    const bool plain = client_.Form.plain();
    auto [made, err] = client_.newRequest(call.ctx, Client::typeOf(call.kind),
                                          plain ? call.body : call.sending, call.parameters);
    if (err) return End(call, err);
    for (const auto& [name, value] : call.header) made.header.Set(name, value);
    request = std::move(made);
    return true;
  }

  // Takes the attempt's outcome: the call ends, or is due again after the links' wait.
  void Complete(Call& call, const Result<ctxhttp::Response>& sent) {
    Error err = client_.finish(sent, call.v);
    const Outcome outcome = outcomeOf(sent, err, call.seat);
    Verdict verdict;
    Attempt a = call.attempt();
    for (std::size_t i = client_.Links.size(); i-- > 0;) {
      a.asked = call.asked[i];
      Take(call, i, client_.Links[i]->After(a, outcome), verdict);
    }
    Resend(client_, call, err, verdict);
    Conclude(call, std::move(err), verdict);
  }

  // The client's form for a call just prepared: which of the document, its hash or its id
  // goes.
  static void Shape(const Client& client, Call& call) {
    const RequestForm& form = client.Form;
    if (form.plain()) return;
    // Encodes as the body did: it cannot fail now.
    if (!call.variables.empty())
      (void)internal::AppendVariables(call.variablesJson, call.variables);
    if (const auto id = form.documentIds.find(call.operationName);
        !call.operationName.empty() && id != form.documentIds.end()) {
      call.documentId = id->second;
      call.withDocument = false;
    } else if (form.persistedQueries && call.kind == OperationKind::Query &&
               client.persisted->Supported()) {
      call.hash =
          client.persisted->Hash(call.v.type(), call.operationName, call.variables, call.document);
      call.withDocument = false;
    }
  }

  // A persisted query the server did not know goes once more with its document, at once;
  // never a third time.
  static void Resend(const Client& client, Call& call, const Error& err, Verdict& verdict) {
    if (call.hash.empty() || call.withDocument) return;
    const internal::Miss miss = internal::MissOf(err);
    if (miss == internal::Miss::None) return;
    if (miss == internal::Miss::NotSupported) {
      client.persisted->Unsupported();
      call.hash.clear();  // such a server refuses the extension itself
    }
    call.withDocument = true;
    verdict.again = true;
  }

  static Outcome outcomeOf(const Result<ctxhttp::Response>& sent, const Error& err,
                           const internal::Seat& seat) {
    const bool responded = !sent.error;
    return {responded ? sent.value.statusCode : 0, responded ? &sent.value.header : nullptr,
            responded ? &sent.value.timings : nullptr, err, seat.joined()};
  }

  // Adds link `i`'s verdict to the attempt's.
  static void Take(Call& call, std::size_t i, const Verdict& v, Verdict& verdict) {
    if (!v.again || call.seat.joined()) return;
    ++call.asked[i];
    verdict.again = true;
    verdict.wait = std::max(verdict.wait, v.wait);
  }

  // After every link's After: the call ends, or is due again after the links' wait.
  static void Conclude(Call& call, Error err, const Verdict& verdict) {
    call.last = err;
    if (!verdict.again) {
      End(call, std::move(err));
      return;
    }
    call.waited = verdict.wait;
    call.due = saturatingAdd(Clock::now(), verdict.wait);
    // No wait outlasts the deadline: the call ends now rather than when it comes.
    if (const auto deadline = call.ctx.Deadline(); deadline && call.due >= *deadline) {
      End(call,
          ended({ErrorKind::DeadlineExceeded, "context deadline exceeded"}, err, call.number));
    }
  }

  // Waits for the call's next attempt; false when its context ended the wait.
  bool Wait(Call& call) {
    sleepUntil({&call.ctx}, call.due);
    if (!call.ctx.Done()) return true;
    End(call, ended(call.ctx.Err(), call.last, call.number));
    return false;
  }

  // The body and URL parameters of the call's next attempt.
  void Form(Call& call) const {
    const internal::Parts parts{call.withDocument ? std::string_view(call.document) : "",
                                call.documentId, call.operationName, call.variablesJson, call.hash};
    call.sending = internal::BodyOf(parts);
    if (client_.Form.get && call.kind == OperationKind::Query) {
      call.parameters = internal::ParametersOf(parts);
    }
  }

  static bool End(Call& call, Error err) {
    call.result = std::move(err);
    call.done = true;
    call.seat.Leave();
    return false;
  }

 private:
  const Client& client_;
};

Error Chain::Run(const Client& client, const Context& ctx, OperationKind kind, const TypedValue& v,
                 const Variables& variables, std::string_view operationName) {
  Call call(kind, v, variables, ctx, client.url, operationName, client.Links.size());
  if (!Runner::Prepare(client, call)) return call.result;
  Runner::Shape(client, call);
  Runner runner(client);
  ctxhttp::Request request;
  while (runner.Begin(call, request)) {
    runner.Complete(call, client.exchange(ctx, Client::typeOf(kind), request, call.seat));
    if (call.done || !runner.Wait(call)) break;
  }
  return call.result;
}

// A call on a driver: what it owns while its attempts come and go, and the steps that take
// it from one to the next. They run on the driver's thread, but for the first attempt's
// Before, which runs on the starting thread until a link parks it.
class Chain::Driven {
 public:
  Driven(const Client& c, ctxhttp::Driver& d, OperationKind kind, const Context& context,
         const TypedValue& value, Variables vars, std::function<void(Error)> f)
      : client_(c),
        driver_(d),
        ctx_(context),
        v_(value),
        variables_(std::move(vars)),
        call_(kind, v_, variables_, ctx_, c.url, {}, c.Links.size()),
        done_(std::move(f)) {}

  static void Start(const std::shared_ptr<Driven>& s) {
    if (!Runner::Prepare(s->client_, s->call_)) {
      Posted(s);
      return;
    }
    Runner::Shape(s->client_, s->call_);
    Next(s);
  }

 private:
  using Step = void (*)(const std::shared_ptr<Driven>&);
  enum class Phase { Idle, Inside, ResumedInside, Parked, Abandoned };

  // The next attempt, from its links' Before to its send.
  static void Next(const std::shared_ptr<Driven>& s) {
    if (!Runner(s->client_).Open(s->call_)) {
      Posted(s);
      return;
    }
    s->attempt_.emplace(s->call_.attempt());
    s->link_ = 0;
    Befores(s);
  }

  static void Befores(const std::shared_ptr<Driven>& s) {
    const auto& links = s->client_.Links;
    while (s->link_ < links.size()) {
      s->attempt_->asked = s->call_.asked[s->link_];
      s->Enter();
      links[s->link_]->BeforeOn(s->driver_, *s->attempt_,
                                [s] { Resumed(s, &BeforeResumed, nullptr); });
      if (!Park(s) || !BeforeTaken(s)) return;
    }
    Send(s);
  }
  static void BeforeResumed(const std::shared_ptr<Driven>& s) {
    if (BeforeTaken(s)) Befores(s);
  }
  // False when the link's Before ended the call.
  static bool BeforeTaken(const std::shared_ptr<Driven>& s) {
    if (Error& failure = s->attempt_->failure) {
      Runner::End(s->call_, failure);
      Posted(s);
      return false;
    }
    ++s->link_;
    return true;
  }

  static void Send(const std::shared_ptr<Driven>& s) {
    s->attempt_.reset();
    ctxhttp::Request request;
    if (!Runner(s->client_).Made(s->call_, request)) {
      Posted(s);
      return;
    }
    s->client_.start(s->driver_, s->ctx_, Client::typeOf(s->call_.kind), std::move(request),
                     s->call_.seat, [s](Result<ctxhttp::Response> sent) {
                       s->sent_ = std::move(sent);
                       Afters(s, true);
                     });
  }

  static void Afters(const std::shared_ptr<Driven>& s, bool first) {
    const auto& links = s->client_.Links;
    if (first) {
      // A call whose context has ended leaves the record alone: its owner may be gone.
      const bool ended = !s->sent_.error && s->ctx_.Done();
      s->err_ = ended ? s->ctx_.Err() : s->client_.finish(s->sent_, s->v_);
      s->outcome_.emplace(Runner::outcomeOf(s->sent_, s->err_, s->call_.seat));
      s->attempt_.emplace(s->call_.attempt());
      s->verdict_ = {};
      s->link_ = links.size();
    }
    while (s->link_ > 0) {
      const std::size_t i = s->link_ - 1;
      s->attempt_->asked = s->call_.asked[i];
      s->Enter();
      links[i]->AfterOn(s->driver_, *s->attempt_, *s->outcome_,
                        [s](Verdict v) { Resumed(s, &AfterResumed, &v); });
      if (!Park(s)) return;
      AfterTaken(s);
    }
    s->attempt_.reset();
    s->outcome_.reset();
    s->sent_ = {};
    Runner::Resend(s->client_, s->call_, s->err_, s->verdict_);
    Runner::Conclude(s->call_, std::move(s->err_), s->verdict_);
    if (s->call_.done) {
      s->done_(s->call_.result);
      return;
    }
    s->driver_.PostAt(s->call_.due, s->ctx_, [s] {
      if (Runner(s->client_).Wait(s->call_)) {
        Next(s);
      } else {
        s->done_(s->call_.result);
      }
    });
  }
  static void AfterResumed(const std::shared_ptr<Driven>& s) {
    AfterTaken(s);
    Afters(s, false);
  }
  static void AfterTaken(const std::shared_ptr<Driven>& s) {
    --s->link_;
    Runner::Take(s->call_, s->link_, s->got_, s->verdict_);
  }

  // Ends the call where every completion runs, never on the starting thread.
  static void Posted(const std::shared_ptr<Driven>& s) {
    s->driver_.Post([s] { s->done_(s->call_.result); });
  }

  void Enter() {
    const std::lock_guard lock(mutex_);
    phase_ = Phase::Inside;
  }

  // After a link's step has returned: true when it has resumed already, and the caller goes
  // on. Otherwise the call is parked until its resume, and a task of the driver's watches
  // for the context's end and the driver's destruction meanwhile.
  static bool Park(const std::shared_ptr<Driven>& s) {
    const std::lock_guard lock(s->mutex_);
    if (s->phase_ == Phase::ResumedInside) {
      s->phase_ = Phase::Idle;
      return true;
    }
    s->phase_ = Phase::Parked;
    Watch(s, ++s->parks_);
    return false;
  }

  // Under mutex_.
  static void Watch(const std::shared_ptr<Driven>& s, std::uint64_t park) {
    auto [watched, unwatch] = WithCancel(s->ctx_);
    s->unwatch_ = std::move(unwatch);
    // A far time rather than none, which a loop's timer would overflow on.
    const Clock::time_point far = Clock::now() + std::chrono::hours(1);
    s->driver_.PostAt(far, watched, [s, park, far] { Watched(s, park, far); });
  }

  static void Watched(const std::shared_ptr<Driven>& s, std::uint64_t park, Clock::time_point far) {
    std::unique_lock lock(s->mutex_);
    if (s->phase_ != Phase::Parked || s->parks_ != park) return;  // resumed meanwhile
    const bool ctxEnded = s->ctx_.Done();
    if (!ctxEnded && Clock::now() >= far) {
      Watch(s, park);
      return;
    }
    s->phase_ = Phase::Abandoned;
    lock.unlock();
    Runner::End(s->call_,
                ctxEnded ? s->ctx_.Err() : Error(ErrorKind::Canceled, "driver shut down"));
    s->done_(s->call_.result);
  }

  // A link's resume, from any thread.
  static void Resumed(const std::shared_ptr<Driven>& s, Step later, const Verdict* verdict) {
    std::unique_lock lock(s->mutex_);
    if (verdict != nullptr) s->got_ = *verdict;
    if (s->phase_ == Phase::Inside) {
      s->phase_ = Phase::ResumedInside;
      return;
    }
    if (s->phase_ != Phase::Parked) return;  // the call has ended without it
    s->phase_ = Phase::Idle;
    std::function<void()> unwatch = std::move(s->unwatch_);
    const bool here = s->driver_.TurnsHere();
    // Posted under the lock: a driver being destroyed ends the watch only after it, so the
    // driver is still there.
    if (!here) s->driver_.Post([s, later] { later(s); });
    lock.unlock();
    unwatch();
    if (here) later(s);
  }

  const Client& client_;
  ctxhttp::Driver& driver_;
  Context ctx_;
  TypedValue v_;
  Variables variables_;
  Call call_;  // refers to the three above
  std::function<void(Error)> done_;

  // The attempt under way, as its links see it.
  std::optional<Attempt> attempt_;
  std::size_t link_ = 0;  // the link whose step is next
  Result<ctxhttp::Response> sent_;
  Error err_;
  std::optional<Outcome> outcome_;
  Verdict verdict_;
  Verdict got_;  // the latest link's

  std::mutex mutex_;  // guards what follows, which a resume from another thread reads
  Phase phase_ = Phase::Idle;
  std::uint64_t parks_ = 0;
  std::function<void()> unwatch_;
};

void Chain::Start(const Client& client, ctxhttp::Driver& driver, OperationKind kind,
                  const Context& ctx, const TypedValue& v, const Variables& variables,
                  std::function<void(Error)> done) {
  Driven::Start(std::make_shared<Driven>(client, driver, kind, ctx, v, variables, std::move(done)));
}

void Chain::RunAll(const Client& client, std::span<Operation> operations) {
  std::vector<std::unique_ptr<Call>> calls;
  calls.reserve(operations.size());
  for (Operation& op : operations) {
    auto call = std::make_unique<Call>(op.kind, op.result, op.variables, op.ctx, client.url,
                                       op.operationName, client.Links.size());
    if (Runner::Prepare(client, *call)) Runner::Shape(client, *call);
    calls.push_back(std::move(call));
  }
  Runner runner(client);
  // Rounds: every call that is due is sent together with the others due.
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::vector<Call*> round;
    std::vector<ctxhttp::Request> requests;
    std::optional<Clock::time_point> next;
    for (auto& call : calls) {
      if (call->done) continue;
      if (call->number > 0 && call->due > now) {
        if (call->ctx.Done()) {
          runner.End(*call, ended(call->ctx.Err(), call->last, call->number));
        } else if (!next || call->due < *next) {
          next = call->due;
        }
        continue;
      }
      ctxhttp::Request request;
      if (!runner.Begin(*call, request)) continue;
      round.push_back(call.get());
      requests.push_back(std::move(request));
    }
    if (!round.empty()) {
      std::vector<Client::operationType> ops;
      std::vector<internal::Seat*> seats;
      for (Call* call : round) {
        ops.push_back(Client::typeOf(call->kind));
        seats.push_back(&call->seat);
      }
      std::vector<Result<ctxhttp::Response>> answers = client.exchangeAll(requests, ops, seats);
      for (std::size_t i = 0; i < round.size(); ++i) runner.Complete(*round[i], answers[i]);
      continue;
    }
    if (!next) break;
    std::vector<const Context*> waiting;
    for (const auto& call : calls) {
      if (!call->done) waiting.push_back(&call->ctx);
    }
    sleepUntil(waiting, *next);
  }
  for (std::size_t i = 0; i < operations.size(); ++i) operations[i].error = calls[i]->result;
}

}  // namespace nimbrel::graphql
