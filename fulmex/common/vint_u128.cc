/*
 * Encodes 128-bit values one group at a time and decodes them with the stop-bit loops that VInt
 * uses too, so both codes fail alike on cut-off input.
 */
#include "fulmex/common/vint_u128.h"

#include "fulmex/common/stop_bit_decode.h"
#include "fulmex/common/vint.h"

namespace fulmex::common {

size_t VIntU128::serialize_into(u128 value, std::span<uint8_t, kMaxLen> out) {
  size_t i = 0;
  // 300 writes 0x2C, leaves 2 and ends with 0x82; zero skips the loop and becomes 0x80.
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
  return detail::decode_stop_bit<u128>(input);
}

IoResult<VIntU128> VIntU128::deserialize(Read& reader) {
  VORN_ASSIGN_OR_RETURN(u128 v, detail::decode_stop_bit<u128>(reader));
  return VIntU128{v};
}

}  // namespace fulmex::common
