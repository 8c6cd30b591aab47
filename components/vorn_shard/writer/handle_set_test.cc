/*
 * Checks which event wins, the byte order and the statistics of HandleSet, first on small written
 * cases and then against an ordered map that is fed the same random events.
 */
#include "vorn_shard/writer/handle_set.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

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
  // All steps go into one set, so each result depends on the ones before it: a moves from version
  // 5 to 7, ignores the second 7 and the 6, then takes the largest.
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
  // The last winning event of a was an insert, which takes it off the list again although its
  // version 7 was not one.
  EXPECT_EQ(set.get_sorted_deleted_set(), std::vector<std::string>{"b"});
}

TEST(HandleSet, StatsAndOrderFollowUnsignedBytes) {
  auto h = [](std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); };
  struct Case {
    std::vector<std::string> handles;  // inserted in this order, none "inserted"
    uint64_t count;
    std::string min, mid, max;
  };
  // Four handles put the middle at index 2, which is {2, 3}, since {2} is its prefix and sorts
  // before it. With two handles the middle is also the largest. In the last case signed bytes
  // would put 0x80 and 0xff ahead of 0x7f.
  const std::vector<Case> cases = {
      {{}, 0, "", "", ""},
      {{h({1})}, 1, h({1}), h({1}), h({1})},
      {{h({2}), h({1})}, 2, h({1}), h({2}), h({2})},
      {{h({3}), h({2, 3}), h({1}), h({2})}, 4, h({1}), h({2, 3}), h({3})},
      {{h({0xff}), h({0x7f}), h({0x80})}, 3, h({0x7f}), h({0x80}), h({0xff})},
  };
  for (const Case& c : cases) {
    HandleSet set;
    // No event is an insert, so the deleted set lists every handle and shows the complete order.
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

// The set against a plain ordered map that keeps the same rule, over enough
// handles to make the table grow several times, with repeats, prefixes and
// high bytes.
TEST(HandleSet, AgreesWithAnOrderedMapOverManyEvents) {
  struct Want {
    uint64_t version;
    bool inserted;
  };
  std::map<std::string, Want> want;
  HandleSet set;
  // The fixed seed gives the same events on each run, so a failing event number can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t n = rng() % 6000;
    // One to five copies of a byte from 0x7e to 0x81, on both sides of the sign bit, come before
    // the number: n = 6 gives two bytes 0x80 and then 6. The digits at the end keep the handles of
    // different n apart.
    std::string handle(1 + n % 5, static_cast<char>(0x7e + n % 4));
    handle += std::to_string(n);
    // With just 50 versions, ties and older events come up often.
    const uint64_t version = rng() % 50;
    const bool inserted = rng() % 3 != 0;
    HandleAction expected = HandleAction::kInsert;
    auto it = want.find(handle);
    if (it == want.end()) {
      want.emplace(handle, Want{version, inserted});
    } else if (it->second.version < version) {
      it->second = Want{version, inserted};
      expected = HandleAction::kDeleteAndInsert;
    } else {
      expected = HandleAction::kIgnore;
    }
    // Stops at the first difference, because set and map would disagree on later events as a mere
    // consequence.
    ASSERT_EQ(set.insert(handle, version, inserted), expected) << "event " << i;
  }
  ASSERT_EQ(set.size(), want.size());
  std::vector<std::string> deleted;
  for (const auto& [handle, w] : want) {
    if (!w.inserted) deleted.push_back(handle);
  }
  EXPECT_EQ(set.get_sorted_deleted_set(), deleted);
  const utils::s3::HandleStat stat = set.handle_stat();
  EXPECT_EQ(stat.count, want.size());
  EXPECT_EQ(stat.min_handle.bytes(), want.begin()->first);
  // The map iterates in ascending order, so count / 2 steps from its start reach the middle
  // handle.
  EXPECT_EQ(stat.mid_handle.bytes(), std::next(want.begin(), static_cast<long>(want.size() / 2))->first);
  EXPECT_EQ(stat.max_handle.bytes(), want.rbegin()->first);
}

}  // namespace
}  // namespace vorn::shard::writer
