/*
 * Learns from libcurl's verbose texts where a request went out and which GOAWAYs arrived, to tell
 * whether the server left the request unprocessed. OnDebug passes the texts to Read, which
 * remembers the current connection, pairs it with the stream ID that follows, and records GOAWAYs
 * in the joined book. Unprocessed then looks up the connection's GOAWAY, so Join must come before
 * the texts that matter.
 */
#include "nimbrel/ctxhttp/internal/send_account.h"

#include <algorithm>
#include <charconv>

namespace nimbrel::ctxhttp::internal {

namespace {

// The decimal number right after the first `marker` in `text`.
template <class Number>
std::optional<Number> NumberAfter(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + marker.size();
  Number n{};
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
  // No digits after the marker, or a number too large for the type, gives nothing. Parsing stops
  // at the first character that is no digit, so "last_stream=5, x" gives 5.
  if (ec != std::errc() || end == first) return std::nullopt;
  return n;
}

}  // namespace

void GoawayBook::Record(long connection, std::uint32_t lastStream) {
  // A newer GOAWAY replaces the connection's earlier one and goes to the back, which keeps the
  // oldest at the front, the one dropped when the book is full.
  std::erase_if(seen_, [&](const auto& s) { return s.first == connection; });
  if (seen_.size() == kKept) seen_.erase(seen_.begin());
  seen_.emplace_back(connection, lastStream);
}

std::optional<std::uint32_t> GoawayBook::LastStream(long connection) const {
  auto it = std::find_if(seen_.begin(), seen_.end(),
                         [&](const auto& s) { return s.first == connection; });
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

bool SendAccount::Unprocessed() const {
  // Stream 0 means that no stream has been noted since StartHop.
  if (book_ == nullptr || sentOn_.connection < 0 || sentOn_.stream == 0) return false;
  std::optional<std::uint32_t> last = book_->LastStream(sentOn_.connection);
  // Strictly above: after a GOAWAY naming stream 5, stream 7 counts as unprocessed, but stream 5
  // may have been processed.
  return last && sentOn_.stream > *last;
}

int SendAccount::OnDebug(CURL* /*handle*/, curl_infotype type, char* data, std::size_t size,
                         void* user) {
  if (type == CURLINFO_TEXT) static_cast<SendAccount*>(user)->Read({data, size});
  return 0;
}

void SendAccount::Read(std::string_view text) {
  if (text.starts_with("Re-using existing connection")) {
    if (auto n = NumberAfter<long>(text, "#")) connection_ = *n;
  } else if (text.starts_with("Connected to")) {
    if (auto n = NumberAfter<long>(text, "(#")) connection_ = *n;
  } else if (text.starts_with("Using Stream ID: ")) {
    // Stores the connection together with the stream, so a later change of connection_ does not
    // alter where this request is said to have gone.
    if (auto n = NumberAfter<std::uint32_t>(text, "Using Stream ID: ")) sentOn_ = {connection_, *n};
  } else if (text.find("GOAWAY, error=") != std::string_view::npos) {
    auto last = NumberAfter<std::uint32_t>(text, "last_stream=");
    if (last && book_ != nullptr && connection_ >= 0) book_->Record(connection_, *last);
  }
}

}  // namespace nimbrel::ctxhttp::internal
