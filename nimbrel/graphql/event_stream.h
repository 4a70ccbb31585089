// The reader of a text/event-stream body (server-sent events), fed the bytes as they arrive.
//
//   EventStreamParser parser(1 << 20, [](const ServerSentEvent& e) -> Error {
//     if (e.type == "next") use(e.data);
//     return {};
//   });
//   for (each piece of the body) if (Error err = parser.Feed(piece)) { stop(err); }
//
// Lines end in CRLF, LF or CR, also when a CRLF is split between two pieces. A line is
// "field: value" (one blank after the colon dropped) or "field" with an empty value; a line
// that starts with a colon is a comment and is skipped, and so are unknown fields. An empty
// line ends an event. `data` lines are joined with line feeds; `event` names the type;
// `id` sets the last event ID (one holding a NUL is ignored); `retry` sets the reconnection
// delay when it is all digits. A byte-order mark at the very start is skipped.
//
// An event is handed over once it is whole and only if it had a `data` or an `event` field,
// so that comments and keep-alive lines alone deliver nothing, and an event with a type but
// no data (a stream's closing notice) still does. Memory is bounded: the event being read,
// its current line included, never holds more than `maxEventBytes`.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.h"
#include "nimbrel/base/export.h"

namespace nimbrel::graphql {

// One event, valid during the call that hands it over.
struct ServerSentEvent {
  std::string_view type;  // the `event` field; "message" when the event had none
  std::string_view data;  // the `data` lines joined by line feeds, without a final one
  std::string_view id;    // the last event ID when the event was handed over
};

class NIMBREL_EXPORT EventStreamParser {
 public:
  // Receives each whole event in order; an error it returns stops the parser with it.
  using OnEvent = std::function<Error(const ServerSentEvent&)>;

  // `lastEventId` is the one a stream before this one left (a reconnection's): it holds
  // until an `id` field replaces it.
  EventStreamParser(std::size_t maxEventBytes, OnEvent onEvent, std::string lastEventId = {})
      : maxEventBytes_(maxEventBytes),
        onEvent_(std::move(onEvent)),
        lastId_(std::move(lastEventId)) {}

  // Reads the next bytes of the stream, handing over every event they complete. Fails with
  // ResponseDecoding on bytes that are not UTF-8, with Transport (code 63, as the body
  // limit) on an event larger than the bound, or with the callback's error; once failed it
  // returns the same error and reads nothing more.
  Error Feed(std::string_view bytes);

  // The last event ID received, or else the one given at the start (empty when none),
  // which a reconnection sends back.
  const std::string& lastEventId() const { return lastId_; }
  // The reconnection delay the server asked for, if any.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  // Text grown in place (realloc), so that an event of megabytes is not held twice while
  // it arrives: a larger block from the allocator's own growth, no copy beside the old.
  class Text {
   public:
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { Release(); }

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void Append(std::string_view s);
    void Clear() { size_ = 0; }
    // Drops the first n bytes.
    void EraseFront(std::size_t n);
    // Gives the room beyond the bytes back to the allocator.
    void Fit();
    void Release();
    void Swap(Text& other) noexcept;

   private:
    void Reserve(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  // `owned`: `line` is the bytes of line_, which a data line may then take over.
  Error Line(std::string_view line, bool owned);
  Error Dispatch();
  Error Fail(Error err);
  Error TooLarge() const;
  // Bytes held for the event being read, its partial line included.
  std::size_t held() const { return line_.size() + data_.size() + type_.size(); }

  std::size_t maxEventBytes_;
  OnEvent onEvent_;
  Text line_;  // a line whose end has not arrived yet
  Text data_;
  std::string type_;
  std::string lastId_;
  std::optional<std::chrono::milliseconds> retry_;
  bool seenField_ = false;     // a `data` or `event` field of the event being read
  bool skipLineFeed_ = false;  // the last piece ended in CR: a LF first in the next ends nothing
  bool firstLine_ = true;      // a byte-order mark may open it
  Error failed_;
};

}  // namespace nimbrel::graphql
