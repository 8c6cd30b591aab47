/*
 * Stores each code as its distance from the minimum, divided by the gcd and packed at one width
 * for the whole column. The width is not written: serialize and load both derive it from the
 * amplitude in the statistics, so the two must compute it the same way. Range queries translate
 * their bounds into packed codes and search those directly, without unpacking to the original
 * values.
 */
#include "fulmex/columnar/column_values/bitpacked.h"

#include <algorithm>

#include "fulmex/bitpacker/bit_packer.h"
#include "fulmex/columnar/column_values/divider.h"
#include "fulmex/columnar/column_values/packed_length.h"

namespace fulmex::columnar::column_values {

using bitpacker::BitPacker;
using bitpacker::compute_num_bits;

std::optional<uint64_t> BitpackedCodecEstimator::estimate(const ColumnStats& stats) const {
  // For 10, 20, 30 the amplitude is 2, so 3 rows of 2 bits fill 1 byte after 4 bytes of
  // statistics: 5. The codec byte is not counted.
  return stats.num_bytes() + packed_len(stats.num_rows, compute_num_bits(stats.amplitude()));
}

IoResult<void> BitpackedCodecEstimator::serialize(const ColumnStats& stats,
                                                  const Iterable<uint64_t>& codes,
                                                  common::Write& out) const {
  VORN_RETURN_IF_ERROR(stats.serialize(out));
  uint8_t num_bits = compute_num_bits(stats.amplitude());
  DividerU64 divider(stats.gcd);
  BitPacker packer;
  std::unique_ptr<Cursor<uint64_t>> cursor = codes.boxed_iter();
  uint64_t scratch[256];
  uint64_t normalized[256];
  for (auto codes = cursor->next_chunk(scratch); !codes.empty(); codes = cursor->next_chunk(scratch)) {
    // The gcd divides the distances from the minimum, not the codes themselves: 100, 132, 164 have
    // gcd 32, yet 100 is no multiple of it. Hence the subtraction comes first.
    for (size_t i = 0; i < codes.size(); ++i) normalized[i] = divider.divide(codes[i] - stats.min_value);
    VORN_RETURN_IF_ERROR(
        packer.write_all(std::span<const uint64_t>(normalized, codes.size()), num_bits, out));
  }
  return packer.close(out);
}

IoResult<BitpackedReader> BitpackedReader::load(OwnedBytes data) {
  VORN_ASSIGN_OR_RETURN(ColumnStats stats, ColumnStats::deserialize(data));
  uint8_t num_bits = compute_num_bits(stats.amplitude());
  // get_val has no bounds check of its own against the data, so a row count larger than the codes
  // present must be refused here.
  VORN_RETURN_IF_ERROR(
      check_packed_len("bitpacked column", data.len(), packed_len(stats.num_rows, num_bits)));
  return BitpackedReader(stats, std::move(data), bitpacker::BitUnpacker(num_bits));
}

void BitpackedReader::get_row_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t row_start,
                                                  uint32_t row_end,
                                                  std::vector<uint32_t>& out) const {
  // Ranges that miss the column leave here, which also keeps hi - min_value below from wrapping.
  if (hi < lo || hi < stats_.min_value || lo > stats_.max_value) {
    out.clear();
    return;
  }
  uint64_t lo_offset = std::max(lo, stats_.min_value) - stats_.min_value;
  // Rounded up: a bound between two multiples of gcd must not admit the
  // multiple below it.
  uint64_t lo_code = lo_offset / stats_.gcd + (lo_offset % stats_.gcd != 0);
  // Rounded down, against the rounding up of lo: with minimum 10 and gcd 10, the range 15 to 29
  // becomes codes 1 to 1, which is the value 20.
  uint64_t hi_code = (hi - stats_.min_value) / stats_.gcd;
  unpacker_.get_ids_for_value_range(lo_code, hi_code, row_start,
                                    std::min(row_end, stats_.num_rows), data_.as_span(), out);
}

}  // namespace fulmex::columnar::column_values
