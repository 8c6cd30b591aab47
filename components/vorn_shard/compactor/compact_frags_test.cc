// The driver's checks of a request, which all come before any storage or
// disk work (no peer is needed: a request refused here never reaches one).
#include "vorn_shard/compactor/compact_frags.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/log_capture/log_capture.h"
#include "testing/runtime/test_runtime.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::shard::compactor {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The handle bounds drive the range selection, and both are inclusive: a fragment from "a" to "b"
// still holds a row at "b". Size and count are fixed fillers.
vorn::FragMeta frag(std::string path, std::string min, std::string max) {
  vorn::FragMeta f;
  f.set_frag_path(std::move(path));
  f.mutable_property()->set_min_handle(std::move(min));
  f.mutable_property()->set_max_handle(std::move(max));
  f.mutable_property()->set_size(10);
  f.mutable_property()->set_count(2);
  return f;
}

// Covers the handles from "b" up to but not including "d". It has no input fragments yet, so a
// test must add one that overlaps, such as "c" to "e", before it can expect to get past the first
// checks.
vorn::CompactFragRequest request() {
  vorn::CompactFragRequest r;
  r.mutable_shard()->set_start_key("b");
  r.mutable_shard()->set_end_key("d");
  r.mutable_upload_location()->set_bucket("bkt");
  return r;
}

class CompactFragsChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pool = system::async::BlockingPool::start(1, "checks-test");
    ASSERT_TRUE(pool.ok());
    pool_ = std::shared_ptr<system::async::BlockingPool>(std::move(*pool));
    // The driver's working folders go below the temporary folder, which lets the tests look there
    // for anything left behind.
    config_.frag_writer.local_data_path = dir_.path().string();
    // Nothing listens here: a request that got as far as a download fails
    // on the connection, which the tests below never expect.
    config_.s3.endpoint = "http://127.0.0.1:1";
  }

  // Runs the driver to its end on the test runtime. An empty result, whether from the runtime or
  // from the task's own optional, becomes the error "timeout". That still counts as a failed run,
  // so a test has to compare the message as well to tell a refusal from a hang.
  base::Result<vorn::FinishCompactFragRequest> run(vorn::CompactFragRequest req) {
    // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns
    // all it uses while suspended.
    auto task = [](vorn::CompactFragRequest req, config::WorkerNodeConfig config, std::string out,
                   std::shared_ptr<system::async::BlockingPool> pool)
        -> boost::asio::awaitable<std::optional<base::Result<vorn::FinishCompactFragRequest>>> {
      auto r = co_await compact_frags(std::move(req), std::move(config), std::move(out), std::move(pool));
      co_return r;
    };
    auto r = rt_.run(task(std::move(req), config_, dir_.path().string() + "/t_1/i_1/f_1", pool_));
    if (!r || !*r) return base::Error("timeout");
    return std::move(**r);
  }

  // Members are destroyed in reverse order: the runtime goes first, then the fixture's hold on the
  // pool, and the folder last.
  vorn::testing::TempDir dir_{"vorn-compact-checks"};
  std::shared_ptr<system::async::BlockingPool> pool_;
  config::WorkerNodeConfig config_;
  vorn::testing::LogCapture logs_;
  vorn::testing::TestRuntime rt_;
};

