// The engine's variable-length unsigned integer, `VInt`: 7-bit groups, least
// significant first, and the high bit (0x80) set on the LAST byte only.
// This is not LEB128 (where the high bit marks every byte but the last): the
// two codes read each other's bytes as garbage, so they never share code.
// Byte layout: docs/formats/engine-binary-encodings.md.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/common/little_endian.h"
#include "fulmex/common/read.h"
#include "fulmex/common/write.h"

namespace fulmex::common {

struct VInt {
  static constexpr size_t kMaxLen = 10;

  uint64_t value = 0;

  // The number of bytes `value` encodes to, 1 to 10.
  static size_t encoded_len(uint64_t value) { return kLenOfBitWidth[std::bit_width(value | 1)]; }

  // Writes the encoding of `value` at the start of `out`; returns its length
  // (1 to 10). Bytes of `out` past that length may be overwritten too.
  static size_t serialize_into(uint64_t value, std::span<uint8_t, kMaxLen> out);
  static size_t serialize_into(uint64_t value, uint8_t (&out)[kMaxLen]) {
    return serialize_into(value, std::span<uint8_t, kMaxLen>(out));
  }
  // Appends the encoding of `value` to `out`.
  static void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out);

  // Writes the encoding to `writer`; its error is returned unchanged.
  IoResult<void> serialize(Write& writer) const;

  // Reads one VInt from the front of `input` and drops its bytes from
  // `input`. Input that ends before the final byte fails with kInvalidData
  // "Reach end of buffer while reading VInt" (`input` is left as it was).
  // Groups beyond the 64th bit (encodings longer than 10 bytes, which no
  // writer produces) are consumed and ignored.
  static IoResult<uint64_t> deserialize_u64(std::span<const uint8_t>& input);
  // As above, from a reader, one byte at a time. The reader's own errors are
  // returned unchanged.
  static IoResult<VInt> deserialize(Read& reader);

  struct Decoded32 {
    uint32_t value;
    size_t num_bytes;
  };
  // Decodes a VInt from the front of a buffer the engine wrote itself in
  // memory, keeping the low 32 bits. The final byte must lie within the first
  // 5 bytes of `bytes`; otherwise the buffer is corrupt by our own doing and
  // the process aborts with "Corrupted data. Invalid VInt 32". Never use it
  // on bytes from outside: use deserialize_u64 there.
  static Decoded32 decode_u32(std::span<const uint8_t> bytes);

 private:
  static Decoded32 decode_u32_slow(std::span<const uint8_t> bytes);
  // Encoded length by bit width (0..64): ceil(width / 7), at least 1. A
  // table, because the division by 7 costs more than the rest of encoding.
  static constexpr uint8_t kLenOfBitWidth[65] = {
      1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3,
      4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 7,
      7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 10};

  static uint64_t spread_groups(uint64_t value_below_2_56);
  static IoResult<uint64_t> deserialize_slow(std::span<const uint8_t>& input);
};

// The error of an input that ends inside a VInt.
IoError vint_end_of_buffer_error();

// --- inline fast paths: encoding and decoding sit in the inner loops of
// postings and document decoding, so the common sizes avoid per-byte loops.

inline size_t VInt::serialize_into(uint64_t value, std::span<uint8_t, kMaxLen> out) {
  if (value < (uint64_t{1} << 7)) {
    out[0] = static_cast<uint8_t>(value | 0x80);
    return 1;
  }
  if (value < (uint64_t{1} << 14)) {
    out[0] = static_cast<uint8_t>(value & 0x7F);
    out[1] = static_cast<uint8_t>((value >> 7) | 0x80);
    return 2;
  }
  if (value < (uint64_t{1} << 56)) {
    size_t len = encoded_len(value);
    store_le64(out.data(), spread_groups(value) | uint64_t{0x80} << (8 * (len - 1)));
    return len;
  }
  // 9 or 10 bytes: eight full groups, then the top 8 bits.
  store_le64(out.data(), spread_groups(value & ((uint64_t{1} << 56) - 1)));
  uint64_t top = value >> 56;
  if (top < 0x80) {
    out[8] = static_cast<uint8_t>(top | 0x80);
    return 9;
  }
  out[8] = static_cast<uint8_t>(top & 0x7F);
  out[9] = 0x81;
  return 10;
}

inline uint64_t VInt::spread_groups(uint64_t x) {
  // The 7-bit groups of a value below 2^56 into the low 7 bits of
  // consecutive bytes: 28-bit halves into 32-bit lanes, 14-bit quarters into
  // 16-bit lanes, then 7-bit groups into bytes.
  x = (x & 0x000000000FFFFFFFull) | ((x & 0x00FFFFFFF0000000ull) << 4);
  x = (x & 0x00003FFF00003FFFull) | ((x & 0x0FFFC0000FFFC000ull) << 2);
  x = (x & 0x007F007F007F007Full) | ((x & 0x3F803F803F803F80ull) << 1);
  return x;
}

inline VInt::Decoded32 VInt::decode_u32(std::span<const uint8_t> bytes) {
  // Lengths and deltas mostly take one or two bytes; those stay inline in
  // the postings and document loops that call this per value.
  if (bytes.size() >= 2) {
    const uint8_t b0 = bytes[0];
    if ((b0 & 0x80) != 0) return {uint32_t{b0} & 0x7F, 1};
    const uint8_t b1 = bytes[1];
    if ((b1 & 0x80) != 0) return {uint32_t{b0} | (uint32_t{b1} & 0x7F) << 7, 2};
  }
  return decode_u32_slow(bytes);
}

inline IoResult<uint64_t> VInt::deserialize_u64(std::span<const uint8_t>& input) {
  // One- and two-byte values (most deltas and lengths) get their own
  // branches: a predicted branch lets the next decode start before this one
  // has found its length.
  if (input.size() >= 2) {
    uint8_t b0 = input[0];
    if ((b0 & 0x80) != 0) {
      input = input.subspan(1);
      return uint64_t{b0} & 0x7F;
    }
    uint8_t b1 = input[1];
    if ((b1 & 0x80) != 0) {
      input = input.subspan(2);
      return uint64_t{b0} | (uint64_t{b1} & 0x7F) << 7;
    }
  }
  if (input.size() >= 8) {
    uint64_t w = load_le64(input.data());
    uint64_t stops = w & 0x8080808080808080ull;
    if (stops != 0) {
      int stop_bit = std::countr_zero(stops);
      // Everything up to and including the final byte; (1 << 64) wraps to 0,
      // and 0 - 1 keeps all eight bytes.
      uint64_t keep = ((uint64_t{1} << stop_bit) << 1) - 1;
      uint64_t x = w & keep & 0x7F7F7F7F7F7F7F7Full;
      x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
      x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
      x = (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
      input = input.subspan(static_cast<size_t>(stop_bit / 8 + 1));
      return x;
    }
  }
  return deserialize_slow(input);
}

}  // namespace fulmex::common
