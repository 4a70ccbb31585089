/*
 * Cuts a byte stream into lines and the lines into events, wherever the pieces happen to break.
 * Feed finds the line ends and keeps an unfinished line in `line_`; Line stores each field it
 * knows, and an empty line makes Dispatch call the callback. An error from either goes back up to
 * Feed, which records it through Fail and returns it from then on.
 */
#include "nimbrel/graphql/event_stream.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "nimbrel/json/utf8.h"

namespace nimbrel::graphql {

namespace {

// The body limit's code (libcurl's CURLE_FILESIZE_EXCEEDED): an event past its bound fails
// as a body past the transport's does.
constexpr long kTooLargeCode = 63;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {  // eight ASCII bytes at a time: the usual event is all ASCII
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, 8);
      // The mask selects the top bit of each byte, which is clear in ASCII.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = json::utf8SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The position of the first CR or LF at or after `from`, or npos. LF ends most lines, and a
// CR, if any, comes before it.
std::size_t LineEnd(std::string_view s, std::size_t from) {
  const char* begin = s.data() + from;
  const std::size_t n = s.size() - from;
  const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', n));
  // In "a\r\nb" the LF is at 2, so the CR search covers two bytes and finds the CR at 1.
  const std::size_t upTo = lf != nullptr ? static_cast<std::size_t>(lf - begin) : n;
  const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', upTo));
  if (cr != nullptr) return from + static_cast<std::size_t>(cr - begin);
  return lf != nullptr ? from + upTo : std::string_view::npos;
}

}  // namespace

Error EventStreamParser::Feed(std::string_view bytes) {
  if (failed_) return failed_;
  std::size_t pos = 0;
  // An empty piece leaves the flag set, since the LF may still come.
  if (skipLineFeed_ && !bytes.empty()) {
    skipLineFeed_ = false;
    if (bytes[0] == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    std::size_t end = LineEnd(bytes, pos);
    if (end == std::string_view::npos) {
      if (held() + (bytes.size() - pos) > maxEventBytes_) return Fail(TooLarge());
      line_.append(bytes.substr(pos));
      break;
    }
    std::string_view line = bytes.substr(pos, end - pos);
    if (!line_.empty()) {
      line_.append(line);
      // Now a view into `line_`, which therefore must stay untouched until Line returns.
      line = line_;
    }
    if (bytes[end] == '\r') {
      // The line is handled at once, without waiting to see whether a LF follows.
      if (end + 1 == bytes.size()) {
        skipLineFeed_ = true;
      } else if (bytes[end + 1] == '\n') {
        ++end;
      }
    }
    pos = end + 1;
    Error err = Line(line);
    line_.clear();
    if (err) return Fail(std::move(err));
  }
  return {};
}

Error EventStreamParser::Line(std::string_view line) {
  // The field name counts too: with a limit of 10, "abc\n" held and "data: x" arriving make 11,
  // which fails.
  if (data_.size() + type_.size() + line.size() > maxEventBytes_) return TooLarge();
  if (firstLine_) {
    firstLine_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  // Checked on whole lines because a piece may end inside a multi-byte character.
  if (!IsUtf8(line)) {
    return {ErrorKind::ResponseDecoding, "event stream: invalid UTF-8 in a line"};
  }
  if (line.empty()) return Dispatch();
  if (line[0] == ':') return {};  // a comment, or a keep-alive

  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_ += '\n';
    seenField_ = true;
  } else if (field == "event") {
    type_.assign(value);
    seenField_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) lastId_.assign(value);
  } else if (field == "retry") {
    std::int64_t ms = 0;
    bool digits = !value.empty();
    for (char c : value) {
      digits = digits && c >= '0' && c <= '9';
      // Digits past 2^40 are checked but no longer added, so a long number cannot overflow `ms`.
      if (digits && ms < (std::int64_t{1} << 40)) ms = ms * 10 + (c - '0');
    }
    if (digits) retry_ = std::chrono::milliseconds(ms);
  }
  return {};
}

Error EventStreamParser::Dispatch() {
  if (!seenField_) {
    type_.clear();
    return {};
  }
  std::string_view data = data_;
  // "data: a" and "data: b" have left "a\nb\n", which goes out as "a\nb".
  if (data.ends_with('\n')) data.remove_suffix(1);
  // The event's views point into the members, so they are cleared only after the callback.
  // `lastId_` is kept and carries over to later events.
  const ServerSentEvent event{type_.empty() ? std::string_view("message") : type_, data, lastId_};
  Error err = onEvent_(event);
  data_.clear();
  type_.clear();
  seenField_ = false;
  return err;
}

Error EventStreamParser::Fail(Error err) {
  failed_ = std::move(err);
  // `lastId_` and `retry_` stay readable after a failure, for a reconnection.
  line_.clear();
  line_.shrink_to_fit();
  data_.clear();
  data_.shrink_to_fit();
  return failed_;
}

Error EventStreamParser::TooLarge() const {
  return {
      ErrorKind::Transport,
      "event stream: an event exceeds the limit of " + std::to_string(maxEventBytes_) + " bytes",
      kTooLargeCode};
}

}  // namespace nimbrel::graphql
