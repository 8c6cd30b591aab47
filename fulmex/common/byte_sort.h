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

namespace byte_sort_detail {

// Below this many keys a range is finished by comparison sort.
inline constexpr std::size_t kRadixMin = 64;

// Byte `i` (0..15) of the 16-byte big-endian string (group, prefix).
struct KeyByte {
  unsigned i;
  std::uint8_t operator()(const ByteSortKey& k) const {
    const std::uint64_t word = i < 8 ? k.group : k.prefix;
    return static_cast<std::uint8_t>(word >> (56 - 8 * (i % 8)));
  }
};

// The first byte, from `from` on, in which the keys of [a, a + n) are not
// all alike; 16 when they agree in group and prefix.
inline unsigned first_differing_byte(const ByteSortKey* a, std::size_t n, unsigned from) {
  std::uint64_t group_diff = 0;
  std::uint64_t prefix_diff = 0;
  for (std::size_t i = 1; i < n; ++i) {
    group_diff |= a[i].group ^ a[0].group;
    prefix_diff |= a[i].prefix ^ a[0].prefix;
  }
  unsigned at = 16;
  if (group_diff != 0) {
    at = static_cast<unsigned>(__builtin_clzll(group_diff)) / 8;
  } else if (prefix_diff != 0) {
    at = 8 + static_cast<unsigned>(__builtin_clzll(prefix_diff)) / 8;
  }
  return at < from ? from : at;
}

// Most-significant-byte-first radix sort, in place (each key moved straight
// to its bucket, following the cycles), over the 16 bytes of (group,
// prefix); ranges that get small, or agree in all 16 bytes, are finished
// by `less`, which also breaks the ties of the prefix.
template <typename Less>
void radix_sort(ByteSortKey* a, std::size_t n, unsigned byte, const Less& less) {
  if (n < kRadixMin) {
    std::sort(a, a + n, less);
    return;
  }
  byte = first_differing_byte(a, n, byte);
  if (byte == 16) {
    std::sort(a, a + n, less);
    return;
  }
  const KeyByte key_byte{byte};
  std::size_t count[256] = {};
  for (std::size_t i = 0; i < n; ++i) ++count[key_byte(a[i])];
  std::size_t start[257];
  std::size_t next[256];
  start[0] = 0;
  for (unsigned b = 0; b < 256; ++b) {
    next[b] = start[b];
    start[b + 1] = start[b] + count[b];
  }
  for (unsigned b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      ByteSortKey v = a[next[b]];
      unsigned c = key_byte(v);
      while (c != b) {
        std::swap(v, a[next[c]++]);
        c = key_byte(v);
      }
      a[next[b]++] = v;
    }
  }
  for (unsigned b = 0; b < 256; ++b) {
    if (count[b] > 1) radix_sort(a + start[b], count[b], byte + 1, less);
  }
}

}  // namespace byte_sort_detail

// Sorts `keys` by (group, bytes), where `bytes_of(key)` gives the bytes of
// the item a key stands for (found through its `index`, which the caller
// chooses: a list position or an address). Items must be distinct in
// (group, bytes). `keys` is a contiguous container.
template <typename Keys, typename BytesOf>
void sort_keys(Keys& keys, BytesOf bytes_of) {
  const auto less = [&](const ByteSortKey& a, const ByteSortKey& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const std::span<const std::uint8_t> x = bytes_of(a);
    const std::span<const std::uint8_t> y = bytes_of(b);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  };
  // A comparison sort mispredicts about every other comparison of keys
  // this random; bucketing on one byte at a time does not branch on them.
  byte_sort_detail::radix_sort(keys.data(), keys.size(), 0, less);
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
