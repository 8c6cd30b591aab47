/*
 * Writes and reads 64-bit integers in groups of seven bits; the reader moves a copy of the
 * position, so a failed read leaves the caller's untouched.
 */
#include "fulmex/sstable/leb128.h"

namespace fulmex::sstable {

void leb128_append(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    // 300 becomes 0xAC here, and the rest, 2, is the last byte.
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

std::optional<uint64_t> leb128_read(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t v = 0;
  size_t p = pos;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (p >= bytes.size()) return std::nullopt;
    const uint8_t b = bytes[p++];
    // The tenth byte may only carry the top bit of a u64.
    if (shift == 63 && (b & 0x7E) != 0) return std::nullopt;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      pos = p;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace fulmex::sstable
