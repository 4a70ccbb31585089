/*
 * Reports each finished exchange to a caller's sink as a TraceEvent. After works out the start
 * time, masks secrets in the error and calls the sink before it returns, with an event whose name,
 * document, URL and error refer to data held elsewhere. From inside that call the sink can ask
 * spanName and attributes for owned strings, which it may keep.
 */
#include "nimbrel/graphql/trace.h"

#include <string>
#include <utility>

#include "nimbrel/graphql/internal/secrets.h"
#include "nimbrel/graphql/internal/server_address.h"
#include "nimbrel/graphql/redact.h"

namespace nimbrel::graphql {

namespace {

// Every kind other than Mutation reads as "query".
std::string_view kindName(OperationKind kind) {
  return kind == OperationKind::Mutation ? "mutation" : "query";
}

// `err` with the attempt's secrets masked in its text, which may quote a server's message
// that echoes them; without its detail then, which holds that message too.
Error withoutSecrets(const Attempt& a, const Error& err) {
  // Success and errors without text have nothing to mask, so they skip collecting the attempt's
  // secrets.
  if (!err || err.message().empty()) return err;
  static const internal::SecretNames names(kSecretNames);
  std::string text = err.message();
  // MaskIn edits the copy and tells whether it changed; if not, the original goes back with its
  // detail intact.
  if (!internal::SecretsOf(a.variables, a.header, names).MaskIn(text)) return err;
  return {err.kind(), std::move(text), err.code()};
}

class Trace final : public Link {
 public:
  explicit Trace(std::function<void(const TraceEvent&)> sink) : sink_(std::move(sink)) {}

  Verdict After(const Attempt& a, const Outcome& o) override {
    if (o.joined) return {};  // the sender's attempt has its event
    const ctxhttp::Timings timings = o.timings ? *o.timings : ctxhttp::Timings{};
    // Counted back from now, as the exchange is already over: a total of 250 ms seen at
    // 12:00:01.000 gives 12:00:00.750. Without timings the total is zero and the start is this
    // moment.
    const auto start = std::chrono::system_clock::now() - timings.total;
    // The event refers to this local, so a sink that keeps the error must copy it.
    const Error shown = withoutSecrets(a, o.error);
    sink_({std::chrono::time_point_cast<std::chrono::system_clock::duration>(start), a.kind, a.name,
           a.document, a.url, a.number, o.status, timings, shown, a.method});
    return {};
  }

 private:
  // Called without a lock, so a sink reached from several threads does its own locking.
  const std::function<void(const TraceEvent&)> sink_;
};

}  // namespace

std::string TraceEvent::spanName() const {
  std::string span(kindName(kind));
  // An unnamed operation gives just "query", with no trailing blank.
  if (!name.empty()) {
    span += ' ';
    span += name;
  }
  return span;
}

std::vector<std::pair<std::string, std::string>> TraceEvent::attributes() const {
  const internal::ServerAddress server = internal::ServerOf(url);
  // These entries are present even when empty, such as the name of an unnamed operation. The first
  // attempt has a resend count of "0", the third "2".
  std::vector<std::pair<std::string, std::string>> a = {
      {"http.request.method", std::string(method)},
      {"url.full", std::string(url)},
      {"server.address", std::string(server.host)},
      {"graphql.operation.type", std::string(kindName(kind))},
      {"graphql.operation.name", std::string(name)},
      {"graphql.document", std::string(document)},
      {"http.request.resend_count", std::to_string(attempt - 1)},
  };
  if (server.port != 0) a.emplace_back("server.port", std::to_string(server.port));
  // Without a response the timings are zeros, which would read as measurements.
  if (status != 0) {
    a.insert(a.end(), {
                          {"http.response.status_code", std::to_string(status)},
                          {"network.protocol.version", std::string(timings.httpVersion)},
                          {"http.request.size", std::to_string(timings.bytesSent)},
                          {"http.response.size", std::to_string(timings.bytesReceived)},
                          {"http.request.body.size", std::to_string(timings.bodyBytesSent)},
                          {"http.response.body.size", std::to_string(timings.bodyBytesReceived)},
                          {"nimbrel.time.name_lookup", std::to_string(timings.nameLookup.count())},
                          {"nimbrel.time.connect", std::to_string(timings.connect.count())},
                          {"nimbrel.time.tls", std::to_string(timings.tls.count())},
                          {"nimbrel.time.first_byte", std::to_string(timings.firstByte.count())},
                          {"nimbrel.time.total", std::to_string(timings.total.count())},
                          {"nimbrel.connection.reused", timings.reused ? "true" : "false"},
                      });
  }
  // Independent of the status: a 200 whose outcome is an error has this entry too.
  if (error) a.emplace_back("error.type", std::string(ErrorKindName(error.kind())));
  return a;
}

// The sink must hold a callable, since calling an empty std::function throws.
std::shared_ptr<Link> NewTrace(std::function<void(const TraceEvent&)> sink) {
  return std::make_shared<Trace>(std::move(sink));
}

}  // namespace nimbrel::graphql
