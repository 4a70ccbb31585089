#include "nimbrel/graphql/graphql.h"

#include <string>
#include <utility>

#include "nimbrel/ctxhttp/ctxhttp.h"
#include "nimbrel/graphql/encode.h"
#include "nimbrel/graphql/internal/jsonutil/graphql.h"
#include "nimbrel/graphql/query.h"
#include "nimbrel/graphql/response.h"
#include "nimbrel/json/writer.h"

namespace nimbrel::graphql {

namespace {

constexpr std::string_view kRequestHeading = R"({"debug>>>>": "request body"})";
constexpr std::string_view kResponseHeading = R"({"debug>>>>": "response body"})";
constexpr std::string_view kSeparator = "----------------------\n";

// Room for the variables of a usual operation beside its document (a login's seven are
// about 250 bytes), so that the body is written without growing.
constexpr std::size_t kVariablesReserve = 384;

// {"query":...,"variables":{...}} and a line feed; variables left out when there are none.
Error encodeRequestBody(std::string& out, const std::string& document, const Variables& variables) {
  // Enough unless there are escapes or unusually long variables.
  out.reserve(document.size() + 16 + (variables.empty() ? 0 : kVariablesReserve));
  out += R"({"query":)";
  json::writeString(out, document);
  if (!variables.empty()) {
    out += R"(,"variables":{)";
    bool first = true;
    for (const auto& [name, value] : variables) {
      if (!first) out += ',';
      first = false;
      json::writeString(out, name);
      out += ':';
      if (value.isAbsent()) {
        out += "null";
      } else if (Error err = encodeValue(out, value.type(), value.value())) {
        return err;
      }
    }
    out += '}';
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
    httpClient = std::shared_ptr<const ctxhttp::HttpClient>(std::shared_ptr<void>(),
                                                            &ctxhttp::DefaultClient());
  }
  return {std::move(url), std::move(httpClient), errorShape};
}

Error Client::Query(const Context& ctx, const TypedValue& q, const Variables& variables) const {
  return do_(ctx, queryOperation, q, variables);
}

Error Client::Mutate(const Context& ctx, const TypedValue& m, const Variables& variables) const {
  return do_(ctx, mutationOperation, m, variables);
}

void Client::logf(std::string_view line) const {
  if (Log) Log(line);
}

Error Client::do_(const Context& ctx, operationType op, const TypedValue& v,
                  const Variables& variables) const {
  std::string body;
  if (Error err = prepare_(op, v, variables, body)) return err;
  return finish_(ctxhttp::Post(ctx, httpClient.get(), url, "application/json", body), v);
}

Error Client::prepare_(operationType op, const TypedValue& v, const Variables& variables,
                       std::string& body) const {
  const std::string document =
      op == queryOperation ? constructQuery(v, variables) : constructMutation(v, variables);
  if (Error err = encodeRequestBody(body, document, variables)) {
    return err.withKind(ErrorKind::RequestEncoding);
  }

  logf(kRequestHeading);
  logf(body);
  return {};
}

Error Client::finish_(const Result<ctxhttp::Response>& sent, const TypedValue& v) const {
  const auto& [resp, err] = sent;
  if (err) return err;
  if (resp.statusCode != 200) {
    return {ErrorKind::HttpStatus, "unexpected status: " + resp.status, resp.statusCode};
  }

  // A body cut off part-way counts as the bytes that arrived (resp.bodyError is ignored).
  const std::string_view received = resp.body;
  logf(kResponseHeading);
  logf(received);
  logf(kSeparator);

  response envelope;
  if (Error e = decodeResponse(received, envelope, errorShape)) {
    return e.withKind(ErrorKind::ResponseDecoding);
  }
  // A standard server leaves data out when the request failed before execution; its error
  // list says why.
  if (errorShape == ErrorShape::Standard && envelope.Data.empty() && !envelope.Errors.empty()) {
    return asError(std::move(envelope.Errors));
  }
  if (Error e = jsonutil::UnmarshalGraphQL(envelope.Data, v)) {
    return e.withKind(isReference(v) ? ErrorKind::ResponseDecoding : ErrorKind::InvalidArgument);
  }
  return asError(std::move(envelope.Errors));
}

}  // namespace nimbrel::graphql
