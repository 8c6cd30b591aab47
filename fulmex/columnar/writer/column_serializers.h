// Turning one column's operation log into its blob: the column index, the
// values and the trailing u32 lengths. The bytes of each blob kind are in
// docs/formats/columnar-file.md.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fulmex/columnar/column_index/column_index.h"
#include "fulmex/columnar/column_values/monotonic_mapping.h"
#include "fulmex/columnar/numerical_value.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/stacker/memory_arena.h"
#include "fulmex/stacker/shared_arena_hashmap.h"

namespace fulmex::columnar::writer {

using column_index::Cardinality;
using common::IoResult;
using column_values::u128;

// Collects the index of a multivalued column while its log is replayed:
// the rows that have values and where each row's values start.
class MultivaluedIndexBuilder {
 public:
  // Empties both lists; count 0, current row 0.
  void reset();
  // A new row begins; it is listed once its first value arrives.
  void record_row(uint32_t row) {
    current_row_ = row;
    current_row_listed_ = false;
  }
  void record_value() {
    if (!current_row_listed_) {
      current_row_listed_ = true;
      rows_with_values_.push_back(current_row_);
      start_offsets_.push_back(total_);
    }
    ++total_;
  }
  // Appends the final total to the start offsets and gives the index over
  // `num_rows` rows. The index borrows this builder's lists: valid until the
  // next reset or record.
  column_index::SerializableMultivalueIndex finish(uint32_t num_rows);

  std::span<const uint32_t> rows_with_values() const { return rows_with_values_; }
  std::span<const uint32_t> start_offsets() const { return start_offsets_; }

 private:
  std::vector<uint32_t> rows_with_values_;
  std::vector<uint32_t> start_offsets_;
  uint32_t total_ = 0;
  uint32_t current_row_ = 0;
  bool current_row_listed_ = false;
};

// Scratch lists shared by every column of one serialization; each blob
// writer empties what it uses, so only their capacity carries over.
struct SerializeBuffers {
  std::vector<uint32_t> row_ids;
  MultivaluedIndexBuilder multivalued;
  std::vector<uint64_t> values;
  std::vector<u128> u128_values;
};

// Blob of an I64, U64, F64 or DateTime column (DateTime with type I64):
// index, values in the smallest codec, u32 index length. A value that does
// not fit the column's type (an F64 in an integer column) is an internal
// error (kOther): the writer chose the type so that it cannot happen.
IoResult<void> serialize_numerical_column(Cardinality cardinality, uint32_t num_rows,
                                          NumericalType numerical_type,
                                          std::span<const uint8_t> log, SerializeBuffers& buffers,
                                          common::Write& out);

// Blob of a Str or Bytes column: the sorted dictionary (a keys-only
// sorted-string table), then the ordinals as a numerical blob, then the u32
// index length and the u32 dictionary length. `dictionary` maps each
// distinct term (its keys in `arena`) to its u32 arrival-order id.
IoResult<void> serialize_bytes_or_str_column(Cardinality cardinality, uint32_t num_rows,
                                             bool sort_values_within_row,
                                             const stacker::SharedArenaHashMap& dictionary,
                                             const stacker::MemoryArena& arena,
                                             std::span<const uint8_t> log,
                                             SerializeBuffers& buffers, common::Write& out);

// Blob of a Bool column: index, values 0 or 1 in the smallest codec, u32
// index length.
IoResult<void> serialize_bool_column(Cardinality cardinality, uint32_t num_rows,
                                     std::span<const uint8_t> log, SerializeBuffers& buffers,
                                     common::Write& out);

// Blob of an IpAddr column: index, the compact-space values of the
// addresses as u128 (first octet most significant), u32 index length.
IoResult<void> serialize_ip_addr_column(Cardinality cardinality, uint32_t num_rows,
                                        std::span<const uint8_t> log, SerializeBuffers& buffers,
                                        common::Write& out);

}  // namespace fulmex::columnar::writer
