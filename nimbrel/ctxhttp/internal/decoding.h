// A response body's content codings undone as its bytes arrive. Internal to ctxhttp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.h"

namespace nimbrel::ctxhttp::internal {

// What the transport asks servers for, and all it decodes.
inline constexpr const char* kAcceptedEncodings = "gzip, deflate";

// Undoes the codings a Content-Encoding value lists, last applied first. Unlike libcurl's
// decoders it checks each stream to its end: a gzip checksum or length that does not match,
// bytes after the end of the data, or data that stops short all fail.
class ContentDecoder {
 public:
  // Takes the decoded bytes; an error it returns ends the decoding with that error.
  class Sink {
   public:
    virtual Error Put(std::string_view data) = 0;

   protected:
    ~Sink() = default;
  };

  // Ready for a body with no coding.
  ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;
  ~ContentDecoder();

  // Starts on a body coded as `contentEncoding` lists ("gzip", "deflate", "identity", or
  // several of them comma-separated; libcurl refuses more than five); an unknown coding
  // fails at the body's first byte,
  // so that a response without a body never does.
  void Start(std::string_view contentEncoding);

  // Decodes `data` into `sink`.
  [[nodiscard]] Error Write(std::string_view data, Sink& sink);
  // The body has ended: fails when a coded stream has not.
  [[nodiscard]] Error End() const;

 private:
  class Stage;

  std::vector<std::unique_ptr<Stage>> stages_;  // in the order the bytes pass them
  Error refusal_;  // why the body cannot be decoded at all: an unknown coding
};

}  // namespace nimbrel::ctxhttp::internal
