// The dictionary side of merging a Str or Bytes column: walking the input
// dictionaries in step (`TermMerger`), the old-to-new ordinal tables
// (`TermOrdinalMapping`) and the set of terms that surviving rows still use
// (`compute_term_bitset`).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/columnar/column_index/merge_row_order.h"
#include "fulmex/columnar/reader/column.h"
#include "fulmex/common/io_error.h"
#include "fulmex/sstable/dictionary.h"

namespace fulmex::columnar::merge {

using TermStream = sstable::Streamer<sstable::VoidValueReader>;

// One input dictionary's place in the merged key order.
struct TermMatch {
  uint32_t segment_ord = 0;
  uint64_t old_ordinal = 0;
  friend bool operator==(const TermMatch&, const TermMatch&) = default;
};

// Merges the key streams of several dictionaries: each `advance` positions
// on the next distinct key, with every input that holds it. Owns its
// streams; one thread at a time.
class TermMerger {
 public:
  struct Input {
    uint32_t segment_ord;
    TermStream stream;
  };
  // Inputs in any order; ties between equal keys go to the smaller
  // segment ordinal first.
  explicit TermMerger(std::vector<Input> inputs);
  TermMerger(const TermMerger&) = delete;
  TermMerger& operator=(const TermMerger&) = delete;

  // True when positioned on the next key, false at the end; a dictionary
  // block that cannot be read or decoded is returned as its error.
  common::IoResult<bool> advance();
  // Precondition: the last advance gave true. Valid until the next advance.
  std::span<const uint8_t> key() const;
  // The inputs holding key(), by increasing segment ordinal. Same validity.
  std::span<const TermMatch> matches() const { return matches_; }

 private:
  bool heap_less(size_t a, size_t b) const;

  std::vector<Input> inputs_;
  std::vector<size_t> heap_;     // indexes into inputs_, positioned, not current
  std::vector<size_t> current_;  // indexes into inputs_ positioned on key()
  std::vector<TermMatch> matches_;
};

// Per input segment, the new ordinal of each old term ordinal. A table
// grows with the terms actually registered, not with the count a
// dictionary's footer claims: a damaged footer must not size an allocation.
class TermOrdinalMapping {
 public:
  // Adds the table of the next segment, whose dictionary counts `num_terms`.
  void add_segment(uint64_t num_terms) { tables_.push_back({num_terms, {}}); }
  // False, changing nothing, when old_ordinal is not below the segment's
  // term count. Precondition: segment_ord < num_segments().
  bool register_from_to(uint32_t segment_ord, uint64_t old_ordinal, uint64_t new_ordinal) {
    Table& t = tables_[segment_ord];
    if (old_ordinal >= t.num_terms) return false;
    if (old_ordinal >= t.entries.size()) t.entries.resize(old_ordinal + 1, 0);
    t.entries[old_ordinal] = new_ordinal;
    return true;
  }
  size_t num_segments() const { return tables_.size(); }
  // The entries registered so far (a missing entry reads as 0).
  // Precondition: segment_ord < num_segments(). Valid while this mapping
  // lives and is not changed.
  std::span<const uint64_t> table(uint32_t segment_ord) const { return tables_[segment_ord].entries; }

 private:
  struct Table {
    uint64_t num_terms;
    std::vector<uint64_t> entries;
  };
  std::vector<Table> tables_;
};

// A set of term ordinals of one dictionary, growing with its largest member.
class TermBitSet {
 public:
  void insert(uint64_t ordinal) {
    if (ordinal / 64 >= words_.size()) words_.resize(ordinal / 64 + 1, 0);
    words_[ordinal / 64] |= uint64_t{1} << (ordinal % 64);
  }
  bool contains(uint64_t ordinal) const {
    return ordinal / 64 < words_.size() && (words_[ordinal / 64] >> (ordinal % 64)) & 1;
  }

 private:
  std::vector<uint64_t> words_;
};

// The term ordinals used by the rows of `column` that `alive` holds. An
// ordinal outside the dictionary (a damaged column) is left out.
TermBitSet compute_term_bitset(const reader::BytesColumn& column, const column_index::AliveBitSet& alive);

}  // namespace fulmex::columnar::merge