// Every case starts from a request that would pass and spoils it with one edit, so the message
// shows which check answered. Where two things are wrong, it shows the order: with location and
// shard both absent, the location is reported. The "traversal" case adds a fragment at "z",
// outside "b" to "d", which proves that paths are checked before the selection could drop them.
TEST_F(CompactFragsChecksTest, RequestChecksComeInOrderAndTouchNothing) {
  struct Case {
    std::string name;
    std::function<void(vorn::CompactFragRequest&)> edit;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"no input", [](auto& r) { r.clear_input_frags(); }, "input_frags is empty"},
      {"type 3", [](auto& r) { r.set_compact_type(static_cast<vorn::CompactKind>(3)); }, "compact_type 3 is invalid"},
      {"type -1", [](auto& r) { r.set_compact_type(static_cast<vorn::CompactKind>(-1)); },
       "compact_type -1 is invalid"},
      {"both absent names S3 first",
       [](auto& r) {
         r.clear_upload_location();
         r.clear_shard();
       },
       "S3 location is None. CompactFragRequest=CompactFragRequest {"},
      {"no header", [](auto& r) { r.clear_shard(); }, "ShardManifestHeader is None. CompactFragRequest="},
      {"empty end key", [](auto& r) { r.mutable_shard()->set_end_key(""); }, "Invalid handle range"},
      {"property missing even out of range",
       [](auto& r) { r.add_input_frags()->set_frag_path("far"); }, "FragMeta property is None. CompactFragRequest="},
      {"traversal", [](auto& r) { *r.add_input_frags() = frag("a/../../x", "z", "z"); }, "Invalid frag_path \"a/../../x\""},
      {"all outside", [](auto& r) { r.mutable_input_frags(0)->mutable_property()->set_min_handle("d"); },
       "No frags in the shard range=CompactFragRequest {"},
  };
  for (const auto& c : cases) {
    vorn::CompactFragRequest req = request();
    *req.add_input_frags() = frag("in/f1", "c", "e");
    c.edit(req);
    auto r = run(req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith(c.message_start)) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << c.name;
  }
  // The conversion's own complaint sits below the compact_type message.
  vorn::CompactFragRequest req = request();
  *req.add_input_frags() = frag("in/f1", "c", "e");
  req.set_compact_type(static_cast<vorn::CompactKind>(7));
  auto r = run(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain().size(), 2u);
}

// Pins both edges of the half-open shard range. With "b" to "d", a fragment starting at "d" is out
// because the end is exclusive, while one ending at "b" is in because its last handle equals the
// start.
TEST_F(CompactFragsChecksTest, SelectionTakesMaxAtStartAndSkipsMinAtEnd) {
  vorn::CompactFragRequest req = request();
  *req.add_input_frags() = frag("in/at_end", "d", "e");  // min == end: skipped
  *req.add_input_frags() = frag("in/before", "a", "a");  // max < start: skipped
  auto r = run(req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("No frags in the shard range="));
  int skips = 0;
  for (const auto& l : logs_.lines()) skips += l.find("is not in the shard range") != std::string::npos;
  EXPECT_EQ(skips, 2);

  // max == start is selected: the driver goes on to the (absent) storage.
  vorn::CompactFragRequest sel = request();
  *sel.add_input_frags() = frag("in/at_start", "a", "b");
  auto r2 = run(sel);
  ASSERT_FALSE(r2.ok());
  // Reaching a download request for this fragment's first file is the proof that it was selected;
  // the closed port then ends the run.
  EXPECT_THAT(r2.error().message(), StartsWith("Failed to get_object: bucket=bkt, key=in/at_start/index/meta.json"));
  // The failed run removed its working folder.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    // A working folder is recognised by the length of its name alone, so this number must follow
    // any change in how the driver names it.
    EXPECT_NE(e.path().filename().string().size(), 36u) << e.path();
  }
}

TEST(CheckFragPathTest, RefusesWhatWouldLeaveTheWorkingFolder) {
  // Dots count only when they make up a whole segment, hence "a..b/.c" passes. The explicit length
  // 3 keeps the NUL inside the string; without it the case would shrink to the valid path "a".
  const std::pair<std::string, bool> cases[] = {
      {"in/t_1/f_2", true}, {"a..b/.c", true},   {"", false},     {"/abs", false},   {"..", false},
      {"a/../b", false},    {"./a", false},      {"a/.", false},  {std::string("a\0b", 3), false},
  };
  for (const auto& [path, ok] : cases) {
    EXPECT_EQ(check_frag_path(path).ok(), ok) << path;
  }
  EXPECT_EQ(check_frag_path("a/../b").error().message(), "Invalid frag_path \"a/../b\": it has a \".\" or \"..\" segment");
}

}  // namespace
}  // namespace vorn::shard::compactor
