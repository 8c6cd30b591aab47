/*
 * Tests deduplication from its smallest step to whole runs on disk. Trimming and the stream walk
 * run on lists in memory, while dedup_frags runs on fragments built in a temporary directory. The
 * table rows name inputs oldest first; after a run the test reads the surviving handles back from
 * the fragment folders, so what was committed is checked along with the returned statistics. The
 * error tests look at how far a run got before it stopped, and at whether the error wraps another
 * one.
 */
#include "vorn_shard/compactor/frag_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/compactor/compactor_test_util.h"
#include "vorn_shard/compactor/fulmex_utils.h"

namespace vorn::shard::compactor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FragSpec;
using utils::handle::HandleRange;

// The result of half_open is dereferenced unchecked, so callers must pass bounds it accepts. The
// end is exclusive: range("b", "d") holds "bz" but not "d".
HandleRange range(std::string start, std::string end) { return *HandleRange::half_open(start, end); }

// Callers write the strings in ascending order, because trim_range and collect_obsolete require
// it.
HandleList list(std::vector<std::string> v) { return HandleList::from_strings(v); }

// One range, [b, d), serves all rows. In the fourth row b, b and c stay, while a, d, d and e
// leave: the part below start comes before the part from end on, so the removed list is ascending
// again. Both overloads run on the same row and must agree.
TEST(TrimRangeTest, KeepsStartDropsEndAndKeepsOrderOfTheRemoved) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> kept;
    std::vector<std::string> removed;
  };
  // In the last row "bz" stays because a longer string sorts after its own prefix "b", which puts
  // it above start.
  const Case cases[] = {
      {{}, {}, {}},
      {{"a", "a"}, {}, {"a", "a"}},                                     // all below start
      {{"e", "f"}, {}, {"e", "f"}},                                     // all at or above end
      {{"a", "b", "b", "c", "d", "d", "e"}, {"b", "b", "c"}, {"a", "d", "d", "e"}},
      {{"b", "c"}, {"b", "c"}, {}},
      {{"", "bz", "c\xff", "d"}, {"bz", "c\xff"}, {"", "d"}},           // unsigned bytes, prefixes
  };
  for (const auto& c : cases) {
    HandleList l = list(c.in);
    HandleList removed = trim_range(l, range("b", "d"));
    EXPECT_EQ(l.to_strings(), c.kept);
    EXPECT_EQ(removed.to_strings(), c.removed);

    // Built from c.in again, since trim_range shortened the first list in place.
    DeletedSet s = c.in;
    DeletedSet removed_set = trim_range(s, range("b", "d"));
    EXPECT_EQ(s, c.kept);
    EXPECT_EQ(removed_set, c.removed);
  }
}

// Positions are half-open: append_range(l, 1, 3) takes elements 1 and 2, "b" and "cccc". It must
// leave `l` as it was, because keep_range(2, 4) then still expects "cccc" at position 2. The byte
// size of 6 is 4 + 2, so the bytes of the dropped "aa" and "b" no longer count.
TEST(HandleListTest, KeepRangeAndAppendRangeMoveBytesAndEnds) {
  HandleList l = list({"aa", "b", "cccc", "dd"});
  HandleList other;
  other.push_back("x");
  other.append_range(l, 1, 3);
  EXPECT_EQ(other.to_strings(), (std::vector<std::string>{"x", "b", "cccc"}));
  l.keep_range(2, 4);
  EXPECT_EQ(l.to_strings(), (std::vector<std::string>{"cccc", "dd"}));
  EXPECT_EQ(l.byte_size(), 6u);
}

// One row per case of the stream walk: the inputs (oldest first), what
// stays alive in each afterwards and the counts.
struct DedupCase {
  std::string name;
  std::string start, end;
  // As the rows use it, a spec lists the handles per segment, then the handles whose documents are
  // already deleted in the index, then an optional deleted set.
  std::vector<FragSpec> inputs;
  // A set per input, so a handle alive in two segments shows up once.
  std::vector<std::set<std::string>> alive;
  // These are cut to the range only, not deduplicated: in ThreeInputsNewestIndexKeeps the middle
  // input keeps h in its set although the newest index holds h too.
  std::vector<std::vector<std::string>> kept_deleted_sets;
  uint64_t out_of_range;
  // The last row has 2 out of range (a and e) and 3 here, which leaves one superseded handle, c.
  uint64_t obsolete;
};

class DedupTest : public ::testing::TestWithParam<DedupCase> {
 protected:
  // GoogleTest builds a new fixture for each row, so the folder names f0, f1 and so on can repeat
  // between rows.
  vorn::testing::TempDir dir_{"vorn-dedup"};
};

