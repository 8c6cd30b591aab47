// The `Bitpacked` codec (code 0): (code - min_value) / gcd for every row,
// bit-packed with the width of the amplitude. Bytes:
// docs/formats/columnar-values.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/bitpacker/bit_unpacker.h"
#include "fulmex/columnar/column_values/column_codec.h"
#include "fulmex/columnar/column_values/column_stats.h"
#include "fulmex/columnar/column_values/column_values.h"

namespace fulmex::columnar::column_values {

class BitpackedCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(std::span<const uint64_t>) override {}
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  IoResult<void> serialize(const ColumnStats& stats, const Iterable<uint64_t>& codes,
                           common::Write& out) const override;
};

class BitpackedReader final : public ColumnValues<uint64_t> {
 public:
  // Opens the codec's data (after the codec byte). Fails on cut-off or
  // corrupt statistics (the texts of ColumnStats::deserialize) and with
  // kInvalidData when the packed codes are shorter than num_rows needs. The
  // reader keeps `data` alive.
  static IoResult<BitpackedReader> load(OwnedBytes data);

  uint64_t get_val(uint32_t idx) const override {
    return stats_.min_value + stats_.gcd * unpacker_.get(idx, data_.as_span());
  }
  // Codes in [lo, hi] are found on the packed codes themselves.
  void get_row_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t row_start,
                                   uint32_t row_end, std::vector<uint32_t>& out) const override;
  uint64_t min_value() const override { return stats_.min_value; }
  uint64_t max_value() const override { return stats_.max_value; }
  uint32_t num_vals() const override { return stats_.num_rows; }

  const ColumnStats& stats() const { return stats_; }

 private:
  BitpackedReader(ColumnStats stats, OwnedBytes data, bitpacker::BitUnpacker unpacker)
      : stats_(stats), data_(std::move(data)), unpacker_(unpacker) {}

  ColumnStats stats_;
  OwnedBytes data_;
  bitpacker::BitUnpacker unpacker_;
};

}  // namespace fulmex::columnar::column_values
