// The trace link: one event per exchange with where its time went (libcurl's phases), what
// it carried and how it ended, under the attribute names of OpenTelemetry's HTTP and
// GraphQL conventions, so that a caller makes a span of it in a few lines:
//
//   client.Links.push_back(graphql::NewTrace([&](const graphql::TraceEvent& e) {
//     auto span = tracer->StartSpan(e.spanName(), {.start_system_time = e.start});
//     for (const auto& [name, value] : e.attributes()) span->SetAttribute(name, value);
//     span->End({.end_steady_time = ...});
//   }));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/chain.h"

namespace nimbrel::graphql {

// One exchange, valid during the call of the sink that receives it.
struct TraceEvent {
  std::chrono::system_clock::time_point start;  // when the exchange began
  OperationKind kind;                           // graphql.operation.type
  std::string_view name;                        // graphql.operation.name
  std::string_view document;                    // graphql.document
  std::string_view url;                         // url.full
  int attempt;               // 1 for the first; http.request.resend_count is attempt - 1
  int status;                // http.response.status_code; 0 when no response came
  ctxhttp::Timings timings;  // zero when no response came
  // How the attempt ended; error.type is its kind's name when it fails. The values of the
  // attempt's variables and header fields named as secrets (kSecretNames, redact.h) are
  // masked in its text, and an error so masked carries no detail.
  const Error& error;
  std::string_view method = "POST";  // http.request.method

  // "query NAME" or "mutation NAME", the span's name by the GraphQL convention.
  NIMBREL_EXPORT std::string spanName() const;
  // The attributes by their convention names, as text: http.request.method, url.full,
  // server.address, server.port, http.response.status_code, network.protocol.version,
  // http.request.resend_count, http.request.size, http.response.size (bytes on the wire each
  // way), http.request.body.size, http.response.body.size (the bodies' alone),
  // graphql.operation.type, graphql.operation.name, graphql.document, error.type, and
  // the phases as nimbrel.time.{name_lookup,connect,tls,first_byte,total} in microseconds
  // with nimbrel.connection.reused.
  NIMBREL_EXPORT std::vector<std::pair<std::string, std::string>> attributes() const;
};

// A link that hands `sink` one event after every exchange, on the thread that ran it.
NIMBREL_EXPORT std::shared_ptr<Link> NewTrace(std::function<void(const TraceEvent&)> sink);

}  // namespace nimbrel::graphql
