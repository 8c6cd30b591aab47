#include "vorn_shard/writer/handle_set.h"

#include <gtest/gtest.h>

namespace vorn::shard::writer {
namespace {

TEST(HandleSet, NewerVersionsWinTiesKeepTheFirst) {
  HandleSet set;
  struct Step {
    std::string handle;
    uint64_t version;
    bool inserted;
    HandleAction want;
  };
  const Step steps[] = {
      {"a", 5, true, HandleAction::kInsert},
      {"a", 7, false, HandleAction::kDeleteAndInsert},
      {"a", 7, true, HandleAction::kIgnore},  // same version: the first event stays
      {"a", 6, true, HandleAction::kIgnore},
      // Versions compare unsigned: the top bit set is the newest.
      {"a", uint64_t{1} << 63, true, HandleAction::kDeleteAndInsert},
      {"b", 0, false, HandleAction::kInsert},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(set.insert(s.handle, s.version, s.inserted), s.want) << s.handle << " v" << s.version;
  }
  EXPECT_EQ(set.get_sorted_deleted_set(), std::vector<std::string>{"b"});
}

TEST(HandleSet, StatsAndOrderFollowUnsignedBytes) {
  auto h = [](std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); };
  struct Case {
    std::vector<std::string> handles;  // inserted in this order, none "inserted"
    uint64_t count;
    std::string min, mid, max;
  };
  const std::vector<Case> cases = {
      {{}, 0, "", "", ""},
      {{h({1})}, 1, h({1}), h({1}), h({1})},
      {{h({2}), h({1})}, 2, h({1}), h({2}), h({2})},
      {{h({3}), h({2, 3}), h({1}), h({2})}, 4, h({1}), h({2, 3}), h({3})},
      {{h({0xff}), h({0x7f}), h({0x80})}, 3, h({0x7f}), h({0x80}), h({0xff})},
  };
  for (const Case& c : cases) {
    HandleSet set;
    for (const std::string& handle : c.handles) set.insert(handle, 1, false);
    const utils::s3::HandleStat stat = set.handle_stat();
    EXPECT_EQ(stat.count, c.count);
    EXPECT_EQ(stat.min_handle.bytes(), c.min);
    EXPECT_EQ(stat.mid_handle.bytes(), c.mid);
    EXPECT_EQ(stat.max_handle.bytes(), c.max);
    std::vector<std::string> sorted = c.handles;
    std::sort(sorted.begin(), sorted.end());  // std::string compares bytes unsigned
    EXPECT_EQ(set.get_sorted_deleted_set(), sorted);
  }
}

}  // namespace
}  // namespace vorn::shard::writer
