// Writing and opening the values blob of a 128-bit column (IP addresses):
// compact codes of every value, bit-packed, then a footer with the compact
// space. Bytes: docs/formats/columnar-values.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fulmex/bitpacker/bit_unpacker.h"
#include "fulmex/columnar/column_values/column_values.h"
#include "fulmex/columnar/column_values/compact_space.h"
#include "fulmex/columnar/column_values/iterable.h"
#include "fulmex/columnar/column_values/monotonic_mapping.h"
#include "fulmex/columnar/column_values/monotonic_mapping_column.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::columnar::column_values {

using ownedbytes::OwnedBytes;

inline constexpr uint64_t kCompactSpaceCostPerBlank = 36;
inline constexpr uint8_t kCompactSpaceCodecCode = 1;

// Traverses `values` twice (distinct values and count, then the codes) and
// writes the whole blob (header, codes, footer). Fails with kInvalidInput,
// before writing anything, when even without every blank the values need
// compact codes wider than 32 bits; with kInvalidData "Could not convert
// value to compact_space. This is a bug." when the second traversal yields a
// value the first did not; otherwise with the writer's error unchanged.
IoResult<void> serialize_u128_based_column_values(const Iterable<u128>& values,
                                                  common::Write& out);

// The same with the space already chosen; `space` must cover every value.
// The amplitude check above happens here.
IoResult<void> serialize_u128_based_column_values_in(const Iterable<u128>& values,
                                                     const CompactSpace& space, u128 min_value,
                                                     u128 max_value, uint32_t num_values,
                                                     common::Write& out);

// The reader over the blob after its header and codec byte. Immutable.
class CompactSpaceDecompressor final : public ColumnValues<u128> {
 public:
  // Fails with kInvalidData for a blob shorter than its footer length, a
  // footer length beyond the blob, a bad width, or codes shorter than the
  // footer's count needs; with kUnexpectedEof "failed to fill whole buffer"
  // for a footer without its flags or width; with "Reach end of buffer while
  // reading VInt" for a cut-off number. Keeps `data` alive.
  static IoResult<CompactSpaceDecompressor> open(OwnedBytes data);

  u128 get_val(uint32_t idx) const override {
    return space_.value_of(static_cast<uint32_t>(unpacker_.get(idx, codes_.as_span())));
  }
  // Runs on the packed codes: both bounds become compact codes, then the bit
  // unpacker's filter. `out` is replaced (emptied when hi < lo or when both
  // bounds fall in the same blank).
  void get_row_ids_for_value_range(u128 lo, u128 hi, uint32_t row_start, uint32_t row_end,
                                   std::vector<uint32_t>& out) const override;
  u128 min_value() const override { return min_value_; }
  u128 max_value() const override { return max_value_; }
  uint32_t num_vals() const override { return num_vals_; }

  const CompactSpace& space() const { return space_; }
  uint8_t num_bits() const { return unpacker_.num_bits(); }

 private:
  CompactSpaceDecompressor(OwnedBytes codes, bitpacker::BitUnpacker unpacker, CompactSpace space,
                           u128 min_value, u128 max_value, uint32_t num_vals)
      : codes_(std::move(codes)), unpacker_(unpacker), space_(std::move(space)),
        min_value_(min_value), max_value_(max_value), num_vals_(num_vals) {}

  OwnedBytes codes_;
  bitpacker::BitUnpacker unpacker_;
  CompactSpace space_;
  u128 min_value_;
  u128 max_value_;
  uint32_t num_vals_;
};

// Opens a whole blob (header included) as values of T: u128, or Ipv6Addr
// through its mapping. Fails with kInvalidData when the header's count is cut
// off or its codec byte is not 1, else as CompactSpaceDecompressor::open.
template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u128_based_column_values(OwnedBytes blob);

// ---- implementation

IoResult<CompactSpaceDecompressor> open_u128_blob(OwnedBytes blob);

template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u128_based_column_values(OwnedBytes blob) {
  VORN_ASSIGN_OR_RETURN(CompactSpaceDecompressor reader, open_u128_blob(std::move(blob)));
  if constexpr (std::is_same_v<T, u128>) {
    return std::shared_ptr<const ColumnValues<T>>(
        std::make_shared<CompactSpaceDecompressor>(std::move(reader)));
  } else {
    using Mapping = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>;
    return std::shared_ptr<const ColumnValues<T>>(
        std::make_shared<MonotonicMappingColumn<CompactSpaceDecompressor, Mapping>>(
            std::move(reader)));
  }
}

}  // namespace fulmex::columnar::column_values
