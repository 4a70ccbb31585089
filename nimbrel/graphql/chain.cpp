#include "nimbrel/graphql/chain.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/base/internal/saturate.h"
#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/ctxhttp/failure.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/internal/chain_run.h"
#include "nimbrel/graphql/query.h"

namespace nimbrel::graphql {

void Link::Before(Attempt& /*attempt*/) {}
Verdict Link::After(const Attempt& /*attempt*/, const Outcome& /*outcome*/) { return {}; }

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
      : kind(k), v(value), variables(vars), ctx(c), url(endpoint), asked(links, 0) {
    const std::string_view named = operationNameOf(v, operationName);
    if (kind == OperationKind::Mutation) {
      appendMutation(document, v, variables, named);
    } else {
      appendQuery(document, v, variables, named);
    }
    name = named.empty() ? rootField(document) : named;
  }

  OperationKind kind;
  const TypedValue& v;
  const Variables& variables;
  const Context& ctx;
  std::string_view url;
  std::string document;
  std::string name;  // the operation's, or its first root field's
  std::string body;
  int number = 0;
  std::chrono::nanoseconds waited{};
  std::vector<int> asked;  // per link
  ctxhttp::Header header;
  Clock::time_point due{};
  Error last;  // of the latest attempt
  bool done = false;
  Error result;

  Attempt attempt() {
    return {kind, name, document, variables, ctx, url, number, waited, 0, header};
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
    if (call.number > 0) {
      if (call.ctx.Done()) {
        return End(call, ended(call.ctx.Err(), call.last, call.number));
      }
      client_.logRequest(call.body);
    }
    ++call.number;
    call.header = {};
    Attempt a = call.attempt();
    for (std::size_t i = 0; i < client_.Links.size(); ++i) {
      a.asked = call.asked[i];
      client_.Links[i]->Before(a);
      if (a.failure) return End(call, a.failure);
    }
    auto [made, err] = client_.newRequest(call.ctx, call.body);
    if (err) return End(call, err);
    for (const auto& [name, value] : call.header) made.header.Set(name, value);
    made.sendOnce = call.kind == OperationKind::Mutation;
    request = std::move(made);
    return true;
  }

  // Takes the attempt's outcome: the call ends, or is due again after the links' wait.
  void Complete(Call& call, const Result<ctxhttp::Response>& sent) {
    Error err = client_.finish(sent, call.v);
    const bool responded = !sent.error;
    const int status = responded ? sent.value.statusCode : 0;
    const Outcome outcome{status, responded ? &sent.value.header : nullptr,
                          responded ? &sent.value.timings : nullptr, err};
    Verdict verdict;
    Attempt a = call.attempt();
    for (std::size_t i = client_.Links.size(); i-- > 0;) {
      a.asked = call.asked[i];
      const Verdict v = client_.Links[i]->After(a, outcome);
      if (!v.again) continue;
      ++call.asked[i];
      verdict.again = true;
      verdict.wait = std::max(verdict.wait, v.wait);
    }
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

  static bool End(Call& call, Error err) {
    call.result = std::move(err);
    call.done = true;
    return false;
  }

 private:
  const Client& client_;
};

Error Chain::Run(const Client& client, const Context& ctx, OperationKind kind, const TypedValue& v,
                 const Variables& variables, std::string_view operationName) {
  Call call(kind, v, variables, ctx, client.url, operationName, client.Links.size());
  const auto type =
      kind == OperationKind::Mutation ? Client::mutationOperation : Client::queryOperation;
  if (Error err = client.prepare(type, v, variables, operationName, call.body)) return err;
  Runner runner(client);
  ctxhttp::Request request;
  while (runner.Begin(call, request)) {
    runner.Complete(call, ctxhttp::Do(ctx, client.httpClient.get(), request));
    if (call.done || !runner.Wait(call)) break;
  }
  return call.result;
}

namespace {

// A call on a driver: what it owns while its attempts come and go.
struct Started {
  Started(const Client& c, std::string_view url, ctxhttp::Driver& d, OperationKind kind,
          const Context& context, const TypedValue& value, Variables vars,
          std::function<void(Error)> f)
      : client(c),
        driver(d),
        ctx(context),
        v(value),
        variables(std::move(vars)),
        call(kind, v, variables, ctx, url, {}, c.Links.size()),
        done(std::move(f)) {}

  const Client& client;
  ctxhttp::Driver& driver;
  Context ctx;
  TypedValue v;
  Variables variables;
  Call call;  // refers to the three above
  std::function<void(Error)> done;
};

}  // namespace

void Chain::Start(const Client& client, ctxhttp::Driver& driver, OperationKind kind,
                  const Context& ctx, const TypedValue& v, const Variables& variables,
                  std::function<void(Error)> done) {
  auto s = std::make_shared<Started>(client, client.url, driver, kind, ctx, v, variables,
                                     std::move(done));
  const auto type =
      kind == OperationKind::Mutation ? Client::mutationOperation : Client::queryOperation;
  if (Error err = client.prepare(type, v, variables, {}, s->call.body)) {
    driver.Post([s, err] { s->done(err); });
    return;
  }
  // One attempt after another, each sent on the driver, each wait the driver's timer.
  auto attempt = std::make_shared<std::function<void()>>();
  *attempt = [s, weak = std::weak_ptr<std::function<void()>>(attempt)] {
    Runner runner(s->client);
    ctxhttp::Request request;
    if (!runner.Begin(s->call, request)) {  // completes where every completion does
      s->driver.Post([s] { s->done(s->call.result); });
      return;
    }
    ctxhttp::Start(s->driver, s->client.httpClient.get(), std::move(request),
                   [s, next = weak.lock()](const Result<ctxhttp::Response>& sent) {
                     Runner after(s->client);
                     after.Complete(s->call, sent);
                     if (s->call.done) {
                       s->done(s->call.result);
                       return;
                     }
                     s->driver.PostAt(s->call.due, s->ctx, [s, next] {
                       if (Runner(s->client).Wait(s->call)) {
                         (*next)();
                       } else {
                         s->done(s->call.result);
                       }
                     });
                   });
  };
  // The first attempt's links run on the starting thread, the later ones' on the driver's.
  (*attempt)();
}

void Chain::RunAll(const Client& client, std::span<Operation> operations) {
  std::vector<std::unique_ptr<Call>> calls;
  calls.reserve(operations.size());
  for (Operation& op : operations) {
    auto call = std::make_unique<Call>(op.kind, op.result, op.variables, op.ctx, client.url,
                                       op.operationName, client.Links.size());
    const auto type =
        op.kind == OperationKind::Mutation ? Client::mutationOperation : Client::queryOperation;
    if (Error err = client.prepare(type, op.result, op.variables, op.operationName, call->body)) {
      call->done = true;
      call->result = err;
    }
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
      std::vector<Result<ctxhttp::Response>> answers =
          ctxhttp::DoAll(client.httpClient.get(), requests);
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
