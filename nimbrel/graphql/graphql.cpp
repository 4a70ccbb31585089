#include "nimbrel/graphql/graphql.h"

#include <string>
#include <utility>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/env/transport_env.h"
#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/internal/chain_run.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/internal/request_form.h"
#include "nimbrel/graphql/internal/shared_exchange.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/response.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql {

namespace {

constexpr std::string_view kRequestHeading = R"({"debug>>>>": "request body"})";
constexpr std::string_view kResponseHeading = R"({"debug>>>>": "response body"})";
constexpr std::string_view kSeparator = "----------------------\n";
// What a client in the standard error shape asks for: the standard media type, whose
// answers carry the status that tells a refused document from an executed one.
constexpr std::string_view kStandardAccept =
    "application/graphql-response+json, application/json;q=0.9";

// Room for a usual body, so that it is written without growing: a document (a login
// mutation's is about 420 bytes) and the variables beside it (a login's seven are about
// 250 bytes).
constexpr std::size_t kDocumentReserve = 512;
constexpr std::size_t kVariablesReserve = 384;

// appendQuery, appendMutation or appendSubscription: the operation's kind of document.
using DocumentWriter = void (*)(std::string&, const TypedValue&, const Variables&,
                                std::string_view);

// A variable whose value is the empty TypedValue has no type to declare: the document
// would read `$name:`, which no server takes.
Error checkVariablesTyped(const Variables& variables) {
  for (const auto& [name, value] : variables) {
    if (value.isAbsent()) {
      return Error("variable \"" + name + "\" is an empty TypedValue, which has no GraphQL type");
    }
  }
  return {};
}

// {"query":...,"operationName":...,"variables":{...}} and a line feed; the name left out
// for an operation without one, variables when there are none. The document is written in
// place, as JSON string text once its tags need escapes; into `document` too unless null.
Error encodeRequestBody(std::string& out, DocumentWriter appendDocument, const TypedValue& v,
                        const Variables& variables, std::string_view operationName,
                        std::string* document) {
  if (Error err = checkVariablesTyped(variables)) return err;
  out.reserve(kDocumentReserve + (variables.empty() ? 0 : kVariablesReserve));
  out += R"({"query":")";
  const std::size_t start = out.size();
  const std::string_view name = operationNameOf(v, operationName);
  appendDocument(out, v, variables, name);
  if (json::isPlain(std::string_view(out).substr(start))) {
    if (document != nullptr) document->assign(out, start);
    out += '"';
  } else {
    std::string text = out.substr(start);
    out.resize(start - 1);  // without the opening quote, which writeString writes
    json::writeString(out, text);
    if (document != nullptr) *document = std::move(text);
  }
  if (!name.empty()) {
    out += R"(,"operationName":)";
    json::writeString(out, name);
  }
  if (!variables.empty()) {
    out += R"(,"variables":)";
    if (Error err = internal::AppendVariables(out, variables)) return err;
  }
  out += "}\n";
  return {};
}

// Whether the decoder can fill `v`: only a reference made by `ref` designates a place.
bool isReference(const TypedValue& v) { return !v.isAbsent() && v.type().kind == Kind::Optional; }

}  // namespace

Client NewClient(std::string url, std::shared_ptr<const ctxhttp::HttpClient> httpClient,
                 ErrorShape errorShape) {
  if (!httpClient) {
    // The default client lives for the whole process; the pointer does not own it.
    httpClient =
        std::shared_ptr<const ctxhttp::HttpClient>(std::shared_ptr<void>(), &env::DefaultClient());
  }
  return {std::move(url), std::move(httpClient), errorShape};
}

Client::Client(std::string endpoint, std::shared_ptr<const ctxhttp::HttpClient> http,
               ErrorShape shape)
    : url(std::move(endpoint)),
      httpClient(std::move(http)),
      errorShape(shape),
      persisted(std::make_shared<internal::PersistedQueries>()),
      flights(std::make_shared<internal::Flights>()) {}

