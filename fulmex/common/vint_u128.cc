#include "fulmex/common/vint_u128.h"

#include "fulmex/common/vint.h"

namespace fulmex::common {

size_t VIntU128::serialize_into(u128 value, std::span<uint8_t, kMaxLen> out) {
  size_t i = 0;
  while (value >= 0x80) {
    out[i++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  out[i++] = static_cast<uint8_t>(value | 0x80);
  return i;
}

IoResult<void> VIntU128::serialize(u128 value, Write& writer) {
  uint8_t buf[kMaxLen];
  size_t n = serialize_into(value, std::span<uint8_t, kMaxLen>(buf));
  return writer.write_all(std::span<const uint8_t>(buf, n));
}

IoResult<u128> VIntU128::deserialize_u128(std::span<const uint8_t>& input) {
  u128 result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    uint8_t b = input[i];
    if (shift < 128) result |= static_cast<u128>(b & 0x7F) << shift;
    if ((b & 0x80) != 0) {
      input = input.subspan(i + 1);
      return result;
    }
    shift += 7;
  }
  return vint_end_of_buffer_error();
}

IoResult<VIntU128> VIntU128::deserialize(Read& reader) {
  u128 result = 0;
  unsigned shift = 0;
  for (;;) {
    uint8_t b = 0;
    IoResult<size_t> n = reader.read(std::span<uint8_t>(&b, 1));
    if (!n.ok()) {
      if (n.error().kind() == IoError::Kind::kInterrupted) continue;
      return std::move(n).error();
    }
    if (*n == 0) return vint_end_of_buffer_error();
    if (shift < 128) result |= static_cast<u128>(b & 0x7F) << shift;
    if ((b & 0x80) != 0) return VIntU128{result};
    shift += 7;
  }
}

}  // namespace fulmex::common
