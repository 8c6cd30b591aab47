/*
 * Checks which segments the log policy groups for merging, in what order, and how its settings
 * change that. A table of segment sizes runs against a policy with default settings except for the
 * deletion ratio, and a second test lowers the other limits to reach very small segments. Segments
 * get ids derived from small numbers, so expected results can be written as short index lists.
 */
#include "fulmex/src/indexer/merge_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace fulmex::indexer {
namespace {

using index::SegmentId;
using index::SegmentMeta;

// Only the last byte varies, so different values of `n` give different ids.
SegmentId id_of(uint8_t n) {
  SegmentId::Bytes b{};
  b[15] = n;
  return SegmentId::from_bytes(b);
}

struct Seg {
  uint32_t max_doc;
  uint32_t deleted = 0;
};

// One table row: the input segments, the merges expected from them and the deletion threshold to
// use.
struct Case {
  const char* name;
  std::vector<Seg> segments;
  // Candidates as indexes into `segments`.
  std::vector<std::vector<uint8_t>> expected;
  // Rows that leave this out run with 1.0, which no ratio can exceed, so only the segment count
  // can trigger a merge there.
  float del_ratio = LogMergePolicy::kDefaultDelDocsRatioBeforeMerge;
};

std::vector<Seg> repeat(Seg s, size_t n) { return std::vector<Seg>(n, s); }
std::vector<Seg> concat(std::vector<Seg> a, const std::vector<Seg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows sit on both sides of a boundary where they can: 10,000,000 docs against 10,000,001, eight
// segments against seven, and a ratio of 6/10 against 5/10 with a threshold of 0.5. In the 50k row
// the eight segments split into two levels of four, so neither reaches the minimum of eight.
TEST(LogMergePolicyTest, Cases) {
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"all too large", repeat({10'000'001}, 8), {}},
      {"exactly the limit is kept", repeat({10'000'000}, 8), {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"eight small share the lowest level", repeat({1'000}, 8), {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"seven small are not enough", repeat({1'000}, 7), {}},
      // 100,000 and 60,000 share a level, 50,000 would not; the larger first.
      {"two sizes one level",
       concat(repeat({60'000}, 4), repeat({100'000}, 4)),
       {{4, 5, 6, 7, 0, 1, 2, 3}}},
      {"50k starts a new level", concat(repeat({100'000}, 4), repeat({50'000}, 4)), {}},
      {"large segment alone", concat({{10'000'000}}, repeat({1'000}, 8)),
       {{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"too large is filtered, not levelled", concat({{10'000'001}}, repeat({1'000}, 8)),
       {{1, 2, 3, 4, 5, 6, 7, 8}}},
      {"ratio never exceeds 1.0", {{10, 10}}, {}},
      {"ratio above threshold proposes alone", {{10, 6}}, {{0}}, 0.5f},
      {"ratio at threshold is not above", {{10, 5}}, {}, 0.5f},
      {"max_doc 0 has ratio 0", {{0}}, {}, 0.5f},
      // Levels form on max_doc order with live counts: the 200k segment with
      // 20k live lowers `current`, so the larger 100k segments join its level.
      {"deleted docs lower the level",
       concat({{200'000, 180'000}}, repeat({100'000}, 7)),
       {{0, 1, 2, 3, 4, 5, 6, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each row lets the ids restart at 0.
    index::SegmentMetaRegistry registry;
    std::vector<SegmentMeta> metas;
    for (size_t i = 0; i < c.segments.size(); ++i) {
      // The id encodes the position in the row, which is what the index lists in `expected` refer
      // to.
      SegmentMeta meta = registry.new_segment_meta(id_of(static_cast<uint8_t>(i)), c.segments[i].max_doc);
      if (c.segments[i].deleted > 0) meta = meta.with_delete_meta(c.segments[i].deleted, 1);
      metas.push_back(meta);
    }
    LogMergePolicy policy;
    policy.set_del_docs_ratio_before_merge(c.del_ratio);
    std::vector<MergeCandidate> expected;
    for (const auto& group : c.expected) {
      MergeCandidate cand;
      for (uint8_t i : group) cand.segment_ids.push_back(id_of(i));
      expected.push_back(cand);
    }
    // Vector equality makes this check order as well, both of the candidates and of the ids inside
    // them.
    EXPECT_EQ(policy.compute_merge_candidates(metas), expected);
    EXPECT_TRUE(NoMergePolicy().compute_merge_candidates(metas).empty());
  }
}

TEST(LogMergePolicyTest, SettingsAndDebugForms) {
  LogMergePolicy policy;
  EXPECT_EQ(policy.debug_string(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
  EXPECT_EQ(NoMergePolicy().debug_string(), "NoMergePolicy");

  // Smaller levels and a lower count: two segments of 3 and 2 docs merge.
  policy.set_min_num_segments(2);
  // With the default floor of 10,000 both sizes would count as equal; at 1 their real sizes
  // decide. Three docs (log2 1.58) set the level's floor at 0.83, and two docs (log2 1) still fit.
  policy.set_min_layer_size(1);
  policy.set_max_docs_before_merge(5);
  index::SegmentMetaRegistry registry;
  std::vector<SegmentMeta> metas = {registry.new_segment_meta(id_of(1), 2),
                                    registry.new_segment_meta(id_of(2), 6),
                                    registry.new_segment_meta(id_of(3), 3)};
  // The 6-doc segment is over the limit of 5, and the 3-doc one comes first because larger
  // segments lead.
  EXPECT_EQ(policy.compute_merge_candidates(metas),
            (std::vector<MergeCandidate>{{{id_of(3), id_of(1)}}}));
  // The limit is taken in 32 bits: 2^32 + 5 keeps what 5 keeps.
  policy.set_max_docs_before_merge((size_t{1} << 32) + 5);
  EXPECT_EQ(policy.compute_merge_candidates(metas),
            (std::vector<MergeCandidate>{{{id_of(3), id_of(1)}}}));
}

}  // namespace
}  // namespace fulmex::indexer
