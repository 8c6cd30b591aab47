/*
 * Finds the ids in a window of a packed stream whose values fall in a range. Widths above 32 are
 * read one value at a time and tested as 64-bit numbers. Narrower ones are decoded into the output
 * vector and filtered there, so that vector is both scratch space and result. The range is cut
 * down to 32 bits before the narrow path sees it.
 */
#include "fulmex/bitpacker/bit_unpacker.h"

#include <limits>

#include "fulmex/bitpacker/block_decoder.h"
#include "fulmex/bitpacker/value_range_filter.h"
#include "fulmex/common/panic.h"

namespace fulmex::bitpacker {

BitUnpacker::BitUnpacker(uint8_t num_bits) : num_bits_(num_bits) {
  if (!is_valid_num_bits(num_bits)) {
    common::panic("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  }
  // Shifting a 64-bit one by 64 is undefined, so that width gets its all-ones mask directly. Width
  // 3 gives 8 - 1 = 7; width 0 gives 0, so get returns 0.
  mask_ = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

void BitUnpacker::get_ids_for_value_range(uint64_t value_lo, uint64_t value_hi,
                                          uint32_t id_start, uint32_t id_end,
                                          std::span<const uint8_t> data,
                                          std::vector<uint32_t>& out) const {
  if (num_bits_ > 32) {
    out.clear();
    if (value_lo > value_hi) return;
    for (uint32_t id = id_start; id < id_end; ++id) {
      uint64_t v = get(id, data);
      if (value_lo <= v && v <= value_hi) out.push_back(id);
    }
    return;
  }
  constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
  // Casting such a bound would wrap: 2^32 would become 0 and match values that lie below it.
  if (value_lo > kU32Max) {
    out.clear();
    return;
  }
  get_ids_narrow(static_cast<uint32_t>(value_lo),
                 static_cast<uint32_t>(std::min(value_hi, kU32Max)), id_start, id_end, data, out);
}

void BitUnpacker::get_ids_narrow(uint32_t lo, uint32_t hi, uint32_t id_start, uint32_t id_end,
                                 std::span<const uint8_t> data,
                                 std::vector<uint32_t>& out) const {
  // The block decoder checks no bounds, so this must come first. Width 3 with id_end 9 needs (27 +
  // 7) / 8 = 4 bytes.
  if ((uint64_t{id_end} * num_bits_ + 7) / 8 > data.size()) {
    common::panic("Requested index is out of bounds.");
  }
  if (id_end <= id_start || lo > hi) {
    out.clear();
    return;
  }
  size_t n = id_end - id_start;
  out.resize(n);
  uint32_t* vals = out.data();
  if (num_bits_ == 0) {
    std::fill(vals, vals + n, 0);
  } else {
    // Values one by one up to an id that is a multiple of 8 (its bits start
    // on a byte boundary), then 32 at a time, then the rest one by one.
    size_t pos = 0;
    // An id_start of 5 gives 3 single reads, so blocks begin at id 8; the outer % 8 turns 8 into 0
    // for an aligned start.
    size_t head = std::min<size_t>((8 - id_start % 8) % 8, n);
    for (; pos < head; ++pos) vals[pos] = static_cast<uint32_t>(get(id_start + pos, data));
    detail::Decode32Fn decode = detail::block_decoder(num_bits_);
    for (; pos + 32 <= n; pos += 32) {
      uint64_t byte_addr = (uint64_t{id_start} + pos) * num_bits_ / 8;
      decode(data.data() + byte_addr, vals + pos);
    }
    for (; pos < n; ++pos) vals[pos] = static_cast<uint32_t>(get(id_start + pos, data));
  }
  out.resize(filter_vals(lo, hi, id_start, vals, n));
}

}  // namespace fulmex::bitpacker
