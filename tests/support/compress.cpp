/*
 * Compresses bytes in memory into a gzip, zlib or raw deflate stream. Both public functions run
 * the same loop, which feeds one block repeatedly until a byte count is used up, so ordinary data
 * goes in once and a long run of zeros needs just one 1 MiB block.
 */
#include "tests/support/compress.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace nimbrel::testing {

namespace {

// Feeds `count` bytes of `data`, repeated, through a deflate stream of `coding`.
std::string Deflate(std::string_view data, std::size_t count, Coding coding) {
  z_stream z{};
  // zlib reads the wrapper from the window size: adding 16 asks for gzip, a negative value for no
  // wrapper.
  const int bits = coding == Coding::Gzip   ? MAX_WBITS + 16
                   : coding == Coding::Zlib ? MAX_WBITS
                                            : -MAX_WBITS;
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  char buffer[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t take = std::min(count, data.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(take);
    count -= take;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      // Z_FINISH waits for the last block: 2.5 MiB of zeros go in as 1, 1 and 0.5 MiB, and the
      // third ends the stream.
      rc = deflate(&z, count == 0 ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (count == 0 && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string Compress(std::string_view data, Coding coding) {
  return Deflate(data, data.size(), coding);
}

std::string CompressedZeros(std::size_t count, Coding coding) {
  static const std::string zeros(std::size_t{1} << 20, '\0');
  return Deflate(zeros, count, coding);
}

}  // namespace nimbrel::testing
