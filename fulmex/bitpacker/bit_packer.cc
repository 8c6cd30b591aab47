#include "fulmex/bitpacker/bit_packer.h"

#include <bit>
#include <span>

#include "fulmex/common/little_endian.h"

namespace fulmex::bitpacker {

uint8_t compute_num_bits(uint64_t max_value) {
  auto width = static_cast<uint8_t>(std::bit_width(max_value));
  return width > 56 ? 64 : width;
}

IoResult<void> BitPacker::drain(Write& out) {
  if (buffered_ == 0) return {};
  size_t len = buffered_;
  // Emptied even on failure: the stream is broken then, but later writes
  // must still stay inside the buffer.
  buffered_ = 0;
  VORN_RETURN_IF_ERROR(out.write_all(std::span<const uint8_t>(buffer_, len)));
  flushed_ += len;
  return {};
}

IoResult<void> BitPacker::close(Write& out) {
  size_t tail = (bits_in_word_ + 7) / 8;
  if (buffered_ + tail > kBufferLen) VORN_RETURN_IF_ERROR(drain(out));
  uint8_t bytes[8];
  common::store_le64(bytes, word_);
  for (size_t i = 0; i < tail; ++i) buffer_[buffered_ + i] = bytes[i];
  buffered_ += tail;
  VORN_RETURN_IF_ERROR(drain(out));
  word_ = 0;
  bits_in_word_ = 0;
  flushed_ = 0;
  return {};
}

}  // namespace fulmex::bitpacker
