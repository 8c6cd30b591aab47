// `VIntU128`: the VInt byte scheme (7-bit groups, least significant first,
// 0x80 on the last byte only) for unsigned 128-bit values; at most 19 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/read.h"
#include "fulmex/common/write.h"

namespace fulmex::common {

using u128 = unsigned __int128;

struct VIntU128 {
  static constexpr size_t kMaxLen = 19;

  u128 value = 0;

  // Writes the encoding at the start of `out`; returns its length (1 to 19).
  static size_t serialize_into(u128 value, std::span<uint8_t, kMaxLen> out);
  // Writes the encoding of `value` to `writer`; its error is returned unchanged.
  static IoResult<void> serialize(u128 value, Write& writer);

  // Reads one from the front of `input`, dropping its bytes; an input that
  // ends first fails as VInt does ("Reach end of buffer while reading VInt")
  // and is left as it was. Groups beyond the 128th bit are ignored.
  static IoResult<u128> deserialize_u128(std::span<const uint8_t>& input);
  // As above, from a reader; the reader's own errors are returned unchanged.
  static IoResult<VIntU128> deserialize(Read& reader);
};

}  // namespace fulmex::common
