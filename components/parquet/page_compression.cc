/*
 * Compresses and decompresses page bodies, with Snappy as the one real codec. Decompression
 * compares the sizes stated by the page header, the Snappy preamble and the input before it
 * allocates anything.
 */
#include "parquet/page_compression.h"

#include <snappy.h>

#include <fmt/format.h>

#include "parquet/metadata.h"

namespace vorn::parquet {

using base::Error;
using base::ErrorKind;
using base::Status;

void snappy_compress(std::string_view in, std::string& out) {
  // RawCompress writes without a bound of its own, so the buffer must have the worst-case size
  // first; it is then cut to the n bytes used.
  out.resize(snappy::MaxCompressedLength(in.size()));
  size_t n = 0;
  snappy::RawCompress(in.data(), in.size(), out.data(), &n);
  out.resize(n);
}

Status decompress_page(int32_t codec, std::string_view in, size_t expected_size, std::string& out) {
  if (codec == kUncompressed) {
    if (in.size() != expected_size) {
      return Error(ErrorKind::kDataCorruption,
                   fmt::format("uncompressed page of {} bytes claims {} bytes", in.size(), expected_size));
    }
    out.assign(in);
    return {};
  }
  // An unsupported codec is reported as invalid input, not corruption, since the page itself may
  // be intact.
  if (codec != kSnappy) {
    return Error(ErrorKind::kInvalidInput, fmt::format("unsupported compression codec {}", codec_name(codec)));
  }
  size_t stated = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &stated)) {
    return Error(ErrorKind::kDataCorruption, "Snappy page without a valid length preamble");
  }
  if (stated != expected_size) {
    return Error(ErrorKind::kDataCorruption,
                 fmt::format("Snappy page states {} bytes, its page header {}", stated, expected_size));
  }
  // The densest Snappy element, a 64-byte copy in 3 bytes, expands about 21
  // times; a larger claim cannot be true, so nothing that large is allocated.
  if (stated / 22 > in.size()) {
    return Error(ErrorKind::kDataCorruption,
                 fmt::format("Snappy page of {} bytes cannot expand to {} bytes", in.size(), stated));
  }
  out.resize(stated);
  if (!snappy::RawUncompress(in.data(), in.size(), out.data())) {
    return Error(ErrorKind::kDataCorruption, "Snappy page does not decompress");
  }
  return {};
}

}  // namespace vorn::parquet
