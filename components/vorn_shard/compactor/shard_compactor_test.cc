/*
 * Runs whole compactions on small fragments built in a temporary folder, then opens the output on
 * disk to check its segments, live handles and deleted set, not just the returned value. The
 * fixture's helper starts the coroutine on the test runtime and blocks until it ends. The failure
 * cases also check what earlier steps left behind, such as deletes committed to an input and dedup
 * counts already filled in.
 */
#include "vorn_shard/compactor/shard_compactor.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"
#include "vorn_shard/compactor/compactor_test_util.h"
#include "vorn_shard/compactor/fulmex_utils.h"

namespace vorn::shard::compactor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FragSpec;
using utils::handle::HandleRange;

class ShardCompactorTest : public ::testing::Test {
 protected:
  ShardCompactorTest() {
    auto pool = system::async::BlockingPool::start(2, "compact-test");
    EXPECT_TRUE(pool.ok());
    pool_ = std::shared_ptr<system::async::BlockingPool>(std::move(*pool));
  }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // The default range is half open, so it covers handles from "a" up to but not including "z". The
  // output goes to `out` in every call, so a second call in one test needs a cleared folder.
  base::Result<CompactOutput> compact(std::vector<reader::FragReaderMeta> inputs, int32_t type,
                                      ShardCompactorStat* stat, std::string start = "a", std::string end = "z") {
    ShardCompactor c(path("out"), std::move(inputs), *HandleRange::half_open(start, end), type, 1, testutil::kBudget,
                     pool_);
    // The compactor and `stat` are parameters, not captures, so they live in the coroutine frame
    // and do not depend on the closure.
    auto task = [](ShardCompactor c, ShardCompactorStat* stat)
        -> boost::asio::awaitable<std::optional<base::Result<CompactOutput>>> {
      auto out = co_await ShardCompactor::compact(std::move(c), stat);
      co_return out;
    };
    auto r = rt_.run(task(std::move(c), stat));
    // Either layer being empty means that no result came back; it is turned into an error so that
    // tests see an ordinary failed Result.
    if (!r || !*r) return base::Error("timeout");
    return std::move(**r);
  }

  // Declared first and so destroyed last: the folder outlives the pool and the runtime that work
  // in it.
  vorn::testing::TempDir dir_{"vorn-shard-compactor"};
  std::shared_ptr<system::async::BlockingPool> pool_;
  vorn::testing::TestRuntime rt_;
};

TEST_F(ShardCompactorTest, LaterVersionWinsInOneSegmentWithItsHandleStat) {
  std::vector<reader::FragReaderMeta> inputs;
  // Three segments go in from two inputs, holding five documents, with b in both.
  inputs.push_back(testutil::make_frag(path("f0"), {{{"a", "b"}, {"c"}}, {}, {}}, "old"));
  inputs.push_back(testutil::make_frag(path("f1"), {{{"b", "d"}}, {}, {}}, "new"));
  ShardCompactorStat stat;
  auto out = compact(std::move(inputs), kCompactFull, &stat);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  auto index = fulmex::index::Index::open_in_dir(path("out") + "/index");
  ASSERT_TRUE(index.ok());
  auto ids = index->searchable_segment_ids();
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(ids->front(), out->segment_id);
  EXPECT_EQ(testutil::alive_handles(path("out")), (std::set<std::string>{"a", "b", "c", "d"}));
  // b comes from the newer input only: one document, with the newer text.
  auto segs = index->searchable_segments();
  ASSERT_TRUE(segs.ok());
  // Five documents went in and the segment's whole document range is 4, so the older b is gone
  // from it, not merely marked deleted.
  EXPECT_EQ(segs->front().meta().max_doc(), 4u);
  EXPECT_EQ(out->handle_stat.count, 4u);
  EXPECT_EQ(out->handle_stat.min_handle.bytes(), "a");
  // Position 4 / 2 = 2 of a, b, c, d.
  EXPECT_EQ(out->handle_stat.mid_handle.bytes(), "c");
  EXPECT_EQ(out->handle_stat.max_handle.bytes(), "d");
  EXPECT_EQ(stat.dedup_stat.delete_obsolete_count, 1u);
  EXPECT_EQ(stat.merge_deleted_set_time, Duration{0});
  EXPECT_FALSE(fs::exists(path("out") + "/deleted_set"));
}

