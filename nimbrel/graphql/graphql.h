// The GraphQL client: carries one typed operation to one endpoint and back. The document is
// written from the result record's description, posted as JSON, and the answer's data
// member fills the same record; the answer's error list becomes the returned error.
//
//   struct Q {
//     struct Viewer { graphql::String Login; NIMBREL_RECORD(Viewer, NIMBREL_FIELD(Login)) } Viewer;
//     NIMBREL_RECORD(Q, NIMBREL_FIELD(Viewer))
//   };
//   auto client = graphql::NewClient("https://api.example.test/graphql");
//   Q q;
//   if (nimbrel::Error err = client.Query(nimbrel::Context::Background(), q)) { ... }
//
// A failure's kind tells what went wrong (nimbrel/base/error.h): Canceled or
// DeadlineExceeded for the context, Transport when no response came, HttpStatus (the status
// as code()) for any status but 200, ResponseDecoding for a body that is not the JSON
// expected, RequestEncoding for a variable that has no JSON form, InvalidArgument for an
// address that does not parse or a result that is no reference, GraphQL for the server's
// error list (ErrorListOf).
//
// An exchange refused with a status other than 200 fails with HttpStatus and "unexpected
// status: 400 Bad Request" (in the service's shape whatever its body); the error carries the
// response, with its headers and the first kKeptBodyBytes of its body (ResponseOf). In the standard
// error shape a body that is a GraphQL response is read too: the error carries the server's error
// list (ErrorListOf), its text goes on with the first entry's message ("unexpected status: 400 Bad
// Request: Variable \"$id\" ..."), and data beside the errors fills the record as on 200.
//
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/context.h"
#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/chain.h"
#include "nimbrel/graphql/errors.h"
#include "nimbrel/graphql/one_of.h"
#include "nimbrel/graphql/request_form.h"
#include "nimbrel/graphql/scalar.h"
#include "nimbrel/graphql/typeinfo.h"

namespace nimbrel::graphql {

struct Operation;
class Subscription;
struct SubscribeOptions;
namespace internal {
class PersistedQueries;
class Flights;
class Seat;
}  // namespace internal
struct SubscriptionSink;

// Thread-safety: Query and Mutate change nothing in the client and may run on several
// threads at once (each on its caller's thread); the Log hook is then called from each of
// them. Replace Log only while no exchange runs.
// Lifetimes: a Client must outlive the calls made on it. Its HTTP client and transport are
// shared and outlive every exchange through them (nimbrel/ctxhttp/http.h), and record
// descriptions are never destroyed, so threads may still be exchanging while the process
// exits.
class NIMBREL_EXPORT Client {
 public:
  // Runs a query: the document comes from `q`'s type, the answer fills the record `q`
  // refers to (see `ref`). Fails with the HTTP layer's error, "unexpected status: 404 Not
  // Found" for any status but 200, the JSON reader's or the decoder's error, or the first
  // message of the server's error list (the whole list through ErrorListOf). In the
  // standard error shape, an answer without data fails with its error list when it has one.
  // The record may be filled even on failure.
  Error Query(const Context& ctx, const TypedValue& q, const Variables& variables = {}) const;
  // Runs a mutation, as Query does.
  Error Mutate(const Context& ctx, const TypedValue& m, const Variables& variables = {}) const;

  // The same on a record variable; a temporary or a const record does not compile, since
  // the answer could not fill it.
  template <detail::RecordArgument R>
  Error Query(const Context& ctx, R&& q, const Variables& variables = {}) const {
    return Query(ctx, detail::resultRef(std::forward<R>(q)), variables);
  }
  template <detail::RecordArgument R>
  Error Mutate(const Context& ctx, R&& m, const Variables& variables = {}) const {
    return Mutate(ctx, detail::resultRef(std::forward<R>(m)), variables);
  }

  // The same as the operation named `operationName` ("query Name(...)", and
  // "operationName" in the request body), in place of any name the record declares
  // (graphqlOperationName, typeinfo.h). An operation without a name sends neither.
  Error Query(const Context& ctx, const TypedValue& q, const Variables& variables,
              std::string_view operationName) const;
  Error Mutate(const Context& ctx, const TypedValue& m, const Variables& variables,
               std::string_view operationName) const;
  template <detail::RecordArgument R>
  Error Query(const Context& ctx, R&& q, const Variables& variables,
              std::string_view operationName) const {
    return Query(ctx, detail::resultRef(std::forward<R>(q)), variables, operationName);
  }
  template <detail::RecordArgument R>
  Error Mutate(const Context& ctx, R&& m, const Variables& variables,
               std::string_view operationName) const {
    return Mutate(ctx, detail::resultRef(std::forward<R>(m)), variables, operationName);
  }

  // Receives, whole and in order, the diagnostic lines of every exchange, one line a call:
  // a heading and the request body; then, on status 200 (in the standard error shape, on
  // every status), a heading, the response body and a separator. No line is ended with a
  // line feed for the hook (one that prints adds it); the request body and the separator
  // end in one of their own. May be replaced between exchanges. Starts as a hook that does
  // nothing.
  std::function<void(std::string_view)> Log = [](std::string_view) {};

  // The links every exchange goes through (chain.h): retries, token renewal, traces, a
  // caller's own. Empty: each call is one exchange. Replace only while no exchange runs.
  std::vector<std::shared_ptr<Link>> Links;

