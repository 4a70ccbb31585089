// Recorded answers: a transport that records the real exchanges going through it, secrets
// masked, and a fake that answers from such a recording, by operation and variables, with
// no server at all.
//
//   // Once, against the real server:
//   auto recorder = std::make_shared<testing::RecordingTransport>(env::DefaultTransport());
//   auto client = graphql::NewClient(url, std::make_shared<const ctxhttp::HttpClient>(recorder));
//   ...  // the exchanges to keep
//   if (Error err = recorder->Save("tests/data/viewer.jsonl")) ...
//
//   // In the test, offline:
//   auto [fake, err] = testing::Replay("tests/data/viewer.jsonl");
//   auto client = graphql::NewClient(url, std::make_shared<const ctxhttp::HttpClient>(fake));
//
// A recording holds one exchange a line, as JSON: the operation's name, its document and
// variables, and the answer's status, header fields and body. The values of members named
// as secrets, in the variables and the answer's body, and of header fields so named, are
// "***", and each value once masked is masked wherever it stands later (graphql::SecretMask
// in nimbrel/graphql/redact.h). Request header fields are not kept, nor exchanges that got
// no answer. A subscription's stream is kept whole, as it arrived.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"
#include "nimbrel/ctxhttp/http.h"
#include "nimbrel/graphql/redact.h"
#include "nimbrel/testing/fake_transport.h"

namespace nimbrel::testing {

// Records every exchange through `inner` (blocking, batched, on a driver, streamed) and
// changes none: the caller gets what `inner` gave. Safe to use from several threads at once.
class NIMBREL_EXPORT RecordingTransport final : public ctxhttp::ForwardingTransport {
 public:
  // Masks through `mask`, or when null through a mask of its own over graphql::kSecretNames.
  // A mask that is also among the client's links learns the header fields they set.
  explicit RecordingTransport(std::shared_ptr<Transport> inner,
                              std::shared_ptr<graphql::SecretMask> mask = nullptr);
  ~RecordingTransport() override;
  RecordingTransport(const RecordingTransport&) = delete;
  RecordingTransport& operator=(const RecordingTransport&) = delete;

  // The exchanges so far, one line each, in the order they ended.
  [[nodiscard]] std::vector<std::string> Lines() const;
  // Writes them to `path`, replacing what it held.
  [[nodiscard]] Error Save(const std::string& path) const;

  Result<ctxhttp::Response> RoundTrip(const ctxhttp::Request& request) override;
  std::vector<Result<ctxhttp::Response>> RoundTripAll(
      std::span<const ctxhttp::Request> requests) override;
  void Begin(ctxhttp::Driver& driver, ctxhttp::Request request, ctxhttp::Completion done) override;
  void Stream(ctxhttp::Driver& driver, ctxhttp::Request request, std::string body,
              std::shared_ptr<ctxhttp::StreamHandler> handler,
              ctxhttp::StreamOptions options) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A fake that answers from the recording at `path`: each call by the first recorded
// exchange of its operation and variables not yet used, the last of them as often as asked.
// Variables named as secrets are compared masked, as recorded. Fails when the file cannot
// be read, or a line of it is no recorded exchange (the error names the line).
[[nodiscard]] NIMBREL_EXPORT Result<std::shared_ptr<FakeTransport>> Replay(
    const std::string& path, FakeTransport::Options options = {});

}  // namespace nimbrel::testing
