// `BitUnpacker`: reads values of one fixed width out of a bit stream written
// by BitPacker, and filters a run of them by value range.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fulmex/common/little_endian.h"

namespace fulmex::bitpacker {

class BitUnpacker {
 public:
  // Widths a stream may use: 0 to 56, and 64. Width bytes read from files are
  // checked with this before an unpacker is built from them.
  static constexpr bool is_valid_num_bits(unsigned num_bits) {
    return num_bits <= 56 || num_bits == 64;
  }

  // Precondition: is_valid_num_bits(num_bits); otherwise the process stops
  // with "assertion failed: num_bits <= 7 * 8 || num_bits == 64".
  explicit BitUnpacker(uint8_t num_bits);

  uint8_t num_bits() const { return num_bits_; }
  uint64_t mask() const { return mask_; }

  // Value `index` of the stream `data`. One unaligned 8-byte load when 8
  // bytes remain from the value's first byte; otherwise the remaining bytes
  // (possibly none, for damaged data) are read into a zeroed word, so this
  // never reads outside `data`.
  uint64_t get(uint32_t index, std::span<const uint8_t> data) const {
    uint64_t bit_addr = uint64_t{index} * num_bits_;
    uint64_t byte_addr = bit_addr / 8;
    unsigned shift = static_cast<unsigned>(bit_addr % 8);
    if (byte_addr + 8 <= data.size()) {
      return (common::load_le64(data.data() + byte_addr) >> shift) & mask_;
    }
    return get_slow_path(byte_addr, shift, data);
  }

  // Replaces the contents of `out` by the ids of [id_start, id_end), in
  // increasing order, whose value v satisfies value_lo <= v <= value_hi
  // (empty when id_end <= id_start or value_lo > value_hi). Precondition:
  // `data` holds every value of ids below id_end (for widths up to 32,
  // otherwise the process stops with "Requested index is out of bounds.").
  // Allocates at most once, to grow `out`.
  void get_ids_for_value_range(uint64_t value_lo, uint64_t value_hi, uint32_t id_start,
                               uint32_t id_end, std::span<const uint8_t> data,
                               std::vector<uint32_t>& out) const;

 private:
  uint64_t get_slow_path(uint64_t byte_addr, unsigned shift, std::span<const uint8_t> data) const {
    uint8_t word[8] = {};
    if (byte_addr < data.size()) {
      std::memcpy(word, data.data() + byte_addr,
                  std::min<uint64_t>(8, data.size() - byte_addr));
    }
    return (common::load_le64(word) >> shift) & mask_;
  }

  void get_ids_narrow(uint32_t lo, uint32_t hi, uint32_t id_start, uint32_t id_end,
                      std::span<const uint8_t> data, std::vector<uint32_t>& out) const;

  uint8_t num_bits_;
  uint64_t mask_;
};

}  // namespace fulmex::bitpacker
