// The per-column records of the columnar writer. They are stored by value
// as arena hash map values (so they are trivially copyable and hold arena
// addresses, never pointers); the operation log they grow lives in the
// writer's shared arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "fulmex/columnar/column_index/column_index.h"
#include "fulmex/columnar/numerical_value.h"
#include "fulmex/columnar/writer/operation_log.h"
#include "fulmex/stacker/expull.h"
#include "fulmex/stacker/memory_arena.h"

namespace fulmex::columnar::writer {

using column_index::Cardinality;

// The record of a Bool, IpAddr or DateTime column, and the first part of
// every other record.
struct ColumnWriter {
  bool has_row = false;      // whether last_row_id is set
  uint32_t last_row_id = 0;  // the last row that received a value
  stacker::ExpUnrolledLinkedList values;
  Cardinality cardinality = Cardinality::kFull;

  std::optional<uint32_t> last_row() const {
    return has_row ? std::optional<uint32_t>(last_row_id) : std::nullopt;
  }
  // Appends a row marker when `row` is past the last row with values, then
  // `value`. Skipped rows make the column at least optional; a second value
  // for the last row makes it multivalued. A row below the last one counts
  // as another value of the last row.
  void record(uint32_t row, const EncodedOperation& value, stacker::MemoryArena& arena);
  // The same with the value operation written by `write_value(dst)`, which
  // returns its length and may store up to `kMaxValueStore` bytes at `dst`.
  // Both operations go straight into the log's current block when it has
  // room for every byte stored, which is nearly always.
  static constexpr size_t kMaxValueStore = sizeof(EncodedOperation::bytes);
  template <typename WriteValue>
  void record_with(uint32_t row, WriteValue&& write_value, stacker::MemoryArena& arena) {
    constexpr size_t kRoom = direct::kMaxRowMarkerStore + kMaxValueStore;
    const bool marker = mark_row(row);
    if (values.remaining_cap >= kRoom) {
      uint8_t* dst = arena.ptr_mut(values.tail);
      size_t len = marker ? direct::write_new_row(dst, row) : 0;
      len += write_value(dst + len);
      values.tail = values.tail.offset(static_cast<uint32_t>(len));
      values.remaining_cap = static_cast<uint16_t>(values.remaining_cap - len);
      return;
    }
    uint8_t ops[kRoom];
    size_t len = marker ? direct::write_new_row(ops, row) : 0;
    len += write_value(ops + len);
    stacker::ExpUnrolledLinkedListWriter(values, arena).extend_from_slice({ops, len});
  }
  // Moves the row bookkeeping to `row` (steps of `record`); true when a row
  // marker must open `row`'s values.
  bool mark_row(uint32_t row);
  // Cardinality at serialization: Full becomes Optional when the segment's
  // last row lacks a value.
  Cardinality final_cardinality(uint32_t num_rows) const;
  // Appends the whole log to `out`.
  void read_log(const stacker::MemoryArena& arena, std::vector<uint8_t>& out) const {
    values.read_to_end(arena, out);
  }
};

// What the values of a numerical column allow so far, or the type the
// column was declared with.
struct CompatibleNumericalTypes {
  bool forced = false;
  NumericalType forced_type = NumericalType::kI64;
  bool all_values_fit_i64 = true;
  bool all_values_fit_u64 = true;

  static CompatibleNumericalTypes forced_to(NumericalType type) {
    return CompatibleNumericalTypes{true, type, false, false};
  }
  // Narrows the flags by `value`. A forced column accepts only its type:
  // false for a value of another type (nothing changes then).
  bool accept_value(NumericalValue value);
  // Whether the column may be declared as `type`.
  bool is_type_accepted(NumericalType type) const;
  // The forced type; else I64 while every value fits it, else U64 while every
  // value fits it, else F64.
  NumericalType to_numerical_type() const;
};

struct NumericalColumnWriter {
  ColumnWriter column;
  CompatibleNumericalTypes compatible_numerical_types;
};

struct StrOrBytesColumnWriter {
  ColumnWriter column;
  uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;
};

static_assert(std::is_trivially_copyable_v<ColumnWriter>);
static_assert(std::is_trivially_copyable_v<NumericalColumnWriter>);
static_assert(std::is_trivially_copyable_v<StrOrBytesColumnWriter>);

}  // namespace fulmex::columnar::writer
