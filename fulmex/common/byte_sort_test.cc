#include "fulmex/common/byte_sort.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fulmex::common {
namespace {

// Items that tie on their first eight bytes, are shorter than eight, hold
// 0x00 or 0xFF, or are empty must come out exactly in (group, bytes) order.
TEST(ByteSort, OrdersByGroupThenAllTheBytes) {
  using Item = std::pair<std::uint64_t, std::vector<std::uint8_t>>;
  auto b = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  std::vector<Item> items = {
      {1, b("abcdefghz")}, {1, b("abcdefg")},       {0, b("zz")},        {1, {0xFF}},
      {1, b("abcdefgh")},  {1, {0}},                {1, b(std::string("abcdefgh\0", 9))},
      {2, {}},             {1, {0, 0}},             {1, b("abcdefgha")}, {1, b("abcdefgh\xff")},
      {1, {}},             {1, b("abcdefghaa")},    {0, b("a")},         {1, b("abcdefgi")},
  };
  std::vector<Item> expected = items;
  std::sort(expected.begin(), expected.end());
  std::vector<ByteSortKey> keys;
  for (size_t i = 0; i < items.size(); ++i) keys.push_back(byte_sort_key(items[i].first, items[i].second, i));
  sort_by_bytes(items, std::move(keys), [](const Item& item) { return std::span<const std::uint8_t>(item.second); });
  EXPECT_EQ(items, expected);
}

// Enough items for the byte-by-byte bucketing to run several levels deep:
// groups that differ in high, middle and low bytes, bytes from a small
// alphabet (long runs of shared first bytes), lengths around eight, and a
// bucket of more than a small range's worth of items that share all their
// first eight bytes, so the ties fall to the full comparison.
TEST(ByteSort, ManyItemsComeOutInTheOrderOfAComparisonSort) {
  using Item = std::pair<std::uint64_t, std::vector<std::uint8_t>>;
  const std::uint64_t groups[] = {0, 1, 2, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) | 7,
                                  std::uint64_t{0xFF} << 56};
  const std::uint8_t alphabet[] = {0x00, 'a', 'b', 'c', 0x7F, 0x80, 0xFF};
  std::mt19937 rng(7);
  std::set<Item> unique;
  for (int i = 0; i < 20000; ++i) {
    Item it;
    it.first = groups[rng() % std::size(groups)];
    const std::size_t len = rng() % 13;
    for (std::size_t j = 0; j < len; ++j) it.second.push_back(alphabet[rng() % std::size(alphabet)]);
    unique.insert(it);
  }
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> bytes = {'s', 'a', 'm', 'e', 'p', 'r', 'e', 'f'};
    for (int j = 0; j <= i % 5; ++j) bytes.push_back(static_cast<std::uint8_t>(rng()));
    unique.insert({1, bytes});
  }
  const std::vector<Item> expected(unique.begin(), unique.end());
  std::vector<Item> items = expected;
  std::shuffle(items.begin(), items.end(), rng);
  std::vector<ByteSortKey> keys;
  for (size_t i = 0; i < items.size(); ++i) keys.push_back(byte_sort_key(items[i].first, items[i].second, i));
  sort_by_bytes(items, std::move(keys), [](const Item& item) { return std::span<const std::uint8_t>(item.second); });
  EXPECT_EQ(items, expected);
}

}  // namespace
}  // namespace fulmex::common
