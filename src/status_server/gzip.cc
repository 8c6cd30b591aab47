/*
 * Compresses a text in a single deflate call into a buffer sized beforehand, then trims the buffer
 * to the bytes written.
 */
#include "status_server/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

namespace vorn::status_server {

base::Result<std::string> gzip_compress(std::string_view text, int level) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Error("gzip encoder could not start");
  }
  std::string out;
  // The bound covers the worst case, where the output is larger than the input, so Z_FINISH needs
  // no loop to grow the buffer.
  out.resize(deflateBound(&z, static_cast<uLong>(text.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rv = deflate(&z, Z_FINISH);
  size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  // Checked after deflateEnd, so the encoder's memory is released on failure too.
  if (rv != Z_STREAM_END) return base::Error(fmt::format("gzip encoding failed ({})", rv));
  out.resize(produced);
  return out;
}

}  // namespace vorn::status_server
