/*
 * Turns Parquet's mix of repeated and bit-packed runs into a flat vector of 32-bit values. One
 * loop reads a varint run header whose lowest bit picks the kind of run, then unpacks fixed-width
 * values or repeats a single one, until `count` values are out or an error returns. Each run is
 * checked against the bytes left before its body is read.
 */
#include "parquet/rle_hybrid.h"

#include <fmt/format.h>

namespace vorn::parquet {

using base::Error;
using base::ErrorKind;
using base::Status;

namespace {

Error bad(std::string_view what) {
  return Error(ErrorKind::kDataCorruption, fmt::format("RLE/bit-packed data: {}", what));
}

}  // namespace

Status decode_rle_hybrid(std::string_view bytes, int bit_width, size_t count, std::vector<uint32_t>& out) {
  if (bit_width < 0 || bit_width > 32) return bad(fmt::format("bit width {} is above 32", bit_width));
  out.clear();
  out.reserve(count);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t pos = 0;
  const size_t n = bytes.size();
  const size_t value_bytes = (static_cast<size_t>(bit_width) + 7) / 8;
  while (out.size() < count) {
    uint64_t header = 0;
    int shift = 0;
    for (;;) {
      if (pos >= n) return bad(fmt::format("{} of {} values missing", count - out.size(), count));
      if (shift > 63) return bad("run header longer than 10 bytes");
      const uint8_t b = p[pos++];
      header |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    const size_t want = count - out.size();
    if (header & 1) {
      const uint64_t groups = header >> 1;
      // A zero-group run is legal but adds nothing; guard the byte math.
      if (groups > (n - pos) / (bit_width == 0 ? 1 : static_cast<uint64_t>(bit_width)) && bit_width != 0) {
        return bad("bit-packed run past the end");
      }
      // Comparing group counts first keeps `groups * 8` from overflowing: the product is formed
      // only when it is below `want`.
      const size_t take = groups >= (want + 7) / 8 ? want : static_cast<size_t>(groups * 8);
      const uint64_t mask = bit_width == 32 ? 0xFFFFFFFFull : ((uint64_t{1} << bit_width) - 1);
      for (size_t i = 0; i < take; ++i) {
        const uint64_t bit = i * static_cast<uint64_t>(bit_width);
        uint64_t word = 0;
        const size_t first = pos + bit / 8;
        // A value can start at bit 7 of its first byte and be 32 bits wide, 39 bits in all, so
        // five bytes cover it. The bound on `n` stops the read at the end of the input.
        for (size_t k = 0; k < 5 && first + k < n; ++k) word |= static_cast<uint64_t>(p[first + k]) << (8 * k);
        out.push_back(static_cast<uint32_t>((word >> (bit % 8)) & mask));
      }
      pos += groups * static_cast<uint64_t>(bit_width);
    } else {
      const uint64_t run = header >> 1;
      if (value_bytes > n - pos) return bad("run value past the end");
      uint32_t v = 0;
      for (size_t k = 0; k < value_bytes; ++k) v |= static_cast<uint32_t>(p[pos + k]) << (8 * k);
      pos += value_bytes;
      if (bit_width < 32 && (v >> bit_width) != 0) return bad(fmt::format("run value {} wider than {} bits", v, bit_width));
      // Header bytes fe ff 03 give 65534, a run of 32767; with two values still wanted, only two
      // are appended.
      const size_t take = run < want ? static_cast<size_t>(run) : want;
      out.insert(out.end(), take, v);
    }
  }
  return {};
}

}  // namespace vorn::parquet
