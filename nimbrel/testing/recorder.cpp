/*
 * Records the exchanges that pass through a transport as masked JSON lines, and turns a saved
 * recording into a scripted FakeTransport. The RecordingTransport overrides let the base class do
 * the call and hand the outcome to State::Record, which masks it and appends a line under the
 * lock; a stream goes through RecordingHandler, which gathers the body until the end. Save writes
 * the lines to a file and Replay makes one expectation from each. The state is held by shared
 * pointer, so completions and handlers still running can use it after the transport is gone.
 */
#include "nimbrel/testing/recorder.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "nimbrel/base/ascii.h"
#include "nimbrel/ctxhttp/stream.h"
#include "nimbrel/graphql/chain.h"
#include "nimbrel/json/writer.h"
#include "nimbrel/testing/internal/json_value.h"

namespace nimbrel::testing {

namespace {

using internal::JsonValue;

bool isEventStream(const ctxhttp::Header& header) {
  const std::string* type = header.Get("Content-Type");
  // The 17 bytes are the length of "text/event-stream"; comparing just the prefix lets parameters
  // such as "; charset=utf-8" follow.
  return type != nullptr && type->size() >= 17 &&
         asciiEqualFold(std::string_view(*type).substr(0, 17), "text/event-stream");
}

std::string jsonString(std::string_view text) {
  std::string out;
  json::writeString(out, text, false);
  return out;
}

}  // namespace

struct RecordingTransport::State {
  explicit State(std::shared_ptr<graphql::SecretMask> m) : mask(std::move(m)) {
    // A caller that passes no mask still gets a default one, so the code below uses `mask` without
    // a null check.
    if (!mask) mask = std::make_shared<graphql::SecretMask>();
  }

  // An event stream masked one line at a time: a `data` field's value is JSON, the stream
  // is not.
  std::string MaskStream(std::string_view body) const {
    std::string out;
    while (!body.empty()) {
      std::size_t end = body.find('\n');
      // The line keeps its newline, and a last line without one takes the rest, so each round
      // shortens `body` and the loop ends.
      end = end == std::string_view::npos ? body.size() : end + 1;
      std::string_view line = body.substr(0, end);
      body.remove_prefix(end);
      std::size_t value = 0;
      // For "data: {...}\r\n" the mask sees just the JSON between byte 6 and the line end; the
      // prefix and "\r\n" are copied as they came. Other lines have no prefix to skip and pass
      // through the mask whole, apart from their line end.
      if (line.starts_with("data:")) value = line.starts_with("data: ") ? 6 : 5;
      std::size_t close = line.size();
      while (close > value && (line[close - 1] == '\n' || line[close - 1] == '\r')) --close;
      out += line.substr(0, value);
      out += mask->Mask(line.substr(value, close - value));
      out += line.substr(close);
    }
    return out;
  }

  void Record(const ctxhttp::Request& request, std::string_view body,
              const ctxhttp::Response& response) {
    // The mask learns the secrets of the request's header fields first, as a link would.
    ctxhttp::Header header = request.header;
    const graphql::Variables none;
    graphql::Attempt attempt{
        graphql::OperationKind::Query, {}, {}, none, request.ctx, request.url, 1, {}, 0, header};
    // This must come before the Mask calls below, or a secret known only from this request's
    // header could reach the line. It is given a copy of the header, so the caller's request stays
    // as it is.
    mask->Before(attempt);

    // The body is masked before it is parsed, so the operation, document and variables all come
    // from masked text.
    const internal::GraphQLRequest read = internal::ReadGraphQLRequest(mask->Mask(body));
    std::string fields = "{";
    for (const auto& [name, value] : response.header) {
      if (fields.size() > 1) fields += ',';
      fields += jsonString(name) + ":" + jsonString(value);
    }
    fields += '}';
    const std::string answer =
        isEventStream(response.header) ? MaskStream(response.body) : mask->Mask(response.body);
    // The body is stored as a JSON string because it need not be JSON itself. Escaping also turns
    // its newlines into "\n", which keeps it within the single line that Replay reads with
    // getline.
    std::string line = R"({"operation":)" + jsonString(read.operation) + R"(,"document":)" +
                       jsonString(read.document) + R"(,"variables":)" +
                       internal::Compact(read.variables) + R"(,"status":)" +
                       std::to_string(response.statusCode) + R"(,"header":)" + mask->Mask(fields) +
                       R"(,"body":)" + jsonString(answer) + "}";
    // The lock covers just the append, not the masking, so lines stand in the order in which
    // exchanges were finished, not begun.
    const std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(std::move(line));
  }