Error Client::Query(const Context& ctx, const TypedValue& q, const Variables& variables) const {
  return run(ctx, queryOperation, q, variables, {});
}

Error Client::Mutate(const Context& ctx, const TypedValue& m, const Variables& variables) const {
  return run(ctx, mutationOperation, m, variables, {});
}

Error Client::Query(const Context& ctx, const TypedValue& q, const Variables& variables,
                    std::string_view operationName) const {
  return run(ctx, queryOperation, q, variables, operationName);
}

Error Client::Mutate(const Context& ctx, const TypedValue& m, const Variables& variables,
                     std::string_view operationName) const {
  return run(ctx, mutationOperation, m, variables, operationName);
}

void Client::logf(std::string_view line) const {
  if (Log) Log(line);
}

void Client::logRequest(std::string_view body) const {
  logf(kRequestHeading);
  logf(body);
}

Error Client::run(const Context& ctx, operationType op, const TypedValue& v,
                  const Variables& variables, std::string_view operationName) const {
  if (chained()) {
    return Chain::Run(*this, ctx,
                      op == mutationOperation ? OperationKind::Mutation : OperationKind::Query, v,
                      variables, operationName);
  }
  std::string body;
  if (Error err = prepare(op, v, variables, operationName, body)) return err;
  auto [request, err] = newRequest(ctx, op, body);
  if (err) return err;
  internal::Seat seat;
  Result<ctxhttp::Response> sent = exchange(ctx, op, request, seat);
  seat.Leave();  // a call without links is one attempt: the joiners need not wait for its record
  return finish(sent, v);
}

bool Client::flies(operationType op, const internal::Seat& seat) const {
  return seat.sends() || (ShareQueries && op == queryOperation);
}

Result<ctxhttp::Response> Client::exchange(const Context& ctx, operationType op,
                                           const ctxhttp::Request& request,
                                           internal::Seat& seat) const {
  if (!flies(op, seat)) return ctxhttp::Do(ctx, httpClient.get(), request);
  internal::Awaited awaited;
  flights->Send(seat, ctxhttp::DefaultDriver(), httpClient, request, awaited.deliver(ctx));
  return awaited.Wait(ctx, seat);
}

std::vector<Result<ctxhttp::Response>> Client::exchangeAll(
    std::span<const ctxhttp::Request> requests, std::span<const operationType> ops,
    std::span<internal::Seat* const> seats) const {
  std::vector<Result<ctxhttp::Response>> answers(requests.size());
  std::vector<ctxhttp::Request> alone;
  std::vector<std::size_t> aloneAt;
  std::vector<std::pair<std::size_t, internal::Awaited>> flying;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!flies(ops[i], *seats[i])) {
      alone.push_back(requests[i]);
      aloneAt.push_back(i);
      continue;
    }
    auto& [at, awaited] = flying.emplace_back(i, internal::Awaited{});
    flights->Send(*seats[i], ctxhttp::DefaultDriver(), httpClient, requests[i],
                  awaited.deliver(requests[i].ctx), true);
  }
  if (!alone.empty()) {
    std::vector<Result<ctxhttp::Response>> sent = ctxhttp::DoAll(httpClient.get(), alone);
    for (std::size_t j = 0; j < sent.size(); ++j) answers[aloneAt[j]] = std::move(sent[j]);
  }
  // Each wait ends at its answer or its own context's end, whichever is first.
  for (auto& [i, awaited] : flying) answers[i] = awaited.Wait(requests[i].ctx, *seats[i]);
  return answers;
}

void Client::start(ctxhttp::Driver& driver, const Context& ctx, operationType op,
                   ctxhttp::Request request, internal::Seat& seat, ctxhttp::Completion done) const {
  if (!flies(op, seat)) {
    ctxhttp::Start(driver, httpClient.get(), std::move(request), std::move(done));
    return;
  }
  internal::AwaitOn(
      driver, ctx, seat,
      [&](internal::Deliver deliver) {
        flights->Send(seat, driver, httpClient, std::move(request), std::move(deliver));
      },
      std::move(done));
}

