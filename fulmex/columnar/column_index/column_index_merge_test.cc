/*
 * Checks merging against an independent model. A Segment describes an input by its per-row value
 * counts; it is opened as a real column index, merged in a stacked or shuffled order, and
 * serialized. The same counts, put in merge order by plain loops, are written fresh, and both
 * cardinality and bytes must agree. Fixed cases pin the cardinality rules, the row id and offset
 * sequences and the refused orders, while a random test runs the same comparison over mixed
 * segments.
 */
#include "fulmex/columnar/column_index/column_index_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "fulmex/columnar/column_index/column_index_test_util.h"

namespace fulmex::columnar::column_index {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::alive_of;
using testing::column_of;
using testing::fresh_index;
using testing::serialize_to_bytes;

// One input segment: its column (or none) by per-row value counts, and the
// rows that survive (all of them, without an alive set, when absent).
using Rows = std::vector<uint32_t>;

// The counts drive both the real column and the expected result, so the two cannot describe
// different inputs.
struct Segment {
  // Needed by the random test, which creates a vector of segments and fills them in afterwards;
  // the constructor below would otherwise suppress it.
  Segment() = default;
  Segment(std::optional<Cardinality> c, Rows n, uint32_t v = 2, std::optional<Rows> a = std::nullopt)
      : cardinality(c), counts(std::move(n)), version(v), alive(std::move(a)) {}

