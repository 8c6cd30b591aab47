// Sorting of items by byte strings that live far apart in memory (terms in
// an indexing arena, scattered over its pages).
//
// A sort that compared the bytes directly would miss the cache on nearly
// every comparison. Each item is sorted by a compact key instead, best taken
// while its bytes are at hand: a group word (what sorts before the bytes,
// such as a field id) and the first eight bytes big-endian, zero-padded.
// Keys that differ order their items exactly as (group, bytes) do, so the
// bytes are read again only to break ties between items that share their
// first eight bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace fulmex::common {

struct ByteSortKey {
  std::uint64_t group;
  std::uint64_t prefix;
  std::uint32_t index;  // of the item in the list being sorted
};

inline ByteSortKey byte_sort_key(std::uint64_t group, std::span<const std::uint8_t> bytes, std::size_t index) {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
  for (std::size_t j = 0; j < n; ++j) prefix |= std::uint64_t{bytes[j]} << (56 - 8 * j);
  return ByteSortKey{group, prefix, static_cast<std::uint32_t>(index)};
}

// Sorts `keys` by (group, bytes), where `bytes_of(key)` gives the bytes of
// the item a key stands for (found through its `index`, which the caller
// chooses: a list position or an address). Items must be distinct in
// (group, bytes).
template <typename Keys, typename BytesOf>
void sort_keys(Keys& keys, BytesOf bytes_of) {
  std::sort(keys.begin(), keys.end(), [&](const ByteSortKey& a, const ByteSortKey& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const std::span<const std::uint8_t> x = bytes_of(a);
    const std::span<const std::uint8_t> y = bytes_of(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
}

// Sorts `items` by (group, bytes), where keys[i] is the key of items[i] and
// `bytes_of(item)` gives an item's bytes. Items must be distinct in (group,
// bytes). The keys are released on return.
template <typename T, typename BytesOf>
void sort_by_bytes(std::vector<T>& items, std::vector<ByteSortKey> keys, BytesOf bytes_of) {
  sort_keys(keys, [&](const ByteSortKey& k) { return bytes_of(items[k.index]); });
  // Gather the items in key order into a fresh list. Each read lands at a
  // random place, but the reads do not depend on one another (as they would
  // when following the permutation's cycles in place), so their cache misses
  // overlap, and the ones a few keys ahead are requested early.
  constexpr std::size_t kAhead = 8;
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size()) __builtin_prefetch(&items[keys[i + kAhead].index]);
    sorted.push_back(std::move(items[keys[i].index]));
  }
  items = std::move(sorted);
}

}  // namespace fulmex::common
