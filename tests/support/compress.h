// Bodies in the content codings a server may apply, made with zlib.
//
//   RawLoopbackServer server(RawReply("HTTP/1.1 200 OK", Gzip(R"({"data":{}})"),
//                                     "Content-Encoding: gzip\r\n"));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::testing {

enum class Coding {
  Gzip,        // RFC 1952, one member
  Zlib,        // RFC 1950: what "deflate" means
  RawDeflate,  // RFC 1951 alone, as some servers send "deflate"
};

// `data` coded as `coding`; throws std::runtime_error when zlib fails.
std::string Compress(std::string_view data, Coding coding = Coding::Gzip);

// `count` zero bytes coded as `coding`, made without holding them: a decompression bomb
// about a thousandth of its decoded size.
std::string CompressedZeros(std::size_t count, Coding coding = Coding::Gzip);

}  // namespace nimbrel::testing
