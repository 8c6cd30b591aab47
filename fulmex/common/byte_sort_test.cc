#include "fulmex/common/byte_sort.h"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace fulmex::common
