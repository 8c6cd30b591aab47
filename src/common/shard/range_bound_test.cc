/*
 * Pins down the two notions of equality, the order and the text form of bounds. The looser
 * equality is checked pair by pair from a table, while order and exact equality are checked
 * together over one sorted list.
 */
#include "common/shard/range_bound.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::common::shard {
namespace {

using namespace std::string_literals;

TEST(RangeBound, EffectiveEq) {
  struct Case {
    const char* why;
    RangeBound a;
    RangeBound b;
    bool eq;
  };
  // The s suffix keeps embedded zero bytes: "ab\x00\x00"s holds four bytes, where a plain literal
  // converted to a string would stop after "ab".
  const std::vector<Case> cases = {
      {"trailing zeros ignored", Key{"ab"}, Key{"ab\x00\x00"s}, true},
      {"symmetric", Key{"ab\x00\x00"s}, Key{"ab"}, true},
      {"empty vs zero byte", Key{""}, Key{"\x00"s}, true},
      {"empty vs zero bytes", Key{""}, Key{"\x00\x00\x00"s}, true},
      {"same key", Key{"ab"}, Key{"ab"}, true},
      {"nonzero tail", Key{"ab"}, Key{"ab\x01"s}, false},
      {"zero then nonzero tail", Key{"ab"}, Key{"ab\x00\x01"s}, false},
      {"differ in front", Key{"ab\x00"s}, Key{"ac"}, false},
      {"empty key vs NegInf", Key{""}, NegInf{}, false},
      {"empty key vs PosInf", PosInf{}, Key{""}, false},
      {"NegInf vs NegInf", NegInf{}, NegInf{}, true},
      {"PosInf vs PosInf", PosInf{}, PosInf{}, true},
      {"NegInf vs PosInf", NegInf{}, PosInf{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RangeBound::effective_eq(c.a, c.b), c.eq);
  }
}

TEST(RangeBound, Order) {
  // 7f before 80 catches a signed comparison, in which 80 would be negative and sort first.
  const std::vector<RangeBound> ascending = {
      NegInf{}, Key{""}, Key{"\x00"s}, Key{"\x00\x00"s}, Key{"ab"},
      Key{"abc"}, Key{"b"}, Key{"\x7f"s}, Key{"\x80"s}, Key{"\xff"s}, PosInf{},
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(testing::Message() << ascending[i].debug_string() << " vs "
                                      << ascending[j].debug_string());
      // Position in the list is the expected answer, so each pair is tested in both directions and
      // each bound against itself.
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j);
      // The empty key, 00 and 00 00 are equal under effective_eq but must stay distinct here.
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
}

TEST(RangeBound, DebugForm) {
  EXPECT_EQ(RangeBound(NegInf{}).debug_string(), "-inf");
  EXPECT_EQ(RangeBound(PosInf{}).debug_string(), "inf");
  EXPECT_EQ(RangeBound(Key{"\x00\xab\x10"s}).debug_string(), "00ab10");
  EXPECT_EQ(RangeBound(Key{""}).debug_string(), "");
  EXPECT_EQ(fmt::format("{:?}..{}", RangeBound(NegInf{}), RangeBound(Key{"\x7f"s})), "-inf..7f");
}

}  // namespace
}  // namespace vorn::common::shard
