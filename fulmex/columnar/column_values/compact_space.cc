/*
 * Maps sparse 128-bit values onto consecutive codes by cutting out large blanks, the stretches
 * without values. get_compact_space picks the blanks, CompactSpaceBuilder turns what remains into
 * covered ranges, and the CompactSpace constructor numbers them. locate and value_of translate in
 * both directions by binary search, which needs the ranges sorted and disjoint. Only the bounds
 * are serialized, since the constructor derives the codes again on reading.
 */
#include "fulmex/columnar/column_values/compact_space.h"

#include <algorithm>
#include <queue>
#include <string>

#include "fulmex/common/vint.h"
#include "fulmex/common/vint_u128.h"

namespace fulmex::columnar::column_values {

using common::IoError;

// Ranges [5, 7] and [10, 10] get the compact starts 1 and 4 and an amplitude of 4, the highest
// code.
CompactSpace::CompactSpace(std::vector<CoveredRange> ranges) : ranges_(std::move(ranges)) {
  // Compact starts from 1, consecutive; tracked in 128 bits so an amplitude
  // beyond 32 bits is seen instead of wrapping.
  u128 next = 1;
  for (CoveredRange& r : ranges_) {
    r.compact_start = static_cast<uint32_t>(next);
    amplitude_ = next + (r.end - r.start);
    next = amplitude_ + 1;
  }
}

// Only the last range starting at or below the value can hold it. With [5, 7] and [10, 10], 6
// gives code 2, while 8 misses and returns index 1, the next range above; beyond the last range
// that index equals the range count.
CompactSpace::Location CompactSpace::locate(u128 value) const {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                                [](u128 v, const CoveredRange& r) { return v < r.start; });
  if (after != ranges_.begin()) {
    const CoveredRange& r = *(after - 1);
    if (value <= r.end) {
      return {true, static_cast<size_t>(after - 1 - ranges_.begin()),
              static_cast<uint32_t>(r.compact_start + static_cast<uint32_t>(value - r.start))};
    }
  }
  return {false, static_cast<size_t>(after - ranges_.begin()), 0};
}

u128 CompactSpace::value_of(uint32_t code) const {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                                [](uint32_t c, const CoveredRange& r) { return c < r.compact_start; });
  // Only code 0 gets here, as compact starts begin at 1.
  if (after == ranges_.begin()) return ranges_.front().start;
  const CoveredRange& r = *(after - 1);
  return r.start + (code - r.compact_start);
}

IoResult<void> CompactSpace::serialize(common::Write& out) const {
  std::vector<uint8_t> bytes;
  common::VInt::serialize_into_vec(ranges_.size(), bytes);
  u128 prev_end = 0;
  uint8_t buf[common::VIntU128::kMaxLen];
  // Stores the gap from the previous end, then end minus start: [5, 7] and [10, 10] become 5, 2,
  // 3, 0. Ascending order keeps the gaps from wrapping.
  for (const CoveredRange& r : ranges_) {
    for (u128 v : {r.start - prev_end, r.end - r.start}) {
      size_t n = common::VIntU128::serialize_into(v, buf);
      bytes.insert(bytes.end(), buf, buf + n);
    }
    prev_end = r.end;
  }
  return out.write_all(bytes);
}

IoResult<CompactSpace> CompactSpace::deserialize(std::span<const uint8_t>& in) {
  std::span<const uint8_t> rest = in;
  VORN_ASSIGN_OR_RETURN(uint64_t count, common::VInt::deserialize_u64(rest));
  if (count == 0) {
    return IoError(IoError::Kind::kInvalidData, "compact space without any covered range");
  }
  std::vector<CoveredRange> ranges;
  // Each range takes at least 2 bytes: a corrupt count must not reserve more.
  ranges.reserve(std::min<uint64_t>(count, rest.size() / 2));
  u128 prev_end = 0;
  for (uint64_t i = 0; i < count; ++i) {
    VORN_ASSIGN_OR_RETURN(u128 gap, common::VIntU128::deserialize_u128(rest));
    VORN_ASSIGN_OR_RETURN(u128 len, common::VIntU128::deserialize_u128(rest));
    u128 start = prev_end + gap;
    // The 0 is a placeholder; the constructor fills in the compact start.
    ranges.push_back(CoveredRange{start, start + len, 0});
    prev_end = start + len;
  }
  in = rest;
  return CompactSpace(std::move(ranges));
}

