// The stop-bit decoding loops shared by VInt (64-bit) and VIntU128: 7-bit
// groups, least significant first, the high bit set on the last byte only.
// Groups past the width of U are consumed and ignored; nothing is read past
// the input.
#pragma once

#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/read.h"

namespace fulmex::common {

IoError vint_end_of_buffer_error();

namespace detail {

// Decodes from the front of `input` and advances it past the value.
template <typename U>
IoResult<U> decode_stop_bit(std::span<const uint8_t>& input) {
  U result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    uint8_t b = input[i];
    if (shift < sizeof(U) * 8) result |= static_cast<U>(b & 0x7F) << shift;
    if ((b & 0x80) != 0) {
      input = input.subspan(i + 1);
      return result;
    }
    shift += 7;
  }
  return vint_end_of_buffer_error();
}

// Decodes one byte at a time from `reader`, retrying interrupted reads.
template <typename U>
IoResult<U> decode_stop_bit(Read& reader) {
  U result = 0;
  unsigned shift = 0;
  for (;;) {
    uint8_t b = 0;
    IoResult<size_t> n = reader.read(std::span<uint8_t>(&b, 1));
    if (!n.ok()) {
      if (n.error().kind() == IoError::Kind::kInterrupted) continue;
      return std::move(n).error();
    }
    if (*n == 0) return vint_end_of_buffer_error();
    if (shift < sizeof(U) * 8) result |= static_cast<U>(b & 0x7F) << shift;
    if ((b & 0x80) != 0) return result;
    shift += 7;
  }
}

}  // namespace detail
}  // namespace fulmex::common