  std::optional<Cardinality> cardinality;  // nothing: the segment lacks the column
  // One entry per row, so its length is the segment's row count even when the column is lacking
  // and the entries are all 0.
  Rows counts;
  // Format version the column is opened with; it also selects the older layout for a multivalued
  // column.
  uint32_t version = 2;
  // Nothing keeps every row, while an empty list deletes every row. Rows are listed in increasing
  // order.
  std::optional<Rows> alive;
};

// The zeros carry the row count, which still takes up room in the merged numbering.
Segment lacking(uint32_t num_rows) { return {std::nullopt, std::vector<uint32_t>(num_rows, 0)}; }

// The empty index needs the row count as well, because it is optional with rows and full without
// any.
ColumnIndex open_segment(const Segment& s) {
  if (!s.cardinality) return ColumnIndex::empty(static_cast<uint32_t>(s.counts.size()));
  return column_of(*s.cardinality, s.counts, s.version);
}

// Makes one complete traversal from a new start, so calling it twice on the same sequence tests
// that it can be read again.
std::vector<uint32_t> collect(const RowIds& items) {
  std::vector<uint32_t> out;
  column_values::for_each_item(items, [&](uint32_t v) { out.push_back(v); });
  return out;
}

// Returns the numeric value of the cardinality (0 full, 1 optional, 2 multivalued), which
// expected_shuffled casts back to the enum.
uint32_t classify(uint32_t count) { return count == 0 ? 1 : count == 1 ? 0 : 2; }

// The merged column worked out from the sources' row counts without the
// merge code (the widest cardinality its rows need, the rows in merge order),
// then written fresh: its cardinality and its bytes.
struct Expected {
  Cardinality cardinality;
  std::vector<uint8_t> bytes;
};

// Leaves the alive rows unread, as a stacked merge keeps deleted rows too.
Expected expected_stacked(const std::vector<Segment>& segments) {
  Cardinality c = Cardinality::kFull;
  std::vector<uint32_t> counts;
  for (const Segment& s : segments) {
    // A lacking column makes the result optional only if it has rows: 10 rows without values widen
    // a full column, 0 rows do not.
    c = std::max(c, s.cardinality ? *s.cardinality : s.counts.empty() ? Cardinality::kFull : Cardinality::kOptional);
    counts.insert(counts.end(), s.counts.begin(), s.counts.end());
  }
  return {c, serialize_to_bytes(fresh_index(c, counts))};
}

// Takes the cardinality from the segments and the counts from the row addresses, since the
// placement of rows does not affect how wide the column must be.
Expected expected_shuffled(const std::vector<Segment>& segments, const std::vector<RowAddr>& addrs) {
  uint32_t c = 0;
  for (const Segment& s : segments) {
    uint32_t own = s.cardinality ? static_cast<uint32_t>(*s.cardinality) : s.counts.empty() ? 0 : 1;
    // Without an alive set the declared cardinality stands even if the rows need less: a
    // multivalued column with counts 1, 1, 1 stays multivalued.
    if (!s.alive || own == 0) {
      c = std::max(c, own);
      continue;
    }
    // Counts 1, 3, 1, 0 with rows 0 and 2 alive give 0 both times, so a multivalued column comes
    // down to full.
    for (uint32_t r : *s.alive) c = std::max(c, classify(s.counts[r]));
  }
  std::vector<uint32_t> counts;
  // Follows the new row order, so a shuffled list yields shuffled counts.
  for (const RowAddr& a : addrs) counts.push_back(segments[a.segment_ord].counts[a.row_id]);
  return {static_cast<Cardinality>(c), serialize_to_bytes(fresh_index(static_cast<Cardinality>(c), counts))};
}

// Includes the rows of lacking segments; leaving them out would shift the ids of all later
// segments.
StackMergeOrder stack_of(const std::vector<Segment>& segments) {
  std::vector<uint32_t> row_counts;
  for (const Segment& s : segments) row_counts.push_back(static_cast<uint32_t>(s.counts.size()));
  return StackMergeOrder::stack(row_counts);
}

// Every surviving row, segment by segment, then shuffled by `rng` when given.
ShuffleMergeOrder shuffle_of(const std::vector<Segment>& segments, std::mt19937* rng) {
  ShuffleMergeOrder order;
  for (uint32_t s = 0; s < segments.size(); ++s) {
    const Segment& seg = segments[s];
    if (seg.alive) {
      order.alive_bitsets.push_back(alive_of(static_cast<uint32_t>(seg.counts.size()), *seg.alive));
      // Deleted rows get no address, so the length of this list is the merged row count.
      for (uint32_t r : *seg.alive) order.new_row_id_to_old_row_id.push_back({s, r});
    } else {
      order.alive_bitsets.push_back(std::nullopt);
      for (uint32_t r = 0; r < seg.counts.size(); ++r) order.new_row_id_to_old_row_id.push_back({s, r});
    }
  }
  // Mixes rows across segments and also breaks the increasing order within a segment.
  if (rng) std::shuffle(order.new_row_id_to_old_row_id.begin(), order.new_row_id_to_old_row_id.end(), *rng);
  return order;
}

// Merges the segments in `order` and checks the result against writing the
// merged rows fresh; returns the merged cardinality.
Cardinality merge_and_compare(const std::vector<Segment>& segments, const MergeRowOrder& order) {
  // The merged result borrows these indexes and is read again during serialization, so the vector
  // has to live until the end of the function.
  std::vector<ColumnIndex> columns;
  for (const Segment& s : segments) columns.push_back(open_segment(s));
  IoResult<SerializableColumnIndex> merged = merge_column_index(columns, order);
  EXPECT_TRUE(merged.ok());
  // EXPECT_TRUE does not stop the function, and there is no value to read after a failure.
  if (!merged.ok()) return Cardinality::kFull;
  // The alternative held by the order picks the model, matching the dispatch in
  // merge_column_index.
  Expected expected = std::holds_alternative<StackMergeOrder>(order)
                          ? expected_stacked(segments)
                          : expected_shuffled(segments, std::get<ShuffleMergeOrder>(order).new_row_id_to_old_row_id);
  Cardinality got = serializable_cardinality(merged.value());
  EXPECT_EQ(got, expected.cardinality);
  // Byte equality covers row ids, offsets and row count together, and serializing is what makes
  // the borrowed sequences run.
  EXPECT_EQ(serialize_to_bytes(merged.value()), expected.bytes);
  return got;
}

// Each case names the cardinality by hand, a second check beside the model's. For example, counts
// 1, 3, 0, 2 with rows 0 and 2 alive leave one value and none, hence optional.
TEST(ColumnIndexMerge, CardinalityCases) {
  using C = Cardinality;
  struct Case {
    const char* name;
    bool shuffled;
    std::vector<Segment> segments;
    Cardinality expected;
  } cases[] = {
      {"full and lacking", false, {{C::kFull, {1, 1, 1}}, lacking(10)}, C::kOptional},
      {"lacking with no rows", false, {lacking(0), lacking(0)}, C::kFull},
      {"no segments", false, {}, C::kFull},
      {"full and optional", false, {{C::kFull, {1, 1, 1}}, {C::kOptional, {0, 1, 1, 0}}}, C::kOptional},
      {"v1 multivalued with empty rows", false,
       {{C::kMultivalued, {2, 0, 0, 1, 0}, 1}, {C::kOptional, {1, 0}}}, C::kMultivalued},
      {"optional whose empty rows were deleted", true, {{C::kOptional, {1, 0, 1, 0}, 2, Rows{0, 2}}}, C::kFull},
      {"multivalued survivors hold one each", true, {{C::kMultivalued, {1, 3, 1, 0}, 2, Rows{0, 2}}}, C::kFull},
      {"multivalued survivors hold none or one", true,
       {{C::kMultivalued, {1, 3, 0, 2}, 2, Rows{0, 2}}}, C::kOptional},
      {"v1 multivalued survivors hold one each", true, {{C::kMultivalued, {1, 3, 1}, 1, Rows{0, 2}}}, C::kFull},
      {"no alive set keeps its cardinality", true, {{C::kMultivalued, {1, 1, 1}}, {C::kFull, {1}}}, C::kMultivalued},
      {"multivalued survivor", true, {{C::kFull, {1, 1}, 2, Rows{1}}, {C::kMultivalued, {0, 2}, 2, Rows{1}}},
       C::kMultivalued},
      {"lacking column in a shuffle", true, {{C::kFull, {1, 1}}, lacking(3)}, C::kOptional},
      {"lacking column fully deleted", true, {{C::kFull, {1, 1}}, {std::nullopt, {0, 0}, 2, Rows{}}}, C::kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a generator the shuffled order keeps the rows segment by segment, which is enough
    // for cases about cardinality.
    MergeRowOrder order = c.shuffled ? MergeRowOrder(shuffle_of(c.segments, nullptr)) : MergeRowOrder(stack_of(c.segments));
    EXPECT_EQ(merge_and_compare(c.segments, order), c.expected);
  }
}

TEST(ColumnIndexMerge, StackedSequences) {
  // Full of 3 rows then optional of 4 with rows 1 and 2: rows 0, 1, 2, 4, 5.
  std::vector<ColumnIndex> columns = {column_of(Cardinality::kFull, {1, 1, 1}),
                                      column_of(Cardinality::kOptional, {0, 1, 1, 0})};
  // The order is a named variable because the overloads taking a temporary are deleted.
  StackMergeOrder order = StackMergeOrder::stack(std::vector<uint32_t>{3, 4});
  SerializableColumnIndex merged = merge_column_index(columns, order).value();
  const auto& optional = std::get<SerializableOptionalIndex>(merged);
  EXPECT_EQ(optional.num_rows, 7u);
  // The second segment starts at new row 3, so its rows 1 and 2 become 4 and 5.
  EXPECT_THAT(collect(*optional.non_null_row_ids), ElementsAre(0, 1, 2, 4, 5));

  // A version-1 column's rows without values appear neither as rows nor as
  // zero steps of the offsets; every traversal starts from the first item.
  std::vector<ColumnIndex> mv = {ColumnIndex::empty(2), column_of(Cardinality::kMultivalued, {2, 0, 0, 3, 0}, 1),
                                 column_of(Cardinality::kOptional, {0, 1})};
  StackMergeOrder mv_order = StackMergeOrder::stack(std::vector<uint32_t>{2, 5, 2});
  SerializableColumnIndex mv_merged = merge_column_index(mv, mv_order).value();
  const auto& multi = std::get<SerializableMultivalueIndex>(mv_merged);
  // The segments start at 0, 2 and 7: rows 0 and 3 of the second become 2 and 5, and row 1 of the
  // third becomes 8.
  EXPECT_THAT(collect(*multi.doc_ids_with_values.non_null_row_ids), ElementsAre(2, 5, 8));
  // The rows with values hold 2, 3 and 1 of them, which accumulate to 0, 2, 5, 6.
  for (int pass = 0; pass < 2; ++pass) EXPECT_THAT(collect(*multi.start_offsets), ElementsAre(0, 2, 5, 6));
}

TEST(ColumnIndexMerge, ShuffledOffsetsEndWithSurvivingValues) {
  std::vector<ColumnIndex> columns = {column_of(Cardinality::kMultivalued, {2, 0, 3, 4}),
                                      column_of(Cardinality::kOptional, {1, 0, 1})};
  ShuffleMergeOrder order;
  // Row 3 of the first segment, with its 4 values, is deleted; the second segment has no alive set
  // and keeps all its rows.
  order.alive_bitsets = {alive_of(4, {0, 1, 2}), std::nullopt};
  // In this order the new rows hold 1, 3, 0, 0, 1 and 2 values.
  order.new_row_id_to_old_row_id = {{1, 2}, {0, 2}, {1, 1}, {0, 1}, {1, 0}, {0, 0}};
  SerializableColumnIndex merged = merge_column_index(columns, order).value();
  const auto& multi = std::get<SerializableMultivalueIndex>(merged);
  EXPECT_THAT(collect(*multi.doc_ids_with_values.non_null_row_ids), ElementsAre(0, 1, 4, 5));
  // One offset more than rows with values. The last is 7, the surviving total, not the 11 values
  // the inputs hold.
  EXPECT_THAT(collect(*multi.start_offsets), ElementsAre(0, 1, 4, 5, 7));
}

TEST(ColumnIndexMerge, OrderMustCoverEverySegment) {
  std::vector<ColumnIndex> columns = {column_of(Cardinality::kFull, {1, 1}),
                                      column_of(Cardinality::kMultivalued, {2, 2})};
  ShuffleMergeOrder shuffle;
  shuffle.alive_bitsets = {alive_of(2, {0, 1})};  // the multivalued segment has no entry
  // The addresses do reach the second segment, so only the number of alive sets is at fault.
  shuffle.new_row_id_to_old_row_id = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  IoResult<SerializableColumnIndex> merged = merge_column_index(columns, shuffle);
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().kind(), common::IoError::Kind::kInvalidInput);
  EXPECT_THAT(merged.error().to_string(), HasSubstr("1 alive sets for 2 segments"));

  // The stacked check runs the other way round as well: one row count for two columns.
  StackMergeOrder one_segment = StackMergeOrder::stack(std::vector<uint32_t>{2});
  IoResult<SerializableColumnIndex> stacked = merge_column_index(columns, one_segment);
  ASSERT_FALSE(stacked.ok());
  EXPECT_THAT(stacked.error().to_string(), HasSubstr("has 1 segments, the column 2"));
}

// Random segments of every form (both versions, lacking columns, deletes),
// merged stacked and shuffled, equal the merged rows written fresh.
TEST(ColumnIndexMergeProperty, MergeEqualsFreshWrite) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(4107);
  for (int round = 0; round < 60; ++round) {
    // Between 0 and 3 segments, so merging nothing is covered too.
    std::vector<Segment> segments(rng() % 4);
    for (Segment& s : segments) {
      // About one segment in five has 0 to 2 rows. The others have fewer than 300, or up to
      // 139,999 in every tenth round.
      uint32_t num_rows = rng() % 5 == 0 ? rng() % 3 : rng() % (round % 10 == 0 ? 140'000 : 300);
      uint32_t kind = rng() % 4;
      s.cardinality = kind == 3 ? std::nullopt : std::optional<Cardinality>(static_cast<Cardinality>(kind));
      s.version = 1 + rng() % 2;
      uint32_t density = rng() % 101;
      s.counts.resize(num_rows);
      for (uint32_t& c : s.counts) {
        // Counts of a lacking column stay at the 0 that resize gave them.
        if (!s.cardinality) continue;
        bool present = *s.cardinality == Cardinality::kFull || rng() % 100 < density;
        // A multivalued row picked as present draws 0 to 3 values, so it can still end up empty; a
        // full column gets exactly 1 in each row.
        c = !present ? 0 : *s.cardinality == Cardinality::kMultivalued ? rng() % 3 + (rng() % 4 != 0) : 1;
      }
      if (rng() % 3 != 0) {
        s.alive.emplace();
        // A percentage from 0, which deletes every row, to 100, which keeps them all.
        uint32_t keep = rng() % 101;
        for (uint32_t r = 0; r < num_rows; ++r) {
          if (rng() % 100 < keep) s.alive->push_back(r);
        }
      }
    }
    SCOPED_TRACE(round);
    // Both orders use the same segments; the alive sets matter to the shuffled one alone.
    merge_and_compare(segments, stack_of(segments));
    merge_and_compare(segments, shuffle_of(segments, &rng));
  }
}

}  // namespace
}  // namespace fulmex::columnar::column_index
