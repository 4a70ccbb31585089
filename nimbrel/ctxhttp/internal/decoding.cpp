/*
 * Undoes a body's compression while its bytes arrive. Start turns the coding list into a chain of
 * zlib stages, Write pushes each chunk into the first stage, and each stage hands its output
 * straight to the next until the last one reaches the caller's sink. Errors return along the same
 * call chain, so a failing sink stops the decoding. The order is Start, Write for each chunk, then
 * End: to Write a body that stops short looks like a pause, so End has to detect it.
 */
#include "nimbrel/ctxhttp/internal/decoding.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "nimbrel/base/ascii.h"

namespace nimbrel::ctxhttp::internal {

namespace {

Error Corrupt(const std::string& what) {
  return {ErrorKind::Transport, "response body " + what, CURLE_BAD_CONTENT_ENCODING};
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// One coding undone by zlib, passing what it decodes to the next stage or the sink.
class ContentDecoder::Stage final : public ContentDecoder::Sink {
 public:
  explicit Stage(bool gzip) : gzip_(gzip) {}
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    if (open_) inflateEnd(&z_);
  }

  void SendTo(Sink* out) { out_ = out; }

  Error Put(std::string_view in) override {
    // Stays false when no byte came, which lets End accept an empty body even though its header
    // names a coding.
    started_ = started_ || !in.empty();
    while (!in.empty()) {
      if (ended_) {
        // Only gzip allows more than one member; anything else after the end is garbage.
        if (!gzip_ || in.front() != '\x1f')
          return Corrupt("has bytes after the end of its " + Name() + " data");
        // Keeps the format chosen in Open, so gzip members laid end to end decode as one body.
        inflateReset(&z_);
        ended_ = false;
      }
      if (!open_) {
        // Both formats collect two bytes here, even across chunks: a first chunk of one byte is
        // kept in head_, and the next chunk gives up one byte to complete the pair.
        const std::size_t take = std::min(in.size(), 2 - head_.size());
        head_.append(in.substr(0, take));
        in.remove_prefix(take);
        if (head_.size() < 2) return {};
        if (Error err = Open()) return err;
        const std::string head = std::move(head_);
        std::size_t used = 0;
        if (Error err = Inflate(head, used)) return err;
        if (used < head.size())
          return Corrupt("has bytes after the end of its " + Name() + " data");
        continue;
      }
      std::size_t used = 0;
      if (Error err = Inflate(in, used)) return err;
      in.remove_prefix(used);
    }
    return {};
  }

  [[nodiscard]] Error End() const {
    if (started_ && !ended_) return Corrupt("ends before the end of its " + Name() + " data");
    return {};
  }

 private:
  [[nodiscard]] std::string Name() const { return gzip_ ? "gzip" : "deflate"; }

  // Sets zlib up once the first two bytes are known: "deflate" is meant to be zlib's
  // format, but some servers send the bare stream, which these bytes tell apart.
  Error Open() {
    int bits = MAX_WBITS + 16;
    if (!gzip_) {
      const auto b0 = static_cast<unsigned char>(head_[0]);
      const auto b1 = static_cast<unsigned char>(head_[1]);
      // The bytes 0x78 0x9c pass as a zlib header: the low four bits of 0x78 are 8, and 0x789c is
      // 30876, which is 31 times 996. When the test fails, the negative window size asks zlib for
      // a bare stream.
      const bool zlibHeader = (b0 & 0x0f) == Z_DEFLATED && ((b0 << 8) | b1) % 31 == 0;
      bits = zlibHeader ? MAX_WBITS : -MAX_WBITS;
    }
    if (inflateInit2(&z_, bits) != Z_OK) {
      return {ErrorKind::Transport, curl_easy_strerror(CURLE_OUT_OF_MEMORY), CURLE_OUT_OF_MEMORY};
    }
    open_ = true;
    return {};
  }

  // Inflates from `in` until it is used up or the stream ends; `used` tells how far.
  Error Inflate(std::string_view in, std::size_t& used) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      z_.next_out = out_buffer_.data();
      z_.avail_out = static_cast<uInt>(out_buffer_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = out_buffer_.size() - z_.avail_out;
      if (produced > 0) {
        if (Error err = out_->Put({reinterpret_cast<const char*>(out_buffer_.data()), produced})) {
          return err;
        }
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // A full output buffer may hide more output, so it takes another round. When exactly 16384
      // bytes came out and no input is left, that round makes no progress and returns Z_BUF_ERROR,
      // which is no failure here.
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z_.avail_in == 0 && z_.avail_out > 0)) break;
      if (rc != Z_OK) {
        return Corrupt("is not valid " + Name() + ": " + (z_.msg ? z_.msg : zError(rc)));
      }
    }
    // Less than in.size() when the stream ended early; Put then judges the bytes left over.
    used = in.size() - z_.avail_in;
    return {};
  }

  const bool gzip_;
  z_stream z_{};
  bool open_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::string head_;  // a deflate stream's first bytes, until there are two
  Sink* out_ = nullptr;
  std::array<Bytef, 16384> out_buffer_{};
};

ContentDecoder::ContentDecoder() = default;
ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::Start(std::string_view contentEncoding) {
  stages_.clear();
  refusal_ = {};
  // Listed in the order applied: the last is undone first.
  while (!contentEncoding.empty()) {
    // For "deflate, gzip" this finds gzip first, so gzip becomes stages_[0] and feeds the deflate
    // stage.
    const std::size_t comma = contentEncoding.rfind(',');
    const std::string_view coding = TrimBlanks(
        comma == std::string_view::npos ? contentEncoding : contentEncoding.substr(comma + 1));
    contentEncoding = contentEncoding.substr(0, comma == std::string_view::npos ? 0 : comma);
    if (coding.empty() || asciiEqualFold(coding, "identity") || asciiEqualFold(coding, "none")) {
      continue;
    }
    const bool gzip = asciiEqualFold(coding, "gzip") || asciiEqualFold(coding, "x-gzip");
    if (!gzip && !asciiEqualFold(coding, "deflate")) {
      refusal_ = Corrupt("has the unknown Content-Encoding \"" + std::string(coding) + "\"");
      return;
    }
    stages_.push_back(std::make_unique<Stage>(gzip));
    if (stages_.size() > 1) stages_[stages_.size() - 2]->SendTo(stages_.back().get());
  }
}

Error ContentDecoder::Write(std::string_view data, Sink& sink) {
  if (data.empty()) return {};
  if (refusal_) return refusal_;
  if (stages_.empty()) return sink.Put(data);
  // Wired at each call because the sink may differ from one Write to the next.
  stages_.back()->SendTo(&sink);
  return stages_.front()->Put(data);
}

Error ContentDecoder::End() const {
  for (const auto& stage : stages_) {
    if (Error err = stage->End()) return err;
  }
  return {};
}

}  // namespace nimbrel::ctxhttp::internal
