// Readers that take values off the front of a byte cursor. A cursor is a
// span viewing someone else's bytes; readers hand out views into it and move
// its start, never copying. On failure the cursor is left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/result.h"
#include "codec/error.h"

namespace vorn::codec {

using Bytes = std::span<const uint8_t>;
template <typename T>
using Result = base::Result<T, Error>;

struct BufferReader {
  // The first `n` bytes (valid as long as the cursor's bytes are) ; EOF when
  // fewer remain.
  static Result<Bytes> read_bytes(Bytes& cursor, size_t n);
};

struct NumberDecoder {
  // The little-endian u32 in the first 4 bytes; EOF when fewer remain.
  static Result<uint32_t> read_u32_le(Bytes& cursor);
};

struct NumberCodec {
  // An unsigned varint (7-bit groups, least significant first; the high bit
  // says another byte follows; at most 10 bytes) at the start of `input`:
  // (value, bytes taken). Consumes nothing. EOF when the input ends before
  // the last byte; Io/kInvalidData "Varint overflows u64" when a tenth byte
  // holds more than the value's top bit (such bytes cannot come from a u64).
  static Result<std::pair<uint64_t, size_t>> try_decode_var_u64(Bytes input) {
    // Most lengths and small integers take one byte: decide those inline.
    if (!input.empty() && input[0] < 0x80) return std::pair<uint64_t, size_t>(input[0], 1);
    return try_decode_var_u64_multi(input);
  }

 private:
  static Result<std::pair<uint64_t, size_t>> try_decode_var_u64_multi(Bytes input);
};

}  // namespace vorn::codec
