/*
 * Checks the key's text form and equality, the release countdown, and the handle that releases on
 * destruction. Each cache is built with its entries already in place, then changed through
 * release_frag or a handle, and read back through entry(), which gives copies. Captured log lines
 * show which releases succeeded and which failed.
 */
#include "vorn_shard/reader/frag_data_cache.h"

#include <gtest/gtest.h>

#include "testing/log_capture/log_capture.h"

namespace vorn::shard::reader {
namespace {

TEST(FragCacheKey, TextFormAndEquality) {
  const FragCacheKey k{7, "t_1/i_2/f_3"};
  EXPECT_EQ(k.to_string(), "s_7/t_1/i_2/f_3");
  EXPECT_EQ(k, (FragCacheKey{7, "t_1/i_2/f_3"}));
  EXPECT_NE(k, (FragCacheKey{8, "t_1/i_2/f_3"}));
  EXPECT_NE(k, (FragCacheKey{7, "t_1/i_2/f_4"}));
}

TEST(FragDataCache, ReleaseCountsDownToZeroAndNoFurther) {
  testing::LogCapture logs;
  const FragCacheKey key{7, "t_1/i_2/f_3"};
  FragDataCache cache({{key, LocalFragDataMeta{1, {}, "/local"}}});
  const auto before = std::chrono::steady_clock::now();

  ASSERT_TRUE(cache.release_frag(7, "t_1/i_2/f_3").ok());
  // This is a copy, so it keeps the first release's time and can be compared with the entry after
  // the refused second release.
  auto e = cache.entry(key);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ref_count, 0u);
  EXPECT_GE(e->last_access, before);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"release_frag: frag_cache_key=s_7/t_1/i_2/f_3, ref_count=0"});

  auto again = cache.release_frag(7, "t_1/i_2/f_3");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "ref_count is 0, cannot be decrease");
  // The refused release returns before the stamp, so the time is still that of the first one.
  EXPECT_EQ(cache.entry(key)->last_access, e->last_access);

  auto unknown = cache.release_frag(8, "t_1/i_2/f_3");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "frag_cache_key s_8/t_1/i_2/f_3 not found");
}

TEST(FragCacheHandle, LastHolderReleasesAndAFailedReleaseIsLogged) {
  testing::LogCapture logs;
  const FragCacheKey key{3, "p"};
  auto cache = std::make_shared<FragDataCache>(FragDataCache::Entries{{key, LocalFragDataMeta{1, {}, ""}}});
  auto handle = std::make_shared<FragCacheHandle>(3, "p", cache);
  // Copying the shared pointer adds an owner of the handle but leaves the entry's count alone;
  // only the handle's destruction lowers it.
  auto second_holder = handle;
  handle.reset();
  EXPECT_EQ(cache->entry(key)->ref_count, 1u);
  second_holder.reset();
  EXPECT_EQ(cache->entry(key)->ref_count, 0u);

  // A handle whose entry is gone: the release fails, is logged, and the
  // handle still lets go of its cache.
  auto orphan = std::make_shared<FragCacheHandle>(9, "q", cache);
  orphan.reset();
  EXPECT_EQ(cache.use_count(), 1);
  const auto lines = logs.lines();
  // The first line is the release of "p" down to 0, the second the failure for "q".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Failed to release frag_cache_key s_9/q: frag_cache_key s_9/q not found");
}

}  // namespace
}  // namespace vorn::shard::reader
