// `BitPacker`: writes unsigned integers of a fixed bit width one after
// another as a little-endian bit stream (value i of width w at stream bits
// i·w .. i·w + w - 1, bit k being bit k mod 8 of byte k / 8). The stream ends
// after the last value's final byte: no padding, so readers must handle the
// last values without an 8-byte load (BitUnpacker does).
// docs/formats/bitpacker.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/little_endian.h"
#include "fulmex/common/write.h"

namespace fulmex::bitpacker {

using common::IoResult;
using common::Write;

// The width needed to store `max_value`: 0 for 0, else the position of the
// highest set bit plus 1; widths 57 to 63 are raised to 64, so every width a
// reader meets allows one unaligned 8-byte load per value.
uint8_t compute_num_bits(uint64_t max_value);

// Packs values into a bit stream written to a `Write`. Bytes are collected in
// a small buffer of its own and handed to the writer in chunks; the last
// bytes reach it only at `close`. After a writer error the stream is
// incomplete; the packer stays safe to use. Not thread-safe.
class BitPacker {
 public:
  BitPacker() = default;
  BitPacker(const BitPacker&) = delete;
  BitPacker& operator=(const BitPacker&) = delete;

  // Appends `value` with width `num_bits` (0 to 64). Preconditions: `value`
  // fits in `num_bits` bits; every value of one stream uses the same writer.
  // The writer's error is returned unchanged.
  IoResult<void> write(uint64_t value, uint8_t num_bits, Write& out) {
    if (push(value, num_bits)) return drain(out);
    return {};
  }

  // Appends every value of `values` with width `num_bits`; the same
  // preconditions as write.
  IoResult<void> write_all(std::span<const uint64_t> values, uint8_t num_bits, Write& out) {
    if (num_bits == 0) return {};
    // The state lives in locals so the loop keeps it in registers instead
    // of storing and reloading it per value.
    uint64_t word = word_;
    unsigned bits = bits_in_word_;
    for (uint64_t v : values) {
      word |= v << bits;
      unsigned total = bits + num_bits;
      if (total < 64) {
        bits = total;
        continue;
      }
      common::store_le64(buffer_ + buffered_, word);
      buffered_ += 8;
      word = bits == 0 ? 0 : v >> (64 - bits);
      bits = total - 64;
      if (buffered_ == kBufferLen) {
        word_ = word;
        bits_in_word_ = static_cast<uint8_t>(bits);
        VORN_RETURN_IF_ERROR(drain(out));
      }
    }
    word_ = word;
    bits_in_word_ = static_cast<uint8_t>(bits);
    return {};
  }

  // Writes the buffered bytes and the ⌈remaining bits / 8⌉ low bytes of the
  // partial word, then starts a fresh stream. The writer's error is returned
  // unchanged (bytes already handed over stay written).
  IoResult<void> close(Write& out);

  // Bytes of the current stream so far, counting the partial word's started
  // bytes.
  uint64_t num_bytes_written() const {
    return flushed_ + buffered_ + (bits_in_word_ + 7) / 8;
  }

 private:
  static constexpr size_t kBufferLen = 4096;

  // Adds the value's bits; true when the byte buffer is full and must be
  // drained before the next push.
  bool push(uint64_t value, uint8_t num_bits) {
    if (num_bits == 0) return false;
    word_ |= value << bits_in_word_;  // bits_in_word_ is always below 64
    unsigned total = bits_in_word_ + num_bits;
    if (total < 64) {
      bits_in_word_ = static_cast<uint8_t>(total);
      return false;
    }
    common::store_le64(buffer_ + buffered_, word_);
    buffered_ += 8;
    word_ = bits_in_word_ == 0 ? 0 : value >> (64 - bits_in_word_);
    bits_in_word_ = static_cast<uint8_t>(total - 64);
    return buffered_ == kBufferLen;
  }
  IoResult<void> drain(Write& out);

  uint64_t word_ = 0;
  uint8_t bits_in_word_ = 0;
  size_t buffered_ = 0;
  uint64_t flushed_ = 0;
  uint8_t buffer_[kBufferLen];
};

}  // namespace fulmex::bitpacker
