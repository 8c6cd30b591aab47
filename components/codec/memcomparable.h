// Decoding of byte strings stored in the memcomparable group format
// (ascending): groups of 8 data bytes each followed by a marker byte, 0xFF
// for a full group with more to come, 0xFF - pad for the last (pad 1..8).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "codec/byte_readers.h"

namespace vorn::codec {

struct MemComparableByteCodec {
  // Decodes the first encoded string of `input` into `dest`: (input bytes
  // taken, decoded bytes at the start of dest). Bytes after it are left
  // alone. EOF for a short group, DataPadding for a marker below 0xF7 or a
  // non-zero pad byte. Precondition (checked, fatal): dest.size() >=
  // input.size().
  static Result<std::pair<size_t, size_t>> try_decode_first_internal(Bytes input,
                                                                     std::span<uint8_t> dest);
};

}  // namespace vorn::codec
