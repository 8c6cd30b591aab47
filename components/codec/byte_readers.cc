#include "codec/byte_readers.h"

namespace vorn::codec {

Result<Bytes> BufferReader::read_bytes(Bytes& cursor, size_t n) {
  if (cursor.size() < n) return Error::eof();
  Bytes out = cursor.first(n);
  cursor = cursor.subspan(n);
  return out;
}

Result<uint32_t> NumberDecoder::read_u32_le(Bytes& cursor) {
  if (cursor.size() < 4) return Error::eof();
  uint32_t v = static_cast<uint32_t>(cursor[0]) | static_cast<uint32_t>(cursor[1]) << 8 |
               static_cast<uint32_t>(cursor[2]) << 16 | static_cast<uint32_t>(cursor[3]) << 24;
  cursor = cursor.subspan(4);
  return v;
}

Result<std::pair<uint64_t, size_t>> NumberCodec::try_decode_var_u64_multi(Bytes input) {
  const uint8_t* p = input.data();
  if (input.size() >= 10) {
    // One length check covers all ten bytes.
    uint64_t v = 0;
    for (size_t i = 0; i < 9; ++i) {
      v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
      if ((p[i] & 0x80) == 0) return std::pair<uint64_t, size_t>(v, i + 1);
    }
    // Only bit 0 of a tenth byte fits in 64 bits; anything else (a
    // continuation bit included) is corrupt, not a value to truncate.
    if (p[9] > 1) return Error::io(IoKind::kInvalidData, "Varint overflows u64");
    return std::pair<uint64_t, size_t>(v | static_cast<uint64_t>(p[9]) << 63, 10);
  }
  uint64_t v = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
    if ((p[i] & 0x80) == 0) return std::pair<uint64_t, size_t>(v, i + 1);
  }
  return Error::eof();
}

}  // namespace vorn::codec