// Covers what the blanks leave: [0, 4] and [8, 9] yield [5, 7] and [10, max]. At least one value
// must lie between neighbouring blanks, or the range between them would come out reversed.
CompactSpace CompactSpaceBuilder::finish() && {
  std::sort(blanks_.begin(), blanks_.end(),
            [](const BlankRange& a, const BlankRange& b) { return a.start < b.start; });
  std::vector<CoveredRange> covered;
  if (!blanks_.empty()) {
    if (blanks_.front().start != 0) covered.push_back({0, blanks_.front().start - 1, 0});
    for (size_t i = 0; i + 1 < blanks_.size(); ++i) {
      covered.push_back({blanks_[i].end + 1, blanks_[i + 1].start - 1, 0});
    }
    if (blanks_.back().end != ~u128{0}) covered.push_back({blanks_.back().end + 1, ~u128{0}, 0});
  }
  // Keeps the range list non-empty, which value_of relies on when it calls front().
  if (covered.empty()) covered.push_back({0, 0, 0});
  return CompactSpace(std::move(covered));
}

namespace {

// Largest first; among equal sizes the lower range first, so the choice does
// not depend on the heap's internals.
struct SmallerBlank {
  // priority_queue puts the greatest element on top, so the lower start has to compare as the
  // greater one.
  bool operator()(const BlankRange& a, const BlankRange& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    return a.start > b.start;
  }
};

}  // namespace

// Needs `values` in ascending order, because the gaps are unsigned differences. Takes candidate
// blanks from largest to smallest and commits them in groups, each time the codes get narrower at
// an acceptable cost.
CompactSpace get_compact_space(std::span<const u128> values, uint32_t num_values,
                               uint64_t cost_per_blank) {
  CompactSpaceBuilder builder;
  if (values.empty()) return std::move(builder).finish();

  std::priority_queue<BlankRange, std::vector<BlankRange>, SmallerBlank> candidates;
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    u128 a = values[i], b = values[i + 1];
    // (b - 1) - (a + 1) >= 2 without the wrap for neighbours: at least three
    // absent values between them.
    if (b - a >= 4) candidates.push(BlankRange{a + 1, b - 1});
  }

  u128 min = values.front(), max = values.back();
  // Counts the values from min to max; the full 128-bit range would wrap to 0, so it is capped.
  u128 amplitude = max - min == ~u128{0} ? ~u128{0} : max - min + 1;
  bool committed_any = false;
  if (min != 0) {
    builder.add_blank({0, min - 1});
    committed_any = true;
  }
  if (max != ~u128{0}) {
    builder.add_blank({max + 1, ~u128{0}});
    committed_any = true;
  }

  unsigned bits = bit_length_u128(amplitude);
  std::vector<BlankRange> staged;
  u128 staged_sum = 0;
  while (!candidates.empty()) {
    BlankRange blank = candidates.top();
    candidates.pop();
    staged.push_back(blank);
    staged_sum += blank.size();
    u128 next_amplitude = amplitude - staged_sum;
    unsigned next_bits = bit_length_u128(next_amplitude);
    // A blank that saves no bit by itself stays staged, and its cost counts towards the next drop
    // in width.
    if (next_bits == bits) continue;
    uint64_t saved = uint64_t{bits - next_bits} * num_values;
    uint64_t cost = staged.size() * cost_per_blank;
    // Above 32 bits every drop is taken whatever it costs, since codes are uint32_t. Below that,
    // going from 4 to 2 bits with 100 values saves 200 bits, so one blank is committed if it costs
    // less than 200.
    if (bits > 32 || cost < saved) {
      amplitude = next_amplitude;
      bits = next_bits;
      builder.add_blanks(staged);
      staged.clear();
      staged_sum = 0;
      committed_any = true;
    }
  }
  // With no blank at all, finish() would cover only [0, 0], so the largest candidate is added even
  // though it saved no bit.
  if (!committed_any && !staged.empty()) builder.add_blank(staged.front());
  return std::move(builder).finish();
}

}  // namespace fulmex::columnar::column_values
