#include "nimbrel/ctxhttp/internal/send_account.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace nimbrel::ctxhttp::internal {

namespace {

// The libcurl versions (curl_version_info's version_num) whose texts were checked to have
// exactly the forms read below, each ending in a line feed:
//   Connected to HOST (ADDRESS) port PORT (#CONNECTION)
//   Re-using existing connection #CONNECTION with host HOST    ("with proxy HOST")
//   using HTTP/2
//   Using Stream ID: STREAM (easy handle POINTER)
//   recveived GOAWAY, error=CODE, last_stream=STREAM           (sic)
constexpr unsigned kKnownVersions[] = {
    0x075801,  // 7.88.1
};

// Reads a text from its first byte to its last: each step matches where the last one
// ended, and End tells whether all of them did and nothing is left.
class Form {
 public:
  explicit Form(std::string_view text) : rest_(text) {}

  Form& Literal(std::string_view literal) {
    if (ok_ && rest_.starts_with(literal)) {
      rest_.remove_prefix(literal.size());
    } else {
      ok_ = false;
    }
    return *this;
  }

  // Decimal digits (a minus sign first for a signed `n`).
  template <class Number>
  Form& Decimal(Number& n) {
    if (!ok_) return *this;
    auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), n);
    ok_ = ec == std::errc() && end != rest_.data();
    if (ok_) rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
    return *this;
  }

  // A host, an address or a pointer: at least one byte, none a blank, a parenthesis or a
  // control character.
  Form& Word() {
    std::size_t length = 0;
    while (length < rest_.size() && IsWordByte(rest_[length])) ++length;
    ok_ = ok_ && length > 0;
    if (ok_) rest_.remove_prefix(length);
    return *this;
  }

  [[nodiscard]] bool End() const { return ok_ && rest_.empty(); }

 private:
  static bool IsWordByte(char c) {
    return c != ' ' && c != '(' && c != ')' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  }

  std::string_view rest_;
  bool ok_ = true;
};

// The connection of a text that tells which connection the transfer is on, or -1 when it
// does not have the exact form.
long ConnectionOf(std::string_view text) {
  long connection = -1;
  unsigned port = 0;
  if (text.starts_with("Connected to ")) {
    const bool whole = Form(text)
                           .Literal("Connected to ")
                           .Word()
                           .Literal(" (")
                           .Word()
                           .Literal(") port ")
                           .Decimal(port)
                           .Literal(" (#")
                           .Decimal(connection)
                           .Literal(")\n")
                           .End();
    return whole && connection >= 0 ? connection : -1;
  }
  Form reused(text);
  reused.Literal("Re-using existing connection #").Decimal(connection).Literal(" with ");
  const bool whole = Form(reused).Literal("host ").Word().Literal("\n").End() ||
                     Form(reused).Literal("proxy ").Word().Literal("\n").End();
  return whole && connection >= 0 ? connection : -1;
}

}  // namespace

const GoawayBook::Connection* GoawayBook::Find(long connection) const {
  auto it = std::find_if(seen_.begin(), seen_.end(),
                         [&](const Connection& c) { return c.number == connection; });
  return it == seen_.end() ? nullptr : &*it;
}

void GoawayBook::Http2(long connection) {
  if (Find(connection) != nullptr) return;
  if (seen_.size() == kKept) seen_.erase(seen_.begin());
  seen_.push_back({connection, std::nullopt});
}

bool GoawayBook::IsHttp2(long connection) const { return Find(connection) != nullptr; }

void GoawayBook::Record(long connection, std::uint32_t lastStream) {
  // A sender may announce a shutdown first and name its true last stream afterwards: the
  // later GOAWAY is the one that holds.
  for (Connection& c : seen_) {
    if (c.number == connection) c.lastStream = lastStream;
  }
}

std::optional<std::uint32_t> GoawayBook::LastStream(long connection) const {
  const Connection* c = Find(connection);
  return c == nullptr ? std::nullopt : c->lastStream;
}

bool SendAccount::TextsKnown() {
  static const bool known = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && std::find(std::begin(kKnownVersions), std::end(kKnownVersions),
                                        info->version_num) != std::end(kKnownVersions);
  }();
  return known;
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
  if (book_ == nullptr || !TextsKnown()) return;
  if (text.starts_with("Connected to ") || text.starts_with("Re-using existing connection")) {
    connection_ = ConnectionOf(text);  // unknown unless it has the exact form
  } else if (text == "using HTTP/2\n") {
    if (connection_ >= 0) book_->Http2(connection_);
  } else if (text.starts_with("Using Stream ID: ")) {
    std::uint32_t stream = 0;
    const bool whole = Form(text)
                           .Literal("Using Stream ID: ")
                           .Decimal(stream)
                           .Literal(" (easy handle ")
                           .Word()
                           .Literal(")\n")
                           .End();
    sentOn_ = whole && book_->IsHttp2(connection_) ? Sent{connection_, stream} : Sent{};
  } else if (text.starts_with("recveived GOAWAY, ")) {
    int code = 0;
    std::uint32_t last = 0;
    if (Form(text)
            .Literal("recveived GOAWAY, error=")
            .Decimal(code)
            .Literal(", last_stream=")
            .Decimal(last)
            .Literal("\n")
            .End() &&
        book_->IsHttp2(connection_)) {
      book_->Record(connection_, last);
    }
  }
}

}  // namespace nimbrel::ctxhttp::internal
