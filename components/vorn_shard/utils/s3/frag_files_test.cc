/*
 * Checks the path, filter and formatting helpers on plain strings, and the directory walk and
 * folder preparation on a real temporary tree. The string tests compare exact results and exact
 * error texts. The tree tests share a fixture that makes a fresh root before a test and removes it
 * afterwards, with files placed under it by relative name. The coroutine that prepares a folder is
 * driven to its end on a test runtime and is given a blocking pool.
 */
#include "vorn_shard/utils/s3/frag_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/runtime/test_runtime.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::shard::utils::s3 {
namespace {

namespace fs = std::filesystem;
using fulmex::index::SegmentId;

// A path equal to its parent is a success with an empty result, not an error. In "a/b//x/" both
// the doubled separator and the trailing one are dropped, which leaves "x".
TEST(StripToRelative, Table) {
  struct Case {
    std::string_view parent, path, out;
  } cases[] = {
      {"a/b", "a/bc/d", "c/d"},  // a text prefix, not a path prefix
      {"a/b", "a/b//x/", "x"},
      {"a/b", "a/b", ""},
      {"/data/", "/data/frag/1", "frag/1"},
      {"", "/x/", "x"},
  };
  for (const auto& c : cases) {
    auto r = strip_to_relative(c.parent, c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(*r, c.out) << c.parent << " " << c.path;
  }
  // The parent's text does occur in this path, but not at its start, so nothing can be stripped.
  auto bad = strip_to_relative("a/b", "x/a/b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "strip_prefix failed: parent_path=a/b, path=x/a/b");
}

TEST(ToS3Path, Table) {
  EXPECT_EQ(*to_s3_path("pre/fix", "/data", "/data/t1/f9"), "pre/fix/t1/f9");
  EXPECT_EQ(*to_s3_path("pre", "/data", "/data"), "pre");
  // An empty prefix still gets its separator, so the key starts with a slash.
  EXPECT_EQ(*to_s3_path("", "/data", "/data/f"), "/f");
  EXPECT_EQ(to_s3_path("pre", "/data", "/other").error().to_string(),
            "strip_prefix failed: parent_path=/data, path=/other");
}

TEST(FilterFilesBySegIds, KeepsListedSegmentsMetaAndDeletedSet) {
  const std::string a = "0123456789abcdef0123456789abcdef", b = "fedcba9876543210fedcba9876543210";
  std::vector<std::string> names = {"index/" + b + ".idx", "index/meta.json", "index/" + a + ".fast", "deleted_set",
                                    "other/file",          "index/" + a + ".3.del", "deleted_set.tmp"};
  // The filter edits its argument in place, so the second call needs an untouched copy.
  auto copy = names;
  filter_files_by_seg_ids(names, {*SegmentId::from_hex_string(a)});
  EXPECT_EQ(names, (std::vector<std::string>{"index/meta.json", "index/" + a + ".fast", "deleted_set",
                                             "index/" + a + ".3.del"}));
  // With no ids listed every segment file goes, and only the two names that belong to no segment
  // stay.
  filter_files_by_seg_ids(copy, {});
  EXPECT_EQ(copy, (std::vector<std::string>{"index/meta.json", "deleted_set"}));
}

TEST(ShardTracingId, Format) { EXPECT_EQ(shard_tracing_id(112, 1, 7), "t_112/i_1/s_7"); }

TEST(FormatLists, AsMessagesPrintThem) {
  EXPECT_EQ(format_fnames({"index/meta.json", "deleted_set", "q\"x"}), R"(["index/meta.json", "deleted_set", "q\"x"])");
  EXPECT_EQ(format_seg_ids({*SegmentId::from_hex_string("0123456789abcdef0123456789abcdef")}), R"([Seg("01234567")])");
}

class LocalTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so it needs a writable string,
    // and the root is read from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vorn-frag-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  fs::path root_;
};

TEST_F(LocalTreeTest, ListsVisibleRegularFilesOnly) {
  touch("index/meta.json");
  touch("index/.managed.json");
  touch("index/.fulmex-meta.lock");
  touch("deleted_set");
  touch("a/b/c/deep");
  fs::create_symlink(root_ / "deleted_set", root_ / "link");
  fs::create_directories(root_ / "empty");
  auto r = list_all_files_in_relative(root_.string());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Directory iteration has no specified order, so the names are sorted before the comparison.
  std::sort(r->begin(), r->end());
  EXPECT_EQ(*r, (std::vector<std::string>{"a/b/c/deep", "deleted_set", "index/meta.json"}));
  EXPECT_FALSE(list_all_files_in_relative((root_ / "missing").string()).ok());
}

TEST_F(LocalTreeTest, PrepareLocalFragPath) {
  vorn::testing::TestRuntime rt;
  auto started = system::async::BlockingPool::start(1, "frag-files-test");
  ASSERT_TRUE(started.ok());
  std::shared_ptr<system::async::BlockingPool> pool = std::move(*started);
  // The parent "x" does not exist yet either, so the call has to create the whole chain of
  // folders.
  const std::string frag = (root_ / "x" / "frag").string();
  auto ok = rt.run(prepare_local_frag_path(frag, pool));
  ASSERT_TRUE(ok && ok->ok());
  EXPECT_TRUE(fs::is_directory(frag + "/index"));
  ok = rt.run(prepare_local_frag_path(frag, pool));  // already there
  ASSERT_TRUE(ok && ok->ok());

  touch("file");
  // A regular file stands where the folder should be, so "index" cannot be created below it.
  auto bad = rt.run(prepare_local_frag_path((root_ / "file").string(), pool));
  ASSERT_TRUE(bad && !bad->ok());
  EXPECT_EQ(bad->error().message(), "Failed to create local frag index path=" + (root_ / "file").string() + "/index");
  // At least two entries means that the underlying cause is kept beneath the outer message.
  EXPECT_GE(bad->error().chain().size(), 2u);
}

}  // namespace
}  // namespace vorn::shard::utils::s3