TEST_P(DedupTest, LeavesEachHandleInItsNewestHolderOnly) {
  const DedupCase& c = GetParam();
  std::vector<reader::FragReaderMeta> inputs;
  // The files are dated back a day so that a rewrite shows in the timestamp. The check below asks
  // for more than one hour of difference, far above any file time granularity.
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    inputs.push_back(testutil::make_frag((dir_.path() / ("f" + std::to_string(i))).string(), c.inputs[i]));
    std::filesystem::last_write_time(inputs.back().local_path + "/index/meta.json", long_ago);
  }
  auto out = dedup_frags(range(c.start, c.end), inputs, true, 1, testutil::kBudget);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_EQ(out->stat.delete_out_of_range_count, c.out_of_range);
  EXPECT_EQ(out->stat.delete_obsolete_count, c.obsolete);
  EXPECT_EQ(out->handle_field, fulmex::schema::Field(0));
  ASSERT_TRUE(out->deleted_sets);
  EXPECT_EQ(*out->deleted_sets, c.kept_deleted_sets);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(testutil::alive_handles(inputs[i].local_path), c.alive[i]) << "input " << i;
    // Every input is committed (meta.json written anew), also one that
    // lost nothing.
    EXPECT_GT(std::filesystem::last_write_time(inputs[i].local_path + "/index/meta.json"),
              long_ago + std::chrono::hours(1))
        << "input " << i;
  }
}

// Input i owns streams 2i (deleted set) and 2i+1 (index). In LaterDeletedSetWins h is in streams 1
// and 2, so stream 2 makes index stream 1 lose it. In EarlierDeletedSetDeletesNothing h is in
// streams 0 and 3, and the one before 3 is a deleted set, so nothing is lost.
// ThreeInputsNewestIndexKeeps has h in 1, 2 and 5: stream 2 beats 1, while 5 follows a deleted
// set, giving one loss. In DeletedSetOutsideRangeVanishes the trimmed a and d count nowhere.
INSTANTIATE_TEST_SUITE_P(
    Cases, DedupTest,
    ::testing::Values(
        DedupCase{"OutOfRangeBothEnds", "b", "d", {{{{"a", "b", "c", "d"}}, {}, {}}}, {{"b", "c"}}, {{}}, 2, 2},
        DedupCase{"LaterIndexWins", "a", "z", {{{{"h"}}, {}, {}}, {{{"h"}}, {}, {}}}, {{}, {"h"}}, {{}, {}}, 0, 1},
        DedupCase{"LaterDeletedSetWins", "a", "z",
                  {{{{"h"}}, {}, {}}, {{{"b"}}, {}, std::vector<std::string>{"h"}}}, {{}, {"b"}}, {{}, {"h"}}, 0, 1},
        DedupCase{"EarlierDeletedSetDeletesNothing", "a", "z",
                  {{{{"b"}}, {}, std::vector<std::string>{"h"}}, {{{"h"}}, {}, {}}}, {{"b"}, {"h"}}, {{"h"}, {}}, 0, 0},
        DedupCase{"OwnDeletedSetKeepsOwnRow", "a", "z", {{{{"h"}}, {}, std::vector<std::string>{"h"}}}, {{"h"}},
                  {{"h"}}, 0, 0},
        DedupCase{"ThreeInputsNewestIndexKeeps", "a", "z",
                  {{{{"h"}}, {}, {}}, {{{"b"}}, {}, std::vector<std::string>{"h"}}, {{{"h"}}, {}, {}}},
                  {{}, {"b"}, {"h"}}, {{}, {"h"}, {}}, 0, 1},
        DedupCase{"DeletedDocumentOfLaterInputStillSupersedes", "a", "z",
                  {{{{"h"}}, {}, {}}, {{{"b", "h"}}, {"h"}, {}}}, {{}, {"b"}}, {{}, {}}, 0, 1},
        DedupCase{"RepeatAtRangeStartStays", "b", "d", {{{{"b"}, {"b", "c"}}, {}, {}}}, {{"b", "c"}}, {{}}, 0, 0},
        DedupCase{"RepeatInTwoSegmentsLosesOnceToLaterInput", "b", "d",
                  {{{{"b"}, {"b"}}, {}, {}}, {{{"b"}}, {}, {}}}, {{}, {"b"}}, {{}, {}}, 0, 1},
        DedupCase{"DeletedSetOutsideRangeVanishes", "b", "d",
                  {{{{"b", "c"}}, {}, {}}, {{{"c"}}, {}, std::vector<std::string>{"a", "b", "d"}}}, {{}, {"c"}},
                  {{}, {"b"}}, 0, 2},
        DedupCase{"OutOfRangeComeFirstThenSuperseded", "b", "d",
                  {{{{"a", "c", "e"}}, {}, {}}, {{{"c"}}, {}, {}}}, {{}, {"c"}}, {{}, {}}, 2, 3}),
    [](const auto& info) { return info.param.name; });

