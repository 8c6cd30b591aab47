// The column index: which rows of a segment hold values of a column and, for
// a multivalued column, which range of the values column belongs to each
// row. Every column of a columnar file is its column index followed by its
// values. Byte layout: docs/formats/columnar-column-index.md.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "fulmex/columnar/column_index/optional_index.h"
#include "fulmex/columnar/column_values/column_values.h"
#include "fulmex/columnar/column_values/iterable.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::columnar::column_index {

// The stored code is the enumerator's value; merging takes the maximum, so
// the order of the enumerators matters.
enum class Cardinality : uint8_t {
  kFull = 0,         // exactly one value per row; value position = row id
  kOptional = 1,     // zero or one; value position = rank of the row
  kMultivalued = 2,  // zero or more, a contiguous range of value positions
};

// A half-open range of value positions.
struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t len() const { return end > start ? end - start : 0; }
  bool empty() const { return len() == 0; }
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// ---- the form handed to the writer

using RowIds = column_values::Iterable<uint32_t>;

struct SerializableOptionalIndex {
  // Strictly increasing, each below num_rows. Traversed once.
  std::unique_ptr<const RowIds> non_null_row_ids;
  uint32_t num_rows = 0;
};

struct SerializableMultivalueIndex {
  // The rows with at least one value.
  SerializableOptionalIndex doc_ids_with_values;
  // 0, then the running total of values after each row of
  // doc_ids_with_values: one entry more than it has rows. Traversed several
  // times by the codec choice.
  std::unique_ptr<const RowIds> start_offsets;
};

struct SerializableFullIndex {};

using SerializableColumnIndex =
    std::variant<SerializableFullIndex, SerializableOptionalIndex, SerializableMultivalueIndex>;

Cardinality serializable_cardinality(const SerializableColumnIndex& index);

// Writes the column index (cardinality byte first) and returns the number of
// bytes written, which the caller stores as a u32 LE after the values. The
// writer's errors are returned at once; the bytes written so far stay.
IoResult<uint32_t> serialize_column_index(const SerializableColumnIndex& index, common::Write& out);

// ---- the opened form

using StartOffsets = column_values::ColumnValues<uint32_t>;

// A segment of `num_docs` rows that lacks the column (what a merge sees for
// it); never read from bytes.
struct EmptyIndex {
  uint32_t num_docs = 0;
};

struct FullIndex {};

// Format version 1: one start offset per row plus the final total.
struct MultivaluedIndexV1 {
  std::shared_ptr<const StartOffsets> start_index;
};

// Format version 2: the rows with at least one value, and one start offset
// per such row (by rank) plus the final total.
struct MultivaluedIndexV2 {
  OptionalIndex optional_index;
  std::shared_ptr<const StartOffsets> start_index;
};

// Immutable and cheap to copy (copies share the file's bytes); safe to query
// from any number of threads.
class ColumnIndex {
 public:
  using Form = std::variant<EmptyIndex, FullIndex, OptionalIndex, MultivaluedIndexV1, MultivaluedIndexV2>;

  // Implicit, so that every form converts to an index where one is expected.
  ColumnIndex(Form form) : form_(std::move(form)) {}
  static ColumnIndex empty(uint32_t num_docs) { return ColumnIndex(EmptyIndex{num_docs}); }

  const Form& form() const { return form_; }

  // Empty gives Optional over rows, Full over none; the rest their own.
  Cardinality get_cardinality() const;
  // Whether `row` has at least one value. Precondition: row below the
  // segment's row count (rows beyond give false, never a bad read).
  bool has_value(uint32_t row) const;
  // The value positions of `row`; empty when it has none. Same precondition.
  RowRange value_row_ids(uint32_t row) const;

 private:
  Form form_;
};

inline constexpr uint32_t kColumnarFormatV1 = 1;
inline constexpr uint32_t kColumnarFormatV2 = 2;

// Opens exactly the bytes serialize_column_index wrote (a multivalued index
// in the layout of `format_version`, 1 or 2). Errors, kind and text:
// kUnexpectedEof "Failed to deserialize column index. Empty buffer." for no
// bytes, kInvalidData "Invalid data" for an unknown cardinality code,
// kInvalidData for a bad version or cut or inconsistent parts; the errors
// of the optional index and start-offset openings unchanged. The index
// keeps `bytes` alive.
IoResult<ColumnIndex> open_column_index(OwnedBytes bytes, uint32_t format_version);

}  // namespace fulmex::columnar::column_index
