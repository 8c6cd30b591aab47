/*
 * Writes 128-bit columns as small integer codes and answers reads from the packed codes. The
 * writer gathers the distinct values, chooses a compact space that covers them while skipping wide
 * gaps, then traverses the input again to pack one code per value. The space, the bounds and the
 * count go in a footer whose length comes last, so opening starts from the end. Codes keep the
 * order of the values, which lets a range query translate just its two bounds and filter the codes
 * without decoding rows.
 */
#include "fulmex/columnar/column_values/u128_based.h"

#include <algorithm>
#include <string>

#include "fulmex/bitpacker/bit_packer.h"
#include "fulmex/columnar/column_values/packed_length.h"
#include "fulmex/common/vint.h"
#include "fulmex/common/vint_u128.h"
#include "fulmex/common/little_endian.h"

namespace fulmex::columnar::column_values {

using common::IoError;
using common::VInt;
using common::VIntU128;

namespace {

// The distinct values of one traversal, ascending, and the count with
// repeats. Sorted runs are merged whenever the buffer doubles, so memory
// stays near twice the distinct values however often they repeat.
struct DistinctValues {
  // Sorted and free of repeats only right after a compaction; between compactions new values are
  // appended at the end.
  std::vector<u128> values;
  uint64_t count = 0;
};

// Compaction runs when the buffer reaches twice the size left by the last one, but not below
// 65,536 entries. If 50,000 values remain, the next run comes at 100,000; if one remains, at
// 65,536. The sorting cost is thus spread over many appends.
DistinctValues collect_distinct(const Iterable<u128>& items) {
  DistinctValues d;
  size_t compacted = 0;
  auto compact = [&] {
    std::sort(d.values.begin(), d.values.end());
    d.values.erase(std::unique(d.values.begin(), d.values.end()), d.values.end());
    compacted = d.values.size();
  };
  for_each_item(items, [&](u128 v) {
    d.values.push_back(v);
    ++d.count;
    if (d.values.size() >= std::max<size_t>(2 * compacted, 1 << 16)) compact();
  });
  // The tail added since the last compaction is still unsorted, and callers take the first and
  // last entries as minimum and maximum.
  compact();
  return d;
}

IoError uncovered_value_error() {
  return IoError(IoError::Kind::kInvalidData,
                 "Could not convert value to compact_space. This is a bug.");
}

}  // namespace

IoResult<void> serialize_u128_based_column_values(const Iterable<u128>& values,
                                                  common::Write& out) {
  DistinctValues distinct = collect_distinct(values);
  auto num_values = static_cast<uint32_t>(distinct.count);
  CompactSpace space =
      get_compact_space(distinct.values, num_values, kCompactSpaceCostPerBlank);
  // A column without values records 0 as both its smallest and largest value.
  u128 min = distinct.values.empty() ? 0 : distinct.values.front();
  u128 max = distinct.values.empty() ? 0 : distinct.values.back();
  return serialize_u128_based_column_values_in(values, space, min, max, num_values, out);
}

// Everything that can be refused from the space and the maximum alone is checked before the first
// byte is written. `max_value` must be covered even for an empty column, where the caller above
// passes 0.
IoResult<void> serialize_u128_based_column_values_in(const Iterable<u128>& values,
                                                     const CompactSpace& space, u128 min_value,
                                                     u128 max_value, uint32_t num_values,
                                                     common::Write& out) {
  // Codes are 32-bit: a wider space would wrap and read back as other values.
  if (space.amplitude() > 0xFFFF'FFFFu) {
    return IoError(IoError::Kind::kInvalidInput,
                   "the compact space of this column needs " +
                       std::to_string(bit_length_u128(space.amplitude())) +
                       "-bit codes, more than the 32 bits a compact code has");
  }
  // The code of the largest value is the amplitude.
  CompactSpace::Location top = space.locate(max_value);
  if (!top.covered) return uncovered_value_error();
  // No code exceeds that of the maximum, so its bit length fits them all: a top code of 300 needs
  // 9 bits.
  auto num_bits = static_cast<uint8_t>(bit_length_u128(top.code));

  std::vector<uint8_t> header;
  VInt::serialize_into_vec(num_values, header);
  header.push_back(kCompactSpaceCodecCode);
  VORN_RETURN_IF_ERROR(out.write_all(header));

  bitpacker::BitPacker packer;
  std::unique_ptr<Cursor<u128>> cursor = values.boxed_iter();
  u128 scratch[256];
  for (auto chunk = cursor->next_chunk(scratch); !chunk.empty(); chunk = cursor->next_chunk(scratch)) {
    for (u128 value : chunk) {
      CompactSpace::Location at = space.locate(value);
      // The header is already written here, so on this error the writer holds a partial blob that
      // the caller must discard.
      if (!at.covered) return uncovered_value_error();
      VORN_RETURN_IF_ERROR(packer.write(at.code, num_bits, out));
    }
  }
  // Flushes the bits still pending, so that the footer starts on a byte boundary.
  VORN_RETURN_IF_ERROR(packer.close(out));

  // The footer is built in memory because its length is known only once the variable-length
  // numbers and the space are encoded.
  common::VecWriter footer(std::vector<uint8_t>(8, 0));  // flags, always 0
  VORN_RETURN_IF_ERROR(VIntU128::serialize(min_value, footer));
  VORN_RETURN_IF_ERROR(VIntU128::serialize(max_value, footer));
  VORN_RETURN_IF_ERROR(VIntU128::serialize(num_values, footer));
  VORN_RETURN_IF_ERROR(footer.write_all(std::span<const uint8_t>(&num_bits, 1)));
  VORN_RETURN_IF_ERROR(space.serialize(footer));
  // Taken before the length itself is appended, so it leaves out those four bytes; the reader adds
  // them back. They are little-endian: 300 is stored as 2C 01 00 00.
  auto footer_len = static_cast<uint32_t>(footer.bytes().size());
  uint8_t len_bytes[4];
  for (int i = 0; i < 4; ++i) len_bytes[i] = static_cast<uint8_t>(footer_len >> (8 * i));
  VORN_RETURN_IF_ERROR(footer.write_all(len_bytes));
  return out.write_all(footer.bytes());
}

// Works backward from the last four bytes to find the footer, then reads its fields in the order
// they were written. Each VInt call advances `footer` past what it read.
IoResult<CompactSpaceDecompressor> CompactSpaceDecompressor::open(OwnedBytes data) {
  if (data.len() < 4) {
    return IoError(IoError::Kind::kInvalidData,
                   "128-bit column values of " + std::to_string(data.len()) +
                       " bytes end before their footer length");
  }
  const uint8_t* tail = data.data() + data.len() - 4;
  uint64_t footer_len = common::load_le32(tail);
  // The sum is 64-bit, so a stored length near 2^32 cannot wrap and pass the check.
  if (footer_len + 4 > data.len()) {
    return IoError(IoError::Kind::kInvalidData,
                   "128-bit column footer of " + std::to_string(footer_len) +
                       " bytes does not fit in the " + std::to_string(data.len() - 4) +
                       " bytes before its length");
  }
  // What is left at the front is codes: a 100-byte blob with a 40-byte footer has 56 bytes of
  // them.
  uint64_t codes_len = data.len() - 4 - footer_len;
  std::span<const uint8_t> footer = data.as_span().subspan(codes_len, footer_len);
  auto eof = [] { return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer"); };
  if (footer.size() < 8) return eof();
  // The flags are skipped without being looked at.
  footer = footer.subspan(8);
  VORN_ASSIGN_OR_RETURN(u128 min_value, VIntU128::deserialize_u128(footer));
  VORN_ASSIGN_OR_RETURN(u128 max_value, VIntU128::deserialize_u128(footer));
  VORN_ASSIGN_OR_RETURN(u128 num_vals, VIntU128::deserialize_u128(footer));
  if (footer.empty()) return eof();
  VORN_ASSIGN_OR_RETURN(uint8_t num_bits, check_num_bits("128-bit column", footer[0]));
  footer = footer.subspan(1);
  VORN_ASSIGN_OR_RETURN(CompactSpace space, CompactSpace::deserialize(footer));
  auto n = static_cast<uint32_t>(num_vals);
  // Ten rows of 9 bits take 90 bits, so at least 12 bytes must be present. Checking once here
  // spares each read a check.
  VORN_RETURN_IF_ERROR(check_packed_len("128-bit column", codes_len, packed_len(n, num_bits)));
  return CompactSpaceDecompressor(data.slice(0, codes_len), bitpacker::BitUnpacker(num_bits),
                                  std::move(space), min_value, max_value, n);
}

void CompactSpaceDecompressor::get_row_ids_for_value_range(u128 lo, u128 hi, uint32_t row_start,
                                                           uint32_t row_end,
                                                           std::vector<uint32_t>& out) const {
  out.clear();
  if (hi < lo) return;
  // The unpacker is not told the row count, so without this limit padding bits after the last row
  // could be taken for a code.
  uint32_t end = std::min(row_end, num_vals_);
  CompactSpace::Location from = space_.locate(lo);
  CompactSpace::Location to = space_.locate(hi);
  // For a bound in a blank, `index` is that of the next covered range. Equal indexes mean that
  // both bounds lie in one blank, with no value between them.
  if (!from.covered && !to.covered && from.index == to.index) return;
  const auto& ranges = space_.ranges();
  // A bound in a blank moves to the nearest covered code inside [lo, hi]:
  // lo to the first code of the next range, hi to the last code of the
  // range before.
  if (!from.covered) {
    // `lo` is above the last range, so no row can match.
    if (from.index >= ranges.size()) return;
    from.code = ranges[from.index].compact_start;
  }
  if (!to.covered) {
    // `hi` is below the first range, so there is no earlier code to move to.
    if (to.index == 0) return;
    const CoveredRange& r = ranges[to.index - 1];
    // Range ends are inclusive: a range from 100 to 109 whose codes start at 5 ends at code 14.
    to.code = r.compact_start + static_cast<uint32_t>(r.end - r.start);
  }
  unpacker_.get_ids_for_value_range(from.code, to.code, row_start, end, codes_.as_span(), out);
}

// The header count is read only to step over it, since the reader takes its count from the footer.
IoResult<CompactSpaceDecompressor> open_u128_blob(OwnedBytes blob) {
  std::span<const uint8_t> rest = blob.as_span();
  VORN_RETURN_IF_ERROR(VInt::deserialize_u64(rest));
  if (rest.empty() || rest[0] != kCompactSpaceCodecCode) {
    return IoError(IoError::Kind::kInvalidData,
                   rest.empty() ? std::string("128-bit column values end before their codec byte")
                                : "Unknown codec type for 128-bit values: " + std::to_string(rest[0]));
  }
  // The difference is the number of bytes the count took, and one more skips the codec byte. With
  // a 2-byte count the split is at 3.
  return CompactSpaceDecompressor::open(blob.split(blob.len() - rest.size() + 1).second);
}

}  // namespace fulmex::columnar::column_values