TEST_F(ShardCompactorTest, DeltaWritesTheTrimmedDeletedSetsEvenWhenEmpty) {
  {
    std::vector<reader::FragReaderMeta> inputs;
    inputs.push_back(testutil::make_frag(path("f0"), {{{"b"}}, {}, {}}));
    inputs.push_back(testutil::make_frag(path("f1"), {{{"c"}}, {}, {}}));
    ShardCompactorStat stat;
    auto out = compact(std::move(inputs), kCompactDelta, &stat);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    ASSERT_TRUE(fs::exists(path("out") + "/deleted_set"));
    auto set = utils::deleted_set::read_deleted_set(path("out") + "/deleted_set");
    ASSERT_TRUE(set.ok());
    EXPECT_FALSE(*set);  // a file with no row
  }
  // The second half uses the same folder names, so the first half's fragments and output must go
  // first.
  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());
  {
    std::vector<reader::FragReaderMeta> inputs;
    inputs.push_back(testutil::make_frag(path("f0"), {{{"b"}}, {}, std::vector<std::string>{"a", "m"}}));
    inputs.push_back(testutil::make_frag(path("f1"), {{{"c"}}, {}, std::vector<std::string>{"k", "m", "zz"}}));
    ShardCompactorStat stat;
    // The range [b, z) drops a, which lies below it, and zz, which sorts after z. The m held by
    // both inputs comes out once, leaving k and m.
    auto out = compact(std::move(inputs), kCompactDelta, &stat, "b", "z");
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    auto set = utils::deleted_set::read_deleted_set(path("out") + "/deleted_set");
    ASSERT_TRUE(set.ok() && *set);
    EXPECT_EQ(**set, (std::vector<std::string>{"k", "m"}));
  }
}

TEST_F(ShardCompactorTest, BaseDropsTheInputsDeletedSets) {
  std::vector<reader::FragReaderMeta> inputs;
  inputs.push_back(testutil::make_frag(path("f0"), {{{"b"}}, {}, std::vector<std::string>{"a"}}));
  // The newer input's deleted set still removes the older input's b before the sets are dropped,
  // so only c stays alive.
  inputs.push_back(testutil::make_frag(path("f1"), {{{"c"}}, {}, std::vector<std::string>{"b"}}));
  ShardCompactorStat stat;
  auto out = compact(std::move(inputs), kCompactBase, &stat);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  EXPECT_FALSE(fs::exists(path("out") + "/deleted_set"));
  EXPECT_EQ(testutil::alive_handles(path("out")), std::set<std::string>{"c"});
}

TEST_F(ShardCompactorTest, NoLiveDocumentLeftFailsTheMerge) {
  std::vector<reader::FragReaderMeta> inputs;
  inputs.push_back(testutil::make_frag(path("f0"), {{{"a"}}, {}, {}}));
  inputs.push_back(testutil::make_frag(path("f1"), {{{"b"}}, {}, {}}));
  ShardCompactorStat stat;
  // Neither a nor b lies in [x, z), so dedup deletes both documents and the merge step has nothing
  // to work on.
  auto out = compact(std::move(inputs), kCompactFull, &stat, "x", "z");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().message(), StartsWith("Failed to merge segments at " + path("out") + "/index, seg_ids="));
  // A chain of one means no cause lies beneath the message. An engine failure during the merge
  // would start with the same text but be wrapped around its cause.
  EXPECT_EQ(out.error().chain().size(), 1u);
  EXPECT_EQ(stat.dedup_stat.delete_out_of_range_count, 2u);
}

TEST_F(ShardCompactorTest, OneInputFailsAfterItsDeletesAreCommitted) {
  std::vector<reader::FragReaderMeta> inputs;
  inputs.push_back(testutil::make_frag(path("f0"), {{{"a", "c"}}, {}, {}}));
  ShardCompactorStat stat;
  auto out = compact(std::move(inputs), kCompactFull, &stat, "b", "z");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "Expected at least 2 meta JSONs, got 1");
  // The a below the range is already gone from the input itself: a failure in a later step does
  // not roll back the deletes.
  EXPECT_EQ(testutil::alive_handles(path("f0")), std::set<std::string>{"c"});
}

TEST_F(ShardCompactorTest, HandleStatTakesTheMiddleAtHalfTheCount) {
  struct Case {
    std::vector<std::vector<std::string>> segments;
    uint64_t count;
    std::string min, mid, max;
  };
  // The middle is at count / 2 rounded down: five handles over two segments give position 2, so c,
  // and one handle gives position 0. An index with no segment is a success with count 0 and empty
  // handles.
  const Case cases[] = {
      {{{"a", "b", "c", "d"}}, 4, "a", "c", "d"},
      {{{"a", "b"}, {"c", "d", "e"}}, 5, "a", "c", "e"},
      {{{"q"}}, 1, "q", "q", "q"},
      {{}, 0, "", "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string folder = path("h" + std::to_string(i++));
    (void)testutil::make_frag(folder, {c.segments, {}, {}});
    auto stat = ShardCompactor::calc_handle_stat(folder, fulmex::schema::Field(0));
    ASSERT_TRUE(stat.ok()) << stat.error().to_string();
    EXPECT_EQ(stat->count, c.count);
    EXPECT_EQ(stat->min_handle.bytes(), c.min);
    EXPECT_EQ(stat->mid_handle.bytes(), c.mid);
    EXPECT_EQ(stat->max_handle.bytes(), c.max);
  }
}

}  // namespace
}  // namespace vorn::shard::compactor
