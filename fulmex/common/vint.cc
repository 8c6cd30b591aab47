/*
 * The out-of-line half of VInt: encoding goes through a stack buffer into a vector or writer, and
 * decoding falls back to byte loops when the inline paths cannot finish.
 */
#include "fulmex/common/vint.h"

#include "fulmex/common/panic.h"
#include "fulmex/common/stop_bit_decode.h"

namespace fulmex::common {

IoError vint_end_of_buffer_error() {
  return IoError(IoError::Kind::kInvalidData, "Reach end of buffer while reading VInt");
}

void VInt::serialize_into_vec(uint64_t value, std::vector<uint8_t>& out) {
  // Encoded here first because serialize_into may store a full 8 bytes even for a shorter value.
  uint8_t buf[kMaxLen];
  size_t n = serialize_into(value, buf);
  out.insert(out.end(), buf, buf + n);
}

IoResult<void> VInt::serialize(Write& writer) const {
  uint8_t buf[kMaxLen];
  size_t n = serialize_into(value, buf);
  return writer.write_all(std::span<const uint8_t>(buf, n));
}

IoResult<uint64_t> VInt::deserialize_slow(std::span<const uint8_t>& input) {
  return detail::decode_stop_bit<uint64_t>(input);
}

IoResult<VInt> VInt::deserialize(Read& reader) {
  VORN_ASSIGN_OR_RETURN(uint64_t v, detail::decode_stop_bit<uint64_t>(reader));
  return VInt{v};
}

VInt::Decoded32 VInt::decode_u32_slow(std::span<const uint8_t> bytes) {
  uint64_t result = 0;
  // Five groups carry 35 bits, so they gather in 64 bits and the cast drops the top three.
  size_t limit = bytes.size() < 5 ? bytes.size() : 5;
  for (size_t i = 0; i < limit; ++i) {
    uint8_t b = bytes[i];
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) != 0) return {static_cast<uint32_t>(result), i + 1};
  }
  panic("Corrupted data. Invalid VInt 32");
}

}  // namespace fulmex::common