  void Record(const ctxhttp::Request& request, const Result<ctxhttp::Response>& result) {
    // Only an error of the call itself leaves no line; a response with status 500 and no error is
    // recorded like any other.
    if (!result.error) Record(request, request.body, result.value);
  }

  std::shared_ptr<graphql::SecretMask> mask;
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

// Hands a stream on to the caller's handler and records it once it ends.
class RecordingHandler final : public ctxhttp::StreamHandler {
 public:
  RecordingHandler(std::shared_ptr<RecordingTransport::State> state, ctxhttp::Request request,
                   std::string body, std::shared_ptr<ctxhttp::StreamHandler> handler)
      : state_(std::move(state)),
        request_(std::move(request)),
        body_(std::move(body)),
        handler_(std::move(handler)) {}

  bool OnResponse(const ctxhttp::Response& head) override {
    // The copy becomes the whole response: OnData appends to its body, so OnEnd can record it like
    // a plain call's.
    head_ = head;
    answered_ = true;
    return handler_->OnResponse(head);
  }
  bool OnData(std::string_view bytes) override {
    head_.body += bytes;
    return handler_->OnData(bytes);
  }
  void OnEnd(const Error& err) override {
    // A stream that failed before any response has nothing to replay and is skipped. Recording
    // comes before the caller's handler hears of the end, so code woken by that end already finds
    // the line in Lines().
    if (answered_) state_->Record(request_, body_, head_);
    handler_->OnEnd(err);
  }

 private:
  std::shared_ptr<RecordingTransport::State> state_;
  ctxhttp::Request request_;
  std::string body_;
  std::shared_ptr<ctxhttp::StreamHandler> handler_;
  ctxhttp::Response head_;
  bool answered_ = false;
};

}  // namespace

RecordingTransport::RecordingTransport(std::shared_ptr<Transport> inner,
                                       std::shared_ptr<graphql::SecretMask> mask)
    : ForwardingTransport(std::move(inner)), state_(std::make_shared<State>(std::move(mask))) {}

RecordingTransport::~RecordingTransport() = default;

std::vector<std::string> RecordingTransport::Lines() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lines;
}

Error RecordingTransport::Save(const std::string& path) const {
  std::string text;
  for (const std::string& line : Lines()) text += line + "\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << text;
  // Closing here flushes the buffer while a failure can still be seen; left to the destructor, a
  // failed last write would go unreported.
  if (out) out.close();
  if (!out) return {ErrorKind::InvalidArgument, "cannot write the recording " + path};
  return {};
}

Result<ctxhttp::Response> RecordingTransport::RoundTrip(const ctxhttp::Request& request) {
  Result<ctxhttp::Response> result = ForwardingTransport::RoundTrip(request);
  state_->Record(request, result);
  return result;
}

std::vector<Result<ctxhttp::Response>> RecordingTransport::RoundTripAll(
    std::span<const ctxhttp::Request> requests) {
  std::vector<Result<ctxhttp::Response>> results = ForwardingTransport::RoundTripAll(requests);
  // Results are paired with requests by index, and both sizes are checked in case the lists differ
  // in length.
  for (std::size_t i = 0; i < requests.size() && i < results.size(); ++i) {
    state_->Record(requests[i], results[i]);
  }
  return results;
}

