// Decoders of the column operation logs the columnar writer keeps while a
// segment is indexed: per column, a new-row operation whenever a value
// arrives for another row, then one value operation per value.
//
// Each operation is a metadata byte (bit 7 zero; bit 6: 0 new row, 1 value;
// bits 0-5: payload length) and its payload. docs/formats/columnar-values.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "fulmex/columnar/numerical_value.h"
#include "fulmex/common/io_error.h"

namespace fulmex::columnar::column_operation {

using common::IoResult;

struct NewRow {
  uint32_t row_id;
  friend bool operator==(const NewRow&, const NewRow&) = default;
};

template <typename V>
using ColumnOperation = std::variant<NewRow, V>;

// One operation split off a log: its kind and its payload (borrowed).
struct RawOperation {
  bool is_value;
  std::span<const uint8_t> payload;
};

// Splits the next operation off the front of `rest`; nothing at the end.
// Every decoder of a log frames it with this, whatever its value type.
IoResult<std::optional<RawOperation>> next_raw_operation(std::span<const uint8_t>& rest);

// The row id of a new-row operation's payload.
IoResult<uint32_t> new_row_id(std::span<const uint8_t> payload);

// The error of a log whose bytes break the format (see below).
common::IoError broken_log(const std::string& what);

// The next operation of `rest`, or nothing at its end: a new row as it is, a
// value as `value_of(payload)` (an IoResult<V>) reads it.
template <typename V, typename F>
IoResult<std::optional<ColumnOperation<V>>> next_operation(std::span<const uint8_t>& rest, F&& value_of) {
  using Op = std::optional<ColumnOperation<V>>;
  VORN_ASSIGN_OR_RETURN(std::optional<RawOperation> raw, next_raw_operation(rest));
  if (!raw) return Op();
  if (!raw->is_value) {
    VORN_ASSIGN_OR_RETURN(uint32_t row, new_row_id(raw->payload));
    return Op(NewRow{row});
  }
  VORN_ASSIGN_OR_RETURN(V value, value_of(raw->payload));
  return Op(ColumnOperation<V>(std::in_place_index<1>, std::move(value)));
}

// The logs are written by this process only; bytes that break the format
// mean a broken writer. The decoders then fail with an internal error
// (kind kOther) instead of reading beyond the log.
class BoolOperationDecoder {
 public:
  // Borrows `log`, which must outlive the decoder.
  explicit BoolOperationDecoder(std::span<const uint8_t> log) : rest_(log) {}
  // The next operation, or nothing at the end of the log.
  IoResult<std::optional<ColumnOperation<bool>>> next();

 private:
  std::span<const uint8_t> rest_;
};

// Dictionary columns (text, bytes): the arrival-order id of each value is
// replaced by its position in the sorted dictionary.
class DictionaryOperationDecoder {
 public:
  // Borrows `log` and `sorted_position_of_id`, which must outlive it.
  DictionaryOperationDecoder(std::span<const uint8_t> log,
                             std::span<const uint32_t> sorted_position_of_id)
      : rest_(log), remap_(sorted_position_of_id) {}
  IoResult<std::optional<ColumnOperation<uint32_t>>> next();

 private:
  std::span<const uint8_t> rest_;
  std::span<const uint32_t> remap_;
};

class NumericalOperationDecoder {
 public:
  explicit NumericalOperationDecoder(std::span<const uint8_t> log) : rest_(log) {}
  IoResult<std::optional<ColumnOperation<NumericalValue>>> next();

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace fulmex::columnar::column_operation
