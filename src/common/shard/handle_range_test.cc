/*
 * Table-driven checks of range overlap and of the flattened bounds. Each overlap test fixes one or
 * more ranges and hands rows of other bounds to a shared checker, where an empty string stands for
 * an open end. The last test covers the conversion back to bytes, in which both infinities become
 * empty.
 */
#include "common/shard/handle_range.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::common::shard {
namespace {

using namespace std::string_literals;

struct OverlapCase {
  std::string other_start;
  std::string other_end;
  bool overlaps;
};

void check_overlaps(const HandleRange& range, const std::vector<OverlapCase>& cases) {
  for (const auto& c : cases) {
    // The other bounds are wrapped as keys for printing, so an open end shows as nothing in a
    // failure message rather than as an infinity.
    SCOPED_TRACE(testing::Message() << "[" << range.start.debug_string() << ", "
                                    << range.end.debug_string() << ") with ("
                                    << RangeBound(Key{c.other_start}).debug_string() << ", "
                                    << RangeBound(Key{c.other_end}).debug_string() << ")");
    EXPECT_EQ(range.range_overlaps_range(c.other_start, c.other_end), c.overlaps);
  }
}

TEST(HandleRangeOverlap, KeyRange) {
  const HandleRange range{Key{"\x10"s}, Key{"\x20"s}};
  // Worked through for the row 00 to 10 00: 10 < 10 00 holds because a proper prefix sorts first,
  // and 00 < 20 holds, so the ranges overlap.
  check_overlaps(range, {
      {"\x20"s, "", false},          // touches at the end
      {"", "\x10"s, false},          // touches at the start
      {"\x1f"s, "\x30"s, true},
      {"", "", true},                // the other range is everything
      {"\x00"s, "\x10\x00"s, true},  // ends just past our start
      {"\x1f\xff"s, "\xff"s, true},
      {"\x20\x00"s, "\x30"s, false},
      {"\x12"s, "\x13"s, true},      // inside
      {"\x01"s, "\xff"s, true},      // around
      {"\x30"s, "\x10"s, false},     // inverted other range
  });
}

TEST(HandleRangeOverlap, EverythingOverlapsAnyPair) {
  const HandleRange range{NegInf{}, PosInf{}};
  check_overlaps(range, {
      {"", "", true},
      {"\x00"s, "\x00\x00"s, true},
      {"\xff"s, "", true},
      {"", "\x01"s, true},
  });
}

TEST(HandleRangeOverlap, DegenerateRangesOverlapNothing) {
  // The first two fail on the start, as PosInf is below no bound; the last two fail on the end, as
  // no bound is below NegInf.
  const std::vector<HandleRange> ranges = {
      {PosInf{}, PosInf{}},
      {PosInf{}, Key{"\x10"s}},
      {NegInf{}, NegInf{}},
      {Key{"\x10"s}, NegInf{}},
  };
  const std::vector<OverlapCase> none = {
      {"", "", false},
      {"\x00"s, "\xff"s, false},
      {"", "\x10"s, false},
      {"\x10"s, "", false},
  };
  for (const auto& r : ranges) check_overlaps(r, none);
}

TEST(HandleRangeOverlap, TrailingZerosCount) {
  // effective_eq would call 10 and 10 00 equal; the overlap test must not.
  const HandleRange range{Key{"\x10"s}, Key{"\x20"s}};
  // In the first row the other start 20 00 sorts after our end 20, so nothing is shared.
  check_overlaps(range, {{"\x20\x00"s, "\x21"s, false}, {"\x00"s, "\x10\x00"s, true}});
}

TEST(HandleRange, EncodedBounds) {
  struct Case {
    RangeBound bound;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {NegInf{}, ""},
      {PosInf{}, ""},
      {Key{"\x7f"s}, "\x7f"s},
      {Key{"\x00\x00"s}, "\x00\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound.debug_string());
    // The opposite bound is always the key 01, which no case expects, so reading the wrong end
    // would show.
    EXPECT_EQ((HandleRange{c.bound, Key{"\x01"s}}).encoded_start(), c.encoded);
    EXPECT_EQ((HandleRange{Key{"\x01"s}, c.bound}).encoded_end(), c.encoded);
  }
}

}  // namespace
}  // namespace vorn::common::shard