void RecordingTransport::Begin(ctxhttp::Driver& driver, ctxhttp::Request request,
                               ctxhttp::Completion done) {
  // `request` is passed as a copy, not moved, because the lambda captures it too and the order in
  // which the arguments are evaluated is not fixed. The lambda holds `state` instead of `this`,
  // and records before `result` is moved on to `done`.
  ForwardingTransport::Begin(
      driver, request,
      [state = state_, request, done = std::move(done)](Result<ctxhttp::Response> result) {
        state->Record(request, result);
        done(std::move(result));
      });
}

void RecordingTransport::Stream(ctxhttp::Driver& driver, ctxhttp::Request request, std::string body,
                                std::shared_ptr<ctxhttp::StreamHandler> handler,
                                ctxhttp::StreamOptions options) {
  // The handler takes its own copies of the request and body here, before both are moved into the
  // call below.
  auto recording = std::make_shared<RecordingHandler>(state_, request, body, std::move(handler));
  ForwardingTransport::Stream(driver, std::move(request), std::move(body), std::move(recording),
                              options);
}

Result<std::shared_ptr<FakeTransport>> Replay(const std::string& path,
                                              FakeTransport::Options options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {nullptr, Error(ErrorKind::InvalidArgument, "cannot read the recording " + path)};
  // Recorded variables were masked, so the calls of the code under test must be masked as well or
  // their variables would not match.
  if (options.maskedNames.empty()) options.maskedNames = graphql::kSecretNames;
  auto fake = std::make_shared<FakeTransport>(std::move(options));

  struct Entry {
    Match match;
    Answer answer;
  };
  std::vector<Entry> entries;
  // Holds the index of the latest entry for each pair, as later lines overwrite earlier ones. Only
  // the whole file tells which entry is the last, hence the second loop that adds the
  // expectations.
  std::map<std::pair<std::string, std::string>, std::size_t> lastOf;  // by operation, variables
  std::string line;
  // Empty lines are skipped but still counted, so the number in the error is the line's place in
  // the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    auto [value, err] = internal::ParseJson(line);
    const JsonValue* status = err ? nullptr : internal::Member(value, "status");
    const JsonValue* variables = err ? nullptr : internal::Member(value, "variables");
    const JsonValue* header = err ? nullptr : internal::Member(value, "header");
    // At most three characters, all digits, is what lets std::stoi below run without throwing.
    if (status == nullptr || variables == nullptr || header == nullptr ||
        variables->kind != JsonValue::Kind::Object || header->kind != JsonValue::Kind::Object ||
        status->kind != JsonValue::Kind::Scalar || status->scalar.empty() ||
        status->scalar.find_first_not_of("0123456789") != std::string::npos ||
        status->scalar.size() > 3) {
      return {nullptr, Error(ErrorKind::InvalidArgument,
                             path + ":" + std::to_string(number) + ": not a recorded exchange")};
    }
    Entry entry;
    // The match's document stays empty and so matches anything: a query whose text has changed
    // still gets its recorded answer if operation and variables agree.
    entry.match.operation = internal::StringOf(internal::Member(value, "operation"));
    entry.match.variables = internal::Compact(*variables);
    entry.answer.status = std::stoi(status->scalar);
    for (const auto& [name, field] : header->members) {
      entry.answer.header.Set(name, internal::StringOf(&field));
    }
    entry.answer.body = internal::StringOf(internal::Member(value, "body"));
    lastOf[{entry.match.operation, entry.match.variables}] = entries.size();
    entries.push_back(std::move(entry));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // When entries 0 and 2 record the same call, entry 0 answers once and entry 2 answers every
    // later repeat. The key is read before the next statement moves the match away, and adding in
    // file order matters because the earliest expectation with uses left wins.
    const bool last = lastOf[{entries[i].match.operation, entries[i].match.variables}] == i;
    fake->Expect(std::move(entries[i].match), std::move(entries[i].answer), last ? kAnyTimes : 1);
  }
  return {std::move(fake), {}};
}

}  // namespace nimbrel::testing
