#include "nimbrel/graphql/event_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "nimbrel/json/utf8.h"

namespace nimbrel::graphql {

namespace {

// The body limit's code (libcurl's CURLE_FILESIZE_EXCEEDED): an event past its bound fails
// as a body past the transport's does.
constexpr long kTooLargeCode = 63;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The room a text starts with, and the most an event leaves held once handed over.
constexpr std::size_t kFirstRoom = 256;
constexpr std::size_t kKeptRoom = std::size_t{64} << 10;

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
  if (skipLineFeed_ && !bytes.empty()) {
    skipLineFeed_ = false;
    if (bytes[0] == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    std::size_t end = LineEnd(bytes, pos);
    if (end == std::string_view::npos) {
      if (held() + (bytes.size() - pos) > maxEventBytes_) return Fail(TooLarge());
      line_.Append(bytes.substr(pos));
      break;
    }
    std::string_view line = bytes.substr(pos, end - pos);
    const bool heldLine = !line_.empty();
    if (heldLine) {
      line_.Append(line);
      line = line_.view();
    }
    if (bytes[end] == '\r') {
      if (end + 1 == bytes.size()) {
        skipLineFeed_ = true;
      } else if (bytes[end + 1] == '\n') {
        ++end;
      }
    }
    pos = end + 1;
    Error err = Line(line, heldLine);
    line_.Clear();
    if (err) return Fail(std::move(err));
  }
  return {};
}

Error EventStreamParser::Line(std::string_view line, bool owned) {
  if (data_.size() + type_.size() + line.size() > maxEventBytes_) return TooLarge();
  if (firstLine_) {
    firstLine_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  if (!json::isUtf8(line)) {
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
    if (owned && data_.empty()) {
      // The usual large event is one data line: its bytes become the data, not copied. The
      // value ends the held line (and is empty, without a place, for a bare "data").
      const std::size_t skip = line_.size() - value.size();
      data_.Swap(line_);
      data_.EraseFront(skip);
    } else {
      data_.Append(value);
    }
    data_.Append("\n");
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
  // A large event's room beyond its bytes is given back before the record is filled, and
  // its bytes after: one large event does not keep its room for the stream's life.
  if (data_.size() > kKeptRoom) data_.Fit();
  std::string_view data = data_.view();
  if (data.ends_with('\n')) data.remove_suffix(1);
  const ServerSentEvent event{type_.empty() ? std::string_view("message") : type_, data, lastId_};
  Error err = onEvent_(event);
  data_.Clear();
  if (data.size() > kKeptRoom) data_.Release();
  type_.clear();
  seenField_ = false;
  return err;
}

Error EventStreamParser::Fail(Error err) {
  failed_ = std::move(err);
  line_.Release();
  data_.Release();
  return failed_;
}

void EventStreamParser::Text::Append(std::string_view s) {
  if (s.empty()) return;
  if (capacity_ - size_ < s.size()) {
    Reserve(std::max(size_ + s.size(), std::max(capacity_ + capacity_ / 2, kFirstRoom)));
  }
  std::memcpy(data_ + size_, s.data(), s.size());
  size_ += s.size();
}

void EventStreamParser::Text::EraseFront(std::size_t n) {
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void EventStreamParser::Text::Fit() {
  if (size_ > 0 && size_ < capacity_) Reserve(size_);
}

void EventStreamParser::Text::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void EventStreamParser::Text::Swap(Text& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
}

void EventStreamParser::Text::Reserve(std::size_t capacity) {
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

Error EventStreamParser::TooLarge() const {
  return {
      ErrorKind::Transport,
      "event stream: an event exceeds the limit of " + std::to_string(maxEventBytes_) + " bytes",
      kTooLargeCode};
}

}  // namespace nimbrel::graphql
