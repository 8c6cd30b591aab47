/*
 * Checks path formatting on its own, then the path generator over the scriptable id source. The
 * fixture's helper runs one request to its end on the test runtime. The concurrency and abort
 * tests instead hold the source's gate, spawn their requests, and wait until its call count shows
 * that they have reached the source. Only then do they release the gate or cancel.
 */
#include "vorn_shard/utils/frag_id/frag_path_generator.h"

#include <atomic>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/eventually.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_shard/utils/frag_id/fake_frag_id_generator.h"
#include "vorn_system/async/task.h"

namespace vorn::shard::utils::frag_id {
namespace {

using vorn::testing::TestRuntime;

// Futures need a default-constructible value.
boost::asio::awaitable<std::optional<base::Result<std::string>>> path_of(const FragPathGenerator& g,
                                                                       int64_t table = 1, int64_t index = 1) {
  base::Result<std::string> p = co_await g.new_path(table, index);
  co_return p;
}

TEST(FragPathTest, FormatsBaseVerbatimAndPlainDecimals) {
  struct Case {
    std::string base;
    int64_t table, index;
    uint64_t id;
    std::string want;
  } cases[] = {
      {"/data", 112, 3, 42, "/data/t_112/i_3/f_42"},
      {"/data/", 1, 2, 3, "/data//t_1/i_2/f_3"},
      {"", 1, 2, 3, "/t_1/i_2/f_3"},
      {"rel", -5, -1, 0, "rel/t_-5/i_-1/f_0"},
      {"/d", INT64_MIN, INT64_MAX, UINT64_MAX,
       "/d/t_-9223372036854775808/i_9223372036854775807/f_18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_frag_path(c.base, c.table, c.index, c.id), c.want) << c.base;
}

class FragPathGeneratorTest : public ::testing::Test {
 protected:
  FragPathGeneratorTest() {
    auto ids = std::make_unique<FakeFragIDGenerator>(100);
    // The generator takes ownership in the next line; this raw pointer stays usable for scripting
    // and counting as long as gen_ holds the generator.
    ids_ = ids.get();
    gen_.emplace("/data", std::move(ids));
  }

  base::Result<std::string> path(int64_t table, int64_t index) {
    auto r = rt_.run(path_of(*gen_, table, index));
    // Two empty cases are told apart from a real answer: no value from the run itself, and no
    // value from the task.
    if (!r || !*r) return base::Error("new_path did not end");
    return std::move(**r);
  }

  TestRuntime rt_;
  FakeFragIDGenerator* ids_ = nullptr;
  std::optional<FragPathGenerator> gen_;
};

TEST_F(FragPathGeneratorTest, EveryCallTakesAFreshIdAndAFailureLeavesNothing) {
  EXPECT_EQ(*path(7, 8), "/data/t_7/i_8/f_100");
  EXPECT_EQ(*path(7, 8), "/data/t_7/i_8/f_101");
  ids_->push_error(base::Error(base::ErrorKind::kRemote, "get timestamp timeout"));
  auto failed = path(7, 8);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "get timestamp timeout");
  EXPECT_EQ(failed.error().kind(), base::ErrorKind::kRemote);
  // The scripted error was answered without touching the counter, so the id after 101 is 102, with
  // no gap.
  EXPECT_EQ(*path(7, 8), "/data/t_7/i_8/f_102");
  // Three successes and the failure: a failed request counts as a call too.
  EXPECT_EQ(ids_->calls(), 4u);
}

TEST_F(FragPathGeneratorTest, ConcurrentCallersGetDistinctPaths) {
  constexpr int kCallers = 64;
  std::vector<std::future<std::optional<base::Result<std::string>>>> futures;
  std::vector<boost::asio::cancellation_signal> signals(kCallers);
  {
    // All callers start while the source is held, then race for ids.
    auto held = ids_->hold();
    for (int i = 0; i < kCallers; ++i) futures.push_back(rt_.spawn(path_of(*gen_), signals[i]));
    EXPECT_TRUE(vorn::testing::eventually([&] { return ids_->calls() >= static_cast<uint64_t>(kCallers); }));
    // Exactly one id request per path; a retry or a cached id would change the count.
    EXPECT_EQ(ids_->calls(), static_cast<uint64_t>(kCallers));
    // Counted but unanswered: each caller is now waiting at the gate, so releasing it lets them
    // compete for ids.
    for (auto& f : futures) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  std::set<std::string> paths;
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto p = f.get();
    ASSERT_TRUE(p && p->ok());
    paths.insert(**p);
  }
  // The set drops duplicates, so its size reaches 64 only if no two callers shared an id.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kCallers));
}

TEST_F(FragPathGeneratorTest, AHeldCallCanBeAborted) {
  // Kept until the test ends, so the call cannot finish with an id before the cancellation reaches
  // it.
  auto held = ids_->hold();
  boost::asio::cancellation_signal signal;
  auto f = rt_.spawn(path_of(*gen_), signal);
  // Aborted while it waits inside the source, not before it got there.
  ASSERT_TRUE(vorn::testing::eventually([&] { return ids_->calls() >= 1; }));
  rt_.cancel(signal);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // An abort comes out of the future as an exception, not as an error inside the Result.
  EXPECT_THROW(f.get(), boost::system::system_error);
}

}  // namespace
}  // namespace vorn::shard::utils::frag_id
