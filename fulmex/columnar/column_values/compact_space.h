// The compact space of a 128-bit column: the value ranges its values occupy,
// numbered consecutively by 32-bit compact codes (from 1) with the large empty
// ranges between them (blanks) left out. Bytes:
// docs/formats/columnar-values.md.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"

namespace fulmex::columnar::column_values {

using u128 = unsigned __int128;
using common::IoResult;

// The number of significant bits of v (0 for 0).
inline unsigned bit_length_u128(u128 v) {
  auto hi = static_cast<uint64_t>(v >> 64);
  auto lo = static_cast<uint64_t>(v);
  return hi != 0 ? 64 + static_cast<unsigned>(std::bit_width(hi))
                 : static_cast<unsigned>(std::bit_width(lo));
}

// An inclusive range that holds no value of the column, end - start >= 2.
struct BlankRange {
  u128 start;
  u128 end;
  // end - start + 1, saturating at 2^128 - 1.
  u128 size() const { return end - start == ~u128{0} ? ~u128{0} : end - start + 1; }
  friend bool operator==(const BlankRange&, const BlankRange&) = default;
};

// A covered range [start, end] and the compact code of its start.
struct CoveredRange {
  u128 start;
  u128 end;
  uint32_t compact_start;
  friend bool operator==(const CoveredRange&, const CoveredRange&) = default;
};

class CompactSpace {
 public:
  // Ascending, disjoint, never empty; the first has compact start 1.
  const std::vector<CoveredRange>& ranges() const { return ranges_; }

  // The largest compact code, computed without wrapping: when it exceeds
  // 2^32 - 1 the space cannot be written (compact codes are 32-bit).
  u128 amplitude() const { return amplitude_; }

  // Where a value lies: in covered range `index` with `code`, or in the blank
  // before range `index` (index == ranges().size(): after the last one).
  struct Location {
    bool covered;
    size_t index;
    uint32_t code;
  };
  Location locate(u128 value) const;

  // The value of a compact code. A code no range holds (only damaged data
  // has one) gives the nearest range's start or wraps inside the last range.
  u128 value_of(uint32_t code) const;

  // VInt range count, then per range VIntU128(start - previous end) and
  // VIntU128(end - start). The writer's error unchanged.
  IoResult<void> serialize(common::Write& out) const;
  // Reads the serialized form from the front of `in`, dropping it. Fails
  // with "Reach end of buffer while reading VInt" when cut off, and with
  // kInvalidData for a space without ranges.
  static IoResult<CompactSpace> deserialize(std::span<const uint8_t>& in);

  friend bool operator==(const CompactSpace& a, const CompactSpace& b) {
    return a.ranges_ == b.ranges_;
  }

 private:
  friend class CompactSpaceBuilder;
  explicit CompactSpace(std::vector<CoveredRange> ranges);

  std::vector<CoveredRange> ranges_;
  u128 amplitude_ = 0;
};

// Collects blanks in any order; finish turns them into the space of the
// ranges between them. Precondition: the blanks neither overlap nor touch.
class CompactSpaceBuilder {
 public:
  void add_blank(BlankRange blank) { blanks_.push_back(blank); }
  void add_blanks(std::span<const BlankRange> blanks) {
    blanks_.insert(blanks_.end(), blanks.begin(), blanks.end());
  }
  // The covered ranges between the blanks, or the single range [0, 0] when
  // nothing is left (no blanks at all).
  CompactSpace finish() &&;

 private:
  std::vector<BlankRange> blanks_;
};

// Chooses the blanks of a column: `distinct_values` ascending and distinct,
// `num_values` the count with repeats, `cost_per_blank` the bits one blank
// costs (the writer passes 36). Blanks are taken while they save more bits
// over all codes than they cost, and always while the amplitude needs more
// than 32 bits.
CompactSpace get_compact_space(std::span<const u128> distinct_values, uint32_t num_values,
                               uint64_t cost_per_blank);

}  // namespace fulmex::columnar::column_values
