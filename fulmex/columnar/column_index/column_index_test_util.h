// Test helpers: a column described by its per-row value counts, written
// fresh and opened back; alive sets from row lists.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/columnar/column_index/column_index.h"
#include "fulmex/columnar/column_index/merge_row_order.h"
#include "fulmex/columnar/column_values/u64_based.h"

namespace fulmex::columnar::column_index::testing {

// An iterable that owns its items.
class OwnedRows final : public RowIds {
 public:
  explicit OwnedRows(std::vector<uint32_t> items) : items_(std::move(items)), view_(items_) {}
  std::unique_ptr<column_values::Cursor<uint32_t>> boxed_iter() const override { return view_.boxed_iter(); }

 private:
  std::vector<uint32_t> items_;
  column_values::SpanIterable<uint32_t> view_;
};

inline std::unique_ptr<const RowIds> rows_of(std::vector<uint32_t> items) {
  return std::make_unique<OwnedRows>(std::move(items));
}

// What a fresh writer hands the serializer for a column whose row r holds
// counts[r] values. Precondition: the counts fit the cardinality.
inline SerializableColumnIndex fresh_index(Cardinality cardinality, const std::vector<uint32_t>& counts) {
  uint32_t num_rows = static_cast<uint32_t>(counts.size());
  std::vector<uint32_t> rows, offsets{0};
  for (uint32_t r = 0; r < num_rows; ++r) {
    if (counts[r] == 0) continue;
    rows.push_back(r);
    offsets.push_back(offsets.back() + counts[r]);
  }
  switch (cardinality) {
    case Cardinality::kFull:
      return SerializableFullIndex{};
    case Cardinality::kOptional:
      return SerializableOptionalIndex{rows_of(rows), num_rows};
    case Cardinality::kMultivalued:
      break;
  }
  return SerializableMultivalueIndex{SerializableOptionalIndex{rows_of(rows), num_rows}, rows_of(offsets)};
}

inline std::vector<uint8_t> serialize_to_bytes(const SerializableColumnIndex& index) {
  common::VecWriter out;
  IoResult<uint32_t> written = serialize_column_index(index, out);
  EXPECT_TRUE(written.ok());
  if (written.ok()) {
    EXPECT_EQ(written.value(), out.bytes().size());
  }
  return std::move(out).take();
}

// A version-1 multivalued index: the code byte, then one start offset per
// row plus the total (what older files hold; nothing writes it any more).
inline std::vector<uint8_t> v1_multivalued_bytes(const std::vector<uint32_t>& counts) {
  std::vector<uint64_t> offsets{0};
  for (uint32_t c : counts) offsets.push_back(offsets.back() + c);
  common::VecWriter out;
  uint8_t code = 2;
  EXPECT_TRUE(out.write_all(std::span<const uint8_t>(&code, 1)).ok());
  EXPECT_TRUE(column_values::serialize_u64_based_column_values(std::span<const uint64_t>(offsets),
                                                               column_values::kStartOffsetCodecs, out)
                  .ok());
  return std::move(out).take();
}

inline ColumnIndex open_bytes(std::vector<uint8_t> bytes, uint32_t version) {
  IoResult<ColumnIndex> opened = open_column_index(OwnedBytes(std::move(bytes)), version);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().to_string());
  return opened.ok() ? std::move(opened).value() : ColumnIndex(FullIndex{});
}

// A column of the given counts as a reader opens it: written fresh (v2) or
// in the version-1 multivalued layout.
inline ColumnIndex column_of(Cardinality cardinality, const std::vector<uint32_t>& counts, uint32_t version = 2) {
  if (cardinality == Cardinality::kMultivalued && version == 1) {
    return open_bytes(v1_multivalued_bytes(counts), 1);
  }
  return open_bytes(serialize_to_bytes(fresh_index(cardinality, counts)), version);
}

inline AliveBitSet alive_of(uint32_t num_rows, const std::vector<uint32_t>& alive_rows) {
  bitpacker::BitSet set = bitpacker::BitSet::with_max_value(num_rows);
  for (uint32_t r : alive_rows) set.insert(r);
  common::VecWriter out;
  EXPECT_TRUE(set.serialize(out).ok());
  return bitpacker::ReadOnlyBitSet::open(OwnedBytes(std::move(out).take())).value();
}

}  // namespace fulmex::columnar::column_index::testing