bool Client::sendsAsGet(operationType op, std::string_view parameters) const {
  // 1 for the '?' or '&' between the endpoint and the parameters.
  return op == queryOperation && Form.get && !parameters.empty() &&
         url.size() + 1 + parameters.size() <= Form.maxUrl;
}

Result<ctxhttp::Request> Client::newRequest(const Context& ctx, operationType op,
                                            std::string_view body,
                                            std::string_view parameters) const {
  Result<ctxhttp::Request> made;
  if (sendsAsGet(op, parameters)) {
    // The GET has no body; its address is checked as the POST's is.
    made = ctxhttp::NewPost(ctx, url, "application/json", {});
    if (made.error) return made;
    made.value.method = "GET";
    made.value.header = {};
    made.value.url += url.find('?') == std::string::npos ? '?' : '&';
    made.value.url += parameters;
  } else {
    made = ctxhttp::NewPost(ctx, url, "application/json", body);
  }
  if (made.error) return made;
  if (errorShape == ErrorShape::Standard) {
    made.value.header.Set("Accept", std::string(kStandardAccept));
  }
  // The server may have run a mutation whose answer was lost: it must not run again.
  made.value.sendOnce = op == mutationOperation;
  return made;
}

Error Client::prepare(operationType op, const TypedValue& v, const Variables& variables,
                      std::string_view operationName, std::string& body, bool log,
                      std::string* document) const {
  const DocumentWriter appendDocument = op == mutationOperation       ? appendMutation
                                        : op == subscriptionOperation ? appendSubscription
                                                                      : appendQuery;
  if (Error err = encodeRequestBody(body, appendDocument, v, variables, operationName, document)) {
    return err.withKind(ErrorKind::RequestEncoding);
  }

  if (log) logRequest(body);
  return {};
}

void Client::logResponse(std::string_view body) const {
  logf(kResponseHeading);
  logf(body);
  logf(kSeparator);
}

Error Client::finish(const Result<ctxhttp::Response>& sent, const TypedValue& v) const {
  const auto& [resp, err] = sent;
  if (err) return err;
  if (resp.statusCode != 200) return refused(resp, v);

  // A body cut off part-way counts as the bytes that arrived (resp.bodyError is ignored).
  const std::string_view received = resp.body;
  logResponse(received);

  response envelope;
  Error decoded;
  if (Error e = decodeResponse(received, envelope, v, decoded, errorShape)) {
    return e.withKind(ErrorKind::ResponseDecoding);
  }
  // A standard server leaves data out when the request failed before execution; its error
  // list says why.
  if (errorShape == ErrorShape::Standard && envelope.Data.empty() && !envelope.Errors.empty()) {
    return asError(std::move(envelope.Errors));
  }
  if (decoded) {
    return decoded.withKind(isReference(v) ? ErrorKind::ResponseDecoding
                                           : ErrorKind::InvalidArgument);
  }
  return asError(std::move(envelope.Errors));
}

Error Client::refused(const ctxhttp::Response& resp, const TypedValue& v) const {
  // The service's client neither logs nor reads the body of a refused exchange.
  if (errorShape == ErrorShape::Service) return asStatusError(resp, {});
  logResponse(resp.body);
  // Servers that follow GraphQL over HTTP refuse a document with 4xx and say why in a
  // GraphQL response, sometimes beside partial data; any other body says nothing the
  // status does not, and decoding it fails nothing.
  response envelope;
  if (decodeResponse(resp.body, envelope, errorShape)) return asStatusError(resp, {});
  if (!envelope.Data.empty()) (void)jsonutil::UnmarshalGraphQL(envelope.Data, v);
  return asStatusError(resp, std::move(envelope.Errors));
}

}  // namespace nimbrel::graphql
