// `ColumnValues<T>`: the reading interface of a column's values, implemented
// by the codec readers and by the adapters that present them as typed values.
//
// Output contract of get_row_ids_for_value_range, the same for every
// implementation: the output's previous contents are discarded, then it
// holds the matching positions in increasing order (clear, then fill). A
// caller may therefore reuse one buffer across queries.
//
// Implementations are immutable once built; any number of threads may read
// one at once. The concrete reader type is recovered with dynamic_cast.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/common/panic.h"

namespace fulmex::columnar::column_values {

template <typename T>
class ColumnValuesIter;

template <typename T>
class ColumnValues {
 public:
  using ValueType = T;

  virtual ~ColumnValues() = default;

  // The value at `idx`. Precondition: idx < num_vals().
  virtual T get_val(uint32_t idx) const = 0;

  // out[k] = get_val(indexes[k]). Precondition: equal lengths, every index
  // below num_vals().
  virtual void get_vals(std::span<const uint32_t> indexes, std::span<T> out) const {
    check_lengths(indexes.size(), out.size());
    size_t k = 0;
    for (; k + 4 <= indexes.size(); k += 4) {
      out[k] = get_val(indexes[k]);
      out[k + 1] = get_val(indexes[k + 1]);
      out[k + 2] = get_val(indexes[k + 2]);
      out[k + 3] = get_val(indexes[k + 3]);
    }
    for (; k < indexes.size(); ++k) out[k] = get_val(indexes[k]);
  }

  // As get_vals, every entry set present.
  virtual void get_vals_opt(std::span<const uint32_t> indexes,
                            std::span<std::optional<T>> out) const {
    check_lengths(indexes.size(), out.size());
    for (size_t k = 0; k < indexes.size(); ++k) out[k] = get_val(indexes[k]);
  }

  // out[k] = get_val(start + k). Precondition: start + out.size() <= num_vals().
  virtual void get_range(uint64_t start, std::span<T> out) const {
    for (size_t k = 0; k < out.size(); ++k) out[k] = get_val(static_cast<uint32_t>(start + k));
  }

  // Replaces `out` by the positions of [row_start, row_end) whose value v
  // satisfies lo <= v <= hi, ascending. The row range is cut at num_vals().
  // The default scans every row of the range.
  virtual void get_row_ids_for_value_range(T lo, T hi, uint32_t row_start, uint32_t row_end,
                                           std::vector<uint32_t>& out) const {
    out.clear();
    uint32_t end = std::min(row_end, num_vals());
    for (uint32_t i = row_start; i < end; ++i) {
      T v = get_val(i);
      if (lo <= v && v <= hi) out.push_back(i);
    }
  }

  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;

  // The values at positions 0 .. num_vals() - 1. The iterator borrows this
  // object, which must outlive it.
  ColumnValuesIter<T> iter() const;

 private:
  static void check_lengths(size_t a, size_t b) {
    if (a != b) common::panic("get_vals: positions and output differ in length");
  }
};

template <typename T>
class ColumnValuesIter {
 public:
  explicit ColumnValuesIter(const ColumnValues<T>& values)
      : values_(&values), end_(values.num_vals()) {}

  // The next value, or nothing after the last.
  std::optional<T> next() {
    if (pos_ >= end_) return std::nullopt;
    return values_->get_val(pos_++);
  }

 private:
  const ColumnValues<T>* values_;
  uint32_t pos_ = 0;
  uint32_t end_;
};

template <typename T>
ColumnValuesIter<T> ColumnValues<T>::iter() const {
  return ColumnValuesIter<T>(*this);
}

}  // namespace fulmex::columnar::column_values
