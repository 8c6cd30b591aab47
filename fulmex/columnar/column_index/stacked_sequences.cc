// Sequences of a stacked merge: each segment's rows shifted by the rows of
// the segments before it.
#include <algorithm>
#include <optional>

#include "fulmex/columnar/column_index/merge_sequences.h"

namespace fulmex::columnar::column_index {

namespace {

// One segment's share of a stacked walk: what to step over and how.
struct SegmentWalk {
  // The constructor picks the kind from the form of the column's index. A form that matches none
  // of its branches stays kNothing with end 0, so done() holds at once and the segment adds no
  // rows.
  enum class Kind { kNothing, kEveryRow, kByRank, kByRowOffsets };

  Kind kind = Kind::kNothing;
  uint32_t offset = 0;  // first new row of the segment
  uint32_t pos = 0;     // next row (kEveryRow, kByRowOffsets) or rank (kByRank)
  uint32_t end = 0;
  const StartOffsets* starts = nullptr;  // multivalued inputs
  std::optional<OptionalIndexSelectCursor> select;
  // Start offset of the entry at pos, so that each count takes one new read of starts. next_count
  // moves it on for skipped rows too.
  uint32_t previous_start = 0;

  SegmentWalk(const ColumnIndex& column, const StackMergeOrder& order, size_t segment)
      : offset(order.offset(segment)) {
    uint32_t num_rows = order.end(segment) - offset;
    const ColumnIndex::Form& form = column.form();
    if (std::holds_alternative<FullIndex>(form)) {
      kind = Kind::kEveryRow;
      end = num_rows;
    } else if (const auto* optional = std::get_if<OptionalIndex>(&form)) {
      kind = Kind::kByRank;
      end = optional->num_non_nulls();
      select.emplace(*optional);
    } else if (const auto* v2 = std::get_if<MultivaluedIndexV2>(&form)) {
      kind = Kind::kByRank;
      end = v2->optional_index.num_non_nulls();
      select.emplace(v2->optional_index);
      // These start offsets go by rank, not by row: rank r owns the values from start r up to
      // start r + 1.
      starts = v2->start_index.get();
    } else if (const auto* v1 = std::get_if<MultivaluedIndexV1>(&form)) {
      kind = Kind::kByRowOffsets;
      starts = v1->start_index.get();
      // Rows without an offset pair have no values.
      uint32_t rows_with_offsets = starts->num_vals() == 0 ? 0 : starts->num_vals() - 1;
      // Four start offsets describe three rows, so a segment of five rows stops after its row 2.
      // The bound also keeps the read at pos + 1 in next_count inside starts.
      end = std::min(num_rows, rows_with_offsets);
    }
    if (starts != nullptr && starts->num_vals() > 0) previous_start = starts->get_val(0);
  }

  bool done() const { return pos >= end; }

  // The values of the next entry (advancing past it), or nothing for a row
  // of a version-1 column without values, which both sequences skip.
  std::optional<uint32_t> next_count() {
    uint32_t at = pos++;
    if (starts == nullptr) return 1;
    uint32_t next_start = starts->get_val(at + 1);
    uint32_t count = next_start - previous_start;
    // Version-1 starts 0, 2, 2, 5 give 2, nothing, 3. The <= also takes in a falling offset, whose
    // unsigned difference would wrap to a huge count.
    bool skip = kind == Kind::kByRowOffsets && next_start <= previous_start;
    previous_start = next_start;
    if (skip) return std::nullopt;
    return count;
  }
};

class StackedRowsCursor final : public column_values::Cursor<uint32_t> {
 public:
  StackedRowsCursor(std::span<const ColumnIndex> columns, const StackMergeOrder& order)
      : columns_(columns), order_(order) {}

  // Fills `out` across segment borders and may stop in the middle of a segment; walk_ and next_
  // hold the place for the next call. With room in `out`, a result of 0 means that the last
  // segment is done.
  size_t next_batch(std::span<uint32_t> out) override {
    size_t n = 0;
    while (n < out.size() && next_segment_ready()) {
      SegmentWalk& w = *walk_;
      switch (w.kind) {
        case SegmentWalk::Kind::kEveryRow:
          while (n < out.size() && !w.done()) out[n++] = w.offset + w.pos++;
          break;
        // select turns a rank into a row of the segment: non-null rows 2 and 5 of a segment at
        // offset 100 come out as 102 and 105.
        case SegmentWalk::Kind::kByRank:
          while (n < out.size() && !w.done()) out[n++] = w.offset + w.select->select(w.pos++);
          break;
        case SegmentWalk::Kind::kByRowOffsets:
          while (n < out.size() && !w.done()) {
            // Taken before next_count, which moves pos to the following row.
            uint32_t row = w.pos;
            if (w.next_count()) out[n++] = w.offset + row;
          }
          break;
        case SegmentWalk::Kind::kNothing:
          break;
      }
    }
    return n;
  }

 private:
  // Positions walk_ on a segment with rows left; false after the last.
  bool next_segment_ready() {
    while (!walk_ || walk_->done()) {
      if (next_ >= columns_.size()) return false;
      walk_.emplace(columns_[next_], order_, next_);
      ++next_;
    }
    return true;
  }

  std::span<const ColumnIndex> columns_;
  const StackMergeOrder& order_;
  size_t next_ = 0;
  std::optional<SegmentWalk> walk_;
};

class StackedOffsetsCursor final : public column_values::Cursor<uint32_t> {
 public:
  StackedOffsetsCursor(std::span<const ColumnIndex> columns, const StackMergeOrder& order)
      : columns_(columns), order_(order) {}

  size_t next_batch(std::span<uint32_t> out) override {
    size_t n = 0;
    // There is one offset more than there are entries. The leading 0 waits for a batch with room
    // and comes out even when there are no segments.
    if (!emitted_zero_ && !out.empty()) {
      out[n++] = 0;
      emitted_zero_ = true;
    }
    while (n < out.size() && next_segment_ready()) {
      SegmentWalk& w = *walk_;
      while (n < out.size() && !w.done()) {
        if (std::optional<uint32_t> count = w.next_count()) {
          // The total runs on across segments: counts 2 and 3, then 1 in the next segment, give 0,
          // 2, 5, 6. Rows that next_count skips get no offset here, which keeps the offsets in
          // step with the rows of StackedRowsCursor.
          total_ += *count;
          out[n++] = total_;
        }
      }
    }
    return n;
  }

 private:
  bool next_segment_ready() {
    while (!walk_ || walk_->done()) {
      if (next_ >= columns_.size()) return false;
      walk_.emplace(columns_[next_], order_, next_);
      ++next_;
    }
    return true;
  }

  std::span<const ColumnIndex> columns_;
  const StackMergeOrder& order_;
  size_t next_ = 0;
  std::optional<SegmentWalk> walk_;
  bool emitted_zero_ = false;
  uint32_t total_ = 0;
};

}  // namespace

std::unique_ptr<column_values::Cursor<uint32_t>> StackedDocIdsWithValues::boxed_iter() const {
  return std::make_unique<StackedRowsCursor>(columns_, order_);
}

std::unique_ptr<column_values::Cursor<uint32_t>> StackedStartOffsets::boxed_iter() const {
  return std::make_unique<StackedOffsetsCursor>(columns_, order_);
}

}  // namespace fulmex::columnar::column_index
