// Reads arbitrary bytes as an event stream three ways: whole, one byte at a time, and in
// pieces whose sizes the input's own bytes choose. The ways must agree on every event and
// on the error that ends them, and no event may pass the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/graphql/event_stream.h"

namespace {

using nimbrel::Error;
using nimbrel::graphql::EventStreamParser;
using nimbrel::graphql::ServerSentEvent;

constexpr std::size_t kMaxEvent = 256;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> events;  // type, data and id of each, joined
  std::string error;
};

template <class Split>
Outcome Read(std::string_view input, Split next) {
  Outcome out;
  EventStreamParser parser(kMaxEvent, [&](const ServerSentEvent& e) -> Error {
    // The bound holds the event's own bytes; the default type is not among them.
    const std::size_t type = e.type == "message" ? 0 : e.type.size();
    check(type + e.data.size() <= kMaxEvent && !e.type.empty());
    out.events.push_back(std::string(e.type) + '\x01' + std::string(e.data) + '\x01' +
                         std::string(e.id));
    return {};
  });
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t n = next(pos);
    const Error err = parser.Feed(input.substr(pos, n));
    pos += n;
    if (err) {
      check(!err.message().empty());
      out.error = err.message();
      check(parser.Feed("data: x\n\n") == err);  // stays failed
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome whole = Read(input, [&](std::size_t pos) { return size - pos; });
  const Outcome bytes = Read(input, [](std::size_t) { return std::size_t{1}; });
  const Outcome pieces = Read(input, [&](std::size_t pos) {
    return std::min<std::size_t>(size - pos, 1 + static_cast<unsigned char>(input[pos]) % 17);
  });
  check(whole.events == bytes.events && whole.error == bytes.error);
  check(whole.events == pieces.events && whole.error == pieces.error);
  return 0;
}