TEST(CollectObsoleteTest, RepeatsMeetAgainInLaterWalks) {
  // Input 0 lists h twice (two segments), input 1 once: the first walk
  // deletes h from 0, the second sees only the repeat and deletes nothing.
  std::vector<DeletedSet> sets(2);
  std::vector<HandleList> idx = {list({"a", "h", "h"}), list({"h"})};
  std::vector<HandleList> del(2);
  // An entry already present, as out-of-range handles are in a full run; the walk has to append
  // behind it and not replace it.
  del[0].push_back("out");
  collect_obsolete(sets, idx, del);
  EXPECT_EQ(del[0].to_strings(), (std::vector<std::string>{"out", "h"}));
  EXPECT_TRUE(del[1].empty());
}

class DedupErrorsTest : public ::testing::Test {
 protected:
  vorn::testing::TempDir dir_{"vorn-dedup-err"};
};

// Equality covers the durations as well, so a run without inputs may not report even a dedup_time.
// The flag is true here, yet the deleted sets stay unset.
TEST_F(DedupErrorsTest, NoInputGivesZeroedStat) {
  std::vector<reader::FragReaderMeta> none;
  auto out = dedup_frags(range("a", "b"), none, true, 1, testutil::kBudget);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->deleted_sets);
  EXPECT_EQ(out->stat, FragsDedupStat{});
}

// The flag decides only what is returned: the set of f1 still takes h away from f0.
TEST_F(DedupErrorsTest, UnsetFlagReturnsNoDeletedSetsButTheyStillCount) {
  std::vector<reader::FragReaderMeta> inputs;
  inputs.push_back(testutil::make_frag((dir_.path() / "f0").string(), {{{"h"}}, {}, {}}));
  inputs.push_back(testutil::make_frag((dir_.path() / "f1").string(), {{{"b"}}, {}, std::vector<std::string>{"h"}}));
  auto out = dedup_frags(range("a", "z"), inputs, false, 1, testutil::kBudget);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_FALSE(out->deleted_sets);
  EXPECT_EQ(testutil::alive_handles(inputs[0].local_path), std::set<std::string>{});
}

TEST_F(DedupErrorsTest, SchemaMismatchFailsBeforeAnyDelete) {
  std::vector<reader::FragReaderMeta> inputs;
  inputs.push_back(testutil::make_frag((dir_.path() / "f0").string(), {{{"h"}}, {}, {}}));
  // The second input's index has another schema: one plain u64 field.
  const std::string f1 = (dir_.path() / "f1").string();
  std::filesystem::create_directories(f1 + "/index");
  fulmex::schema::SchemaBuilder b;
  ASSERT_TRUE(b.add_u64_field("x", fulmex::schema::NumericOptions{}).ok());
  ASSERT_TRUE(fulmex::index::Index::create_in_dir(f1 + "/index", std::move(b).build()).ok());
  reader::FragReaderMeta v;
  v.local_path = f1;
  inputs.push_back(std::move(v));
  // This newest input holds h too, so f0 would lose h if the run reached its deletes. That h is
  // still alive below shows the schemas are compared before anything is committed.
  inputs.push_back(testutil::make_frag((dir_.path() / "f2").string(), {{{"h"}}, {}, {}}));
  auto out = dedup_frags(range("a", "z"), inputs, true, 1, testutil::kBudget);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message(), StartsWith("Schema mismatch, frag1=" + inputs[0].local_path + ", schema1="));
  EXPECT_THAT(out.error().message(), HasSubstr(", frag2=" + f1 + ", schema2="));
  EXPECT_EQ(out.error().chain().size(), 1u);
  EXPECT_EQ(testutil::alive_handles(inputs[0].local_path), std::set<std::string>{"h"});

  // A schema without "handle" fails at the field lookup.
  std::vector<reader::FragReaderMeta> alone;
  reader::FragReaderMeta v1;
  v1.local_path = f1;
  alone.push_back(std::move(v1));
  // A single input has no other schema to differ from, so the run gets as far as the field lookup.
  // The longer chain shows that this error wraps a cause, unlike the mismatch, whose chain has one
  // entry.
  auto out2 = dedup_frags(range("a", "z"), alone, true, 1, testutil::kBudget);
  ASSERT_FALSE(out2.ok());
  EXPECT_THAT(out2.error().message(), StartsWith("Get schema field handle failed, schema="));
  EXPECT_THAT(out2.error().message(), HasSubstr(", frag_path=" + f1));
  EXPECT_GT(out2.error().chain().size(), 1u);
}

}  // namespace
}  // namespace vorn::shard::compactor
