/*
 * Walks several sorted dictionaries in step through a min-heap of input indexes, and collects the
 * term ordinals that a set of rows uses. An input's index is in current_ while its stream stands
 * on the key just given, in heap_ while it waits on a later key, and in neither once its stream
 * has ended.
 */
#include "fulmex/columnar/merge/term_merger.h"

#include <algorithm>

namespace fulmex::columnar::merge {

using common::IoError;
using common::IoResult;

TermMerger::TermMerger(std::vector<Input> inputs) : inputs_(std::move(inputs)) {
  // Every input starts unpositioned, as if it were current.
  current_.reserve(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) current_.push_back(i);
  heap_.reserve(inputs_.size());
}

// The tie-break makes equal keys leave the heap by increasing segment ordinal, which is the order
// matches() gives.
bool TermMerger::heap_less(size_t a, size_t b) const {
  const auto ka = inputs_[a].stream.key();
  const auto kb = inputs_[b].stream.key();
  const auto c = std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end());
  if (c != 0) return c < 0;
  return inputs_[a].segment_ord < inputs_[b].segment_ord;
}

IoResult<bool> TermMerger::advance() {
  // std heap functions keep the largest on top; invert for a min-heap.
  auto greater = [this](size_t a, size_t b) { return heap_less(b, a); };
  // Only streams outside the heap move; moving one inside would change its key under the heap's
  // order. With inputs {a, c}, {a, b} and {b}, the first call gives a from the first two, the
  // second gives b from the last two.
  for (size_t i : current_) {
    VORN_ASSIGN_OR_RETURN(bool more, inputs_[i].stream.try_advance());
    if (!more) continue;
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), greater);
  }
  current_.clear();
  matches_.clear();
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), greater);
  current_.push_back(heap_.back());
  heap_.pop_back();
  const auto first_key = inputs_[current_.front()].stream.key();
  while (!heap_.empty()) {
    const auto top = inputs_[heap_.front()].stream.key();
    if (!std::equal(top.begin(), top.end(), first_key.begin(), first_key.end())) break;
    std::pop_heap(heap_.begin(), heap_.end(), greater);
    current_.push_back(heap_.back());
    heap_.pop_back();
  }
  for (size_t i : current_) matches_.push_back({inputs_[i].segment_ord, inputs_[i].stream.term_ord()});
  return true;
}

std::span<const uint8_t> TermMerger::key() const { return inputs_[current_.front()].stream.key(); }

TermBitSet compute_term_bitset(const reader::BytesColumn& column, const column_index::AliveBitSet& alive) {
  const uint64_t num_terms = column.num_terms();
  TermBitSet used;
  const reader::Column<uint64_t>& ords = column.term_ord_column;
  for (uint32_t row : alive) {
    const column_index::RowRange range = ords.value_positions(row);
    for (uint32_t pos = range.start; pos < range.end; ++pos) {
      const uint64_t ord = ords.values->get_val(pos);
      // The set grows to its largest member, so a huge stray ordinal would size the allocation.
      if (ord < num_terms) used.insert(ord);
    }
  }
  return used;
}

}  // namespace fulmex::columnar::merge
