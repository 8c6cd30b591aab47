/*
 * Reduces range overlap to two comparisons of bounds, and flattens a bound to its key bytes for
 * callers that want plain strings.
 */
#include "common/shard/handle_range.h"

namespace vorn::common::shard {

namespace {

// The test comes first because key() throws on an infinity.
std::string encoded(const RangeBound& b) { return b.is_key() ? b.key() : std::string(); }

}  // namespace

std::string HandleRange::encoded_start() const { return encoded(start); }

std::string HandleRange::encoded_end() const { return encoded(end); }

bool HandleRange::range_overlaps_range(std::string_view other_start,
                                       std::string_view other_end) const {
  const RangeBound lo = other_start.empty() ? RangeBound(NegInf{}) : RangeBound(Key{std::string(other_start)});
  const RangeBound hi = other_end.empty() ? RangeBound(PosInf{}) : RangeBound(Key{std::string(other_end)});
  // [10, 20) against [20, inf): 10 < inf holds but 20 < 20 does not, so no overlap.
  return start < hi && lo < end;
}

}  // namespace vorn::common::shard