  // Persisted documents and GET for queries (request_form.h); all off by default. Replace
  // only while no exchange runs. Copies of the client share what it learnt of the server.
  RequestForm Form;

  // Identical queries at once share one exchange; off by default. When on, a query whose request is
  // the same as one already in flight through this client or a copy (the same endpoint, method,
  // document, variables, operation name and header fields, those the links set included,
  // Authorization among them) sends nothing: it waits for that exchange and takes its
  // answer, decoded into its own record, with its own error value. A mutation never shares.
  // Query, RunAll and Async share alike and with each other; a query that starts once the
  // exchange has ended sends its own (nothing is kept). The exchange of a flight runs
  // under a context of its own, on the driver of the Async call that sent it or else on
  // ctxhttp::DefaultDriver(), so the client's transport must send on a driver (the
  // default's does); each call's context ends its own wait alone, and the exchange stops
  // once nobody waits. The sending call's links and retries are the flight's: a joining
  // call gets the answer of its last attempt (a member of a RunAll batch, which waits for
  // every member at once, that of the attempt under way), and its own links see it once,
  // with Outcome::joined set. Replace only while no exchange runs.
  bool ShareQueries = false;

 private:
  enum operationType { queryOperation = 0, mutationOperation = 1, subscriptionOperation = 2 };
  static operationType typeOf(OperationKind kind) {
    return kind == OperationKind::Mutation ? mutationOperation : queryOperation;
  }

  Client(std::string endpoint, std::shared_ptr<const ctxhttp::HttpClient> http, ErrorShape shape);
  friend Client NewClient(std::string url, std::shared_ptr<const ctxhttp::HttpClient> httpClient,
                          ErrorShape errorShape);

  Error run(const Context& ctx, operationType op, const TypedValue& v, const Variables& variables,
            std::string_view operationName) const;
  // The exchange's steps before and after sending, shared with RunAll (batch.h): the
  // document, the body and its log lines; then the status, the log lines of the answer and
  // the record. The document alone goes into `document` too, unless it is null.
  Error prepare(operationType op, const TypedValue& v, const Variables& variables,
                std::string_view operationName, std::string& body, bool log = true,
                std::string* document = nullptr) const;
  // Whether a call goes through the chain: it has links, or requests of another form.
  bool chained() const { return !Links.empty() || !Form.plain(); }
  Error finish(const Result<ctxhttp::Response>& sent, const TypedValue& v) const;
  // The error of a status other than 200, with what the body holds.
  Error refused(const ctxhttp::Response& resp, const TypedValue& v) const;
  // The POST of `body` to the endpoint, with the Accept of the client's error shape; a
  // mutation's is sent once (ctxhttp::Request::sendOnce). Every request of the client, on
  // every path (blocking, batch, driver, subscription; links or none), is made here. A
  // query of a client whose Form asks for GET goes as a GET of `parameters` instead, when
  // they fit (sendsAsGet); nothing else ever does.
  Result<ctxhttp::Request> newRequest(const Context& ctx, operationType op, std::string_view body,
                                      std::string_view parameters = {}) const;
  bool sendsAsGet(operationType op, std::string_view parameters) const;
  // The exchange of a request made by newRequest, for the call at `seat`: every request of
  // the client but a subscription's goes out through one of these, on its caller's thread,
  // at once with others, or on a driver. A query of a client with ShareQueries on flies
  // (shares a flight); nothing else does.
  bool flies(operationType op, const internal::Seat& seat) const;
  Result<ctxhttp::Response> exchange(const Context& ctx, operationType op,
                                     const ctxhttp::Request& request, internal::Seat& seat) const;
  std::vector<Result<ctxhttp::Response>> exchangeAll(std::span<const ctxhttp::Request> requests,
                                                     std::span<const operationType> ops,
                                                     std::span<internal::Seat* const> seats) const;
  void start(ctxhttp::Driver& driver, const Context& ctx, operationType op,
             ctxhttp::Request request, internal::Seat& seat, ctxhttp::Completion done) const;
  void logResponse(std::string_view body) const;
  friend void RunAll(const Client& client, std::span<Operation> operations);
  friend class Async;
  friend Subscription subscribe(const Client& client, ctxhttp::Driver& driver, const Context& ctx,
                                SubscriptionSink sink, SubscribeOptions options);
  void logf(std::string_view line) const;
  void logRequest(std::string_view body) const;
  friend class Chain;  // the exchange and the batch through Links

  std::string url;
  std::shared_ptr<const ctxhttp::HttpClient> httpClient;  // shared, never null
  ErrorShape errorShape;
  std::shared_ptr<internal::PersistedQueries> persisted;  // never null
  std::shared_ptr<internal::Flights> flights;             // never null; shared by copies
};

// A client for the endpoint `url` (scheme, host and path) that sends through `httpClient`,
// or when null through env::DefaultClient(), the process-wide client whose trust anchors
// and proxies come from the environment (no authorisation, no overall time limit),
// and reads the server's error list in `errorShape` (ErrorShape::Standard for servers that
// send the standard GraphQL error shape). In the standard shape every request asks for the
// standard media type, "Accept: application/graphql-response+json, application/json;q=0.9",
// so that such a server answers a refused document with 4xx; in the service's shape the
// HTTP client's default Accept goes out.
NIMBREL_EXPORT Client NewClient(std::string url,
                                std::shared_ptr<const ctxhttp::HttpClient> httpClient = nullptr,
                                ErrorShape errorShape = ErrorShape::Service);

}  // namespace nimbrel::graphql
