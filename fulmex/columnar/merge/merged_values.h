// The values of a merged column in new row order, produced lazily on every
// traversal: the value writers traverse their input more than once, and a
// merged column is never held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/columnar/column_index/merge_row_order.h"
#include "fulmex/columnar/column_values/iterable.h"
#include "fulmex/columnar/column_values/monotonic_mapping.h"
#include "fulmex/columnar/reader/column.h"

namespace fulmex::columnar::merge {

using column_index::MergeRowOrder;

// The merged values of one column (u64 codes or 128-bit values). Borrows
// `columns` (one per input segment, absent where the segment contributes no
// values) and `order`: both must outlive it and its cursors.
// Preconditions: a shuffled order addresses only segments in `columns`.
template <typename T>
class MergedColumnValues : public column_values::Iterable<T> {
 public:
  MergedColumnValues(std::span<const std::optional<reader::Column<T>>> columns,
                     const MergeRowOrder& order)
      : columns_(columns), order_(&order) {}

  std::unique_ptr<column_values::Cursor<T>> boxed_iter() const override;

 protected:
  // Per segment, the table that replaces each stored value (term ordinals);
  // none for plain values. A value outside its table becomes 0: only a
  // damaged input can hold one, and it must not be read past.
  MergedColumnValues(std::span<const std::optional<reader::Column<T>>> columns,
                     const MergeRowOrder& order, std::vector<std::span<const uint64_t>> remap)
      : columns_(columns), order_(&order), remap_(std::move(remap)) {}

 private:
  class StackedCursor;
  class ShuffledCursor;

  std::span<const std::optional<reader::Column<T>>> columns_;
  const MergeRowOrder* order_;
  std::vector<std::span<const uint64_t>> remap_;
};

// The term ordinals of a merged Str or Bytes column: each input ordinal
// replaced by its segment's entry of the ordinal mapping. Borrows like
// MergedColumnValues; `tables` has one entry per segment of `ordinals`.
class RemappedTermOrdinalsValues final : public MergedColumnValues<uint64_t> {
 public:
  RemappedTermOrdinalsValues(std::span<const std::optional<reader::Column<uint64_t>>> ordinals,
                             const MergeRowOrder& order,
                             std::vector<std::span<const uint64_t>> tables)
      : MergedColumnValues<uint64_t>(ordinals, order, std::move(tables)) {}
};

extern template class MergedColumnValues<uint64_t>;
extern template class MergedColumnValues<column_values::u128>;

}  // namespace fulmex::columnar::merge
