// A key range [start, end) whose ends may be open, for looking shards up by
// key range. Unlike utils::handle::HandleRange (a shard's own range, both ends
// given and start < end enforced), no invariant holds between the two bounds.
//
// Empty keys at the edges: on the wire an empty start key means "unbounded
// below" and an empty end key means "unbounded above" (the last shard of a
// table); `range_overlaps_range` reads them so. A `Key` bound holding the
// empty string is still a key (below every other key), not an infinity.
// utils::handle::HandleRange (components/vorn_shard/utils/handle_range.h)
// reads an empty end key the other way, as the empty handle, and refuses it.
//
// Users today: only its tests (handle_range_test.cc); the node's shard
// look-ups by key range are to use it.
#pragma once

#include <string>
#include <string_view>

#include "common/shard/range_bound.h"

namespace vorn::common::shard {

struct HandleRange {
  RangeBound start;
  RangeBound end;

  // A new copy of the start key's bytes; empty when `start` is NegInf or
  // PosInf.
  std::string encoded_start() const;
  // The same for `end`.
  std::string encoded_end() const;

  // Whether this range and [other_start, other_end) share a key. An empty
  // `other_start` is NegInf and an empty `other_end` is PosInf; otherwise
  // they are keys. True when start < other end and other start < end in the
  // order of bounds (trailing zero bytes count): ranges that only touch do
  // not overlap, and a range with a PosInf start or a NegInf end overlaps
  // nothing.
  bool range_overlaps_range(std::string_view other_start, std::string_view other_end) const;

  friend bool operator==(const HandleRange&, const HandleRange&) = default;
};

}  // namespace vorn::common::shard
