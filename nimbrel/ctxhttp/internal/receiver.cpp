#include "nimbrel/ctxhttp/internal/receiver.h"

#include <curl/curl.h>

#include <algorithm>

#include "nimbrel/base/ascii.h"
#include "nimbrel/ctxhttp/internal/status.h"

namespace nimbrel::ctxhttp::internal {

namespace {

// Room reserved at once for a body of announced length (a length is only a promise), and
// the largest body buffer that grows by doubling: past it the buffer takes the limit.
constexpr std::size_t kMaxBodyReserve = std::size_t{8} << 20;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

Error LimitError(std::size_t maxBody) {
  return {ErrorKind::Transport,
          "response body exceeds the limit of " + std::to_string(maxBody) + " bytes",
          CURLE_FILESIZE_EXCEEDED};
}

}  // namespace

std::size_t Receiver::OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Receiver*>(user);
  return self->Line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t Receiver::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Receiver*>(user);
  const std::size_t n = size * count;
  if (Error err = self->decoder_.Write({data, n}, *self)) {
    self->fault_ = std::move(err);
    return 0;
  }
  return n;
}

Error Receiver::Put(std::string_view data) {
  std::string& body = response_->body;
  const std::size_t needed = body.size() + data.size();
  if (data.size() > maxBody_ - std::min(body.size(), maxBody_)) return LimitError(maxBody_);
  Reserve(needed);
  body.append(data);
  return {};
}

void Receiver::BeginBody() {
  const std::string* coding = response_->header.Get("Content-Encoding");
  if (coding != nullptr) decoder_.Start(*coding);
  // A coded body's announced length is that of its coded bytes, not of the body.
  expected_ = coding == nullptr ? announced_ : 0;
  // Room for the announced length, within a bound: a length is only a promise.
  Reserve(std::min(announced_, kMaxBodyReserve));
}

void Receiver::Reserve(std::size_t needed) {
  std::string& body = response_->body;
  if (needed <= body.capacity()) return;
  std::size_t room = std::max(needed, 2 * body.capacity());
  // Never past the limit. Each growth holds the old buffer beside the new one while it is
  // copied, so past kMaxBodyReserve (or half the limit, as a reserve may double what it had)
  // the buffer goes straight to its last size: the announced length of a body that is not
  // coded, else the limit. The most ever held is that and 8 MiB. Room not yet written costs
  // address space, not memory.
  if (room > std::min(kMaxBodyReserve, maxBody_ / 2)) {
    room = expected_ >= needed ? expected_ : maxBody_;
  }
  body.reserve(room);
}

bool Receiver::Line(std::string_view line) {
  const bool blank = line == "\r\n" || line == "\n";
  switch (phase_) {
    case Phase::Status: {
      // libcurl has accepted the line as a status line; only the reading of it is ours.
      auto status = ParseStatusLine(line);
      code_ = status ? status->code : 0;
      reason_.assign(status ? status->reason : std::string_view());
      phase_ = Phase::Fields;
      return true;
    }
    case Phase::Fields:
      if (!blank) return Field(line);
      if (code_ >= 100 && code_ < 200) {  // an interim response: the real one follows
        response_->header = Header();
        contentLength_.clear();
        announced_ = 0;
        phase_ = Phase::Status;
      } else {
        phase_ = Phase::Trailers;
        BeginBody();
      }
      return true;
    case Phase::Trailers:
      return true;  // trailers are dropped
  }
  return true;
}

bool Receiver::Field(std::string_view line) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return true;  // folding
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (asciiEqualFold(name, "Content-Length") && !ContentLength(value)) return false;
  response_->header.Add(name, value);
  return true;
}

// Every value of every Content-Length field must be the same number.
bool Receiver::ContentLength(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view one = TrimBlanks(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (contentLength_.empty()) {
      contentLength_.assign(one);
    } else if (one != contentLength_) {
      fault_ = Error(ErrorKind::Transport,
                     "response has conflicting Content-Length values \"" + contentLength_ +
                         "\" and \"" + std::string(one) + "\"",
                     CURLE_WEIRD_SERVER_REPLY);
      return false;
    }
  }
  if (!wantBody_ || contentLength_.empty()) return true;
  // libcurl refuses a length that is no number; past the limit, the digits stop counting.
  std::size_t length = 0;
  for (char c : contentLength_) {
    if (c < '0' || c > '9' || length > maxBody_) break;
    length =
        length > maxBody_ / 10 ? maxBody_ + 1 : length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (length > maxBody_) {
    fault_ = LimitError(maxBody_);
    return false;
  }
  announced_ = length;
  return true;
}

}  // namespace nimbrel::ctxhttp::internal
