/*
 * Checks the hash function against a plain second implementation, then what callers of the map can
 * observe: growth, entry layout, iteration order, key truncation, prefetching and hints. Many
 * tests store counters through count_up, where 1 means the key was new and a higher number means
 * it was found again. Values are read back with get or straight from the arena at the addresses
 * that iteration reports. Capacity is compared exactly because it determines the memory use.
 */
#include "fulmex/stacker/arena_hashmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/stacker/murmurhash2.h"
#include "fulmex/stacker/shared_arena_hashmap.h"

namespace fulmex::stacker {
namespace {

// MurmurHash2 written out from its definition, byte by byte, to check the
// word-at-a-time version against.
std::uint32_t reference_murmur2(const std::string& s, std::uint32_t seed) {
  const std::uint32_t m = 0x5bd1e995u;
  // The length goes into the starting state, so inputs made only of zero bytes still start
  // differently when their lengths differ.
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(s.size());
  std::size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    std::uint32_t k = 0;
    // Builds the word with the first byte lowest, whatever the host's byte order: "abcd" gives
    // 0x64636261.
    for (int j = 3; j >= 0; --j) k = (k << 8) | static_cast<std::uint8_t>(s[i + j]);
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  const std::size_t rest = s.size() - i;
  if (rest > 0) {
    // One to three bytes remain, placed at shifts 0, 8 and 16. The inner cast has to come before
    // the widening: a signed char 0x80 would otherwise extend to 0xFFFFFF80 and disturb the upper
    // bits.
    for (std::size_t j = 0; j < rest; ++j) h ^= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i + j])) << (8 * j);
    h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// Leaves the seed at its default, the one the map hashes with and the one given to the reference
// below.
std::uint32_t hash_of(const std::string& s) { return murmurhash2(as_key(s)); }

TEST(MurmurHash2Test, MatchesTheDefinitionForEveryTailLength) {
  EXPECT_EQ(murmurhash2(as_key(""), 0), 0u);  // 0 ^ 0, and the finish keeps 0
  const std::string keys[] = {"",      "a",      "ab",        "abc",      "abcd",    "abcde",
                              "abcdef", "abcdefg", "abcdefgh", "\xff\x80\x00\x7f",
                              std::string("\0\0\0", 3), std::string(1000, 'z')};
  // Lengths 0 to 8 cover each possible tail with and without a full word before it. The second
  // check repeats them with seed 0, so a mistake in applying the seed cannot hide.
  for (const std::string& k : keys) {
    EXPECT_EQ(hash_of(k), reference_murmur2(k, 0xc13f64afu)) << k.size();
    EXPECT_EQ(murmurhash2(as_key(k), 0), reference_murmur2(k, 0)) << k.size();
  }
  EXPECT_NE(hash_of("a"), hash_of("b"));
  // Signed-char traps: bytes above 0x7f must enter as unsigned.
  EXPECT_NE(hash_of("\x80"), hash_of("\x7f"));
}

TEST(ArenaHashMapTest, WithCapacityRoundsDownToAPowerOfTwo) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1},     {2, 2},     {3, 2},      {8, 8},
                                                       {9, 8},     {1000, 512}, {1024, 1024}, {1025, 1024}};
  for (auto [asked, slots] : cases) {
    const ArenaHashMap map = ArenaHashMap::with_capacity(asked);
    EXPECT_EQ(map.capacity(), slots) << asked;
    EXPECT_EQ(map.len(), 0u);
    // Each slot takes 8 bytes, and a new arena already holds one page of 1 MiB. 1,000 requested
    // slots become 512, so that map reports 4,096 + 1,048,576 bytes.
    EXPECT_EQ(map.mem_usage(), slots * 8 + (std::size_t{1} << 20));
  }
}

// The assertion ends the process, so the call runs in a child process and its error output is
// matched against the text.
TEST(ArenaHashMapDeathTest, ZeroCapacityStopsWithItsAssertion) {
  EXPECT_DEATH(ArenaHashMap::with_capacity(0), "assertion failed: n > 0");
}

// Stores 1 for a new key and one more than the old value for a known key, so the value is the
// number of calls made for that key.
std::uint32_t count_up(std::optional<std::uint32_t> old) { return old ? *old + 1 : 1; }

// A single slot accepts its first key although that fills the table, and the second key takes it
// to 8 slots, not 2. Eight slots hold four keys; the fifth would pass half full and doubles the
// table to 16. The lookups afterwards show that growth keeps earlier entries reachable.
TEST(ArenaHashMapTest, ResizesBeforeTheInsertThatWouldPassHalfFull) {
  ArenaHashMap one = ArenaHashMap::with_capacity(1);
  one.mutate_or_create<std::uint32_t>("first", count_up);
  EXPECT_EQ(one.capacity(), 1u);
  EXPECT_EQ(one.get<std::uint32_t>("first"), 1u);
  EXPECT_EQ(one.get<std::uint32_t>("absent"), std::nullopt);  // full table: probe ends
  one.mutate_or_create<std::uint32_t>("second", count_up);
  EXPECT_EQ(one.capacity(), 8u);
  EXPECT_EQ(one.get<std::uint32_t>("first"), 1u);
  EXPECT_EQ(one.get<std::uint32_t>("second"), 1u);

  ArenaHashMap eight = ArenaHashMap::with_capacity(8);
  for (int i = 0; i < 4; ++i) eight.mutate_or_create<std::uint32_t>("k" + std::to_string(i), count_up);
  EXPECT_EQ(eight.capacity(), 8u);
  eight.mutate_or_create<std::uint32_t>("k4", count_up);
  EXPECT_EQ(eight.capacity(), 16u);
  EXPECT_EQ(eight.len(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(eight.get<std::uint32_t>("k" + std::to_string(i)), 1u) << i;
}

TEST(ArenaHashMapTest, UpdaterSeesNothingForNewKeysAndTheValueForKnownOnes) {
  ArenaHashMap map = ArenaHashMap::with_capacity(4);
  std::vector<std::optional<std::uint64_t>> seen;
  // A new key gets 7 and a known one is multiplied by ten, so each result tells which case ran:
  // "x" goes 7, 70, 700, with "" starting at 7 in between.
  auto record = [&](std::optional<std::uint64_t> old) {
    seen.push_back(old);
    return old ? *old * 10 : 7;
  };
  EXPECT_EQ(map.mutate_or_create<std::uint64_t>("x", record), 7u);
  EXPECT_EQ(map.mutate_or_create<std::uint64_t>("x", record), 70u);
  EXPECT_EQ(map.mutate_or_create<std::uint64_t>("", record), 7u);  // the empty key is a key
  EXPECT_EQ(map.mutate_or_create<std::uint64_t>("x", record), 700u);
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 7, std::nullopt, 70}));
  EXPECT_EQ(map.len(), 2u);
  EXPECT_EQ(map.get<std::uint64_t>(""), 7u);
}

TEST(ArenaHashMapTest, EntryLayoutIsKeyLengthKeyThenValue) {
  ArenaHashMap map = ArenaHashMap::with_capacity(8);
  map.mutate_or_create<std::uint32_t>("abc", [](auto) { return 0x04030201u; });
  const auto entries = map.entries();
  ASSERT_EQ(entries.size(), 1u);
  // Steps back from the value over three key bytes and two length bytes to the start of the entry.
  // The nine bytes read next are 2 + 3 + 4. The value sits at offset 5, so values in an entry are
  // not aligned.
  const Addr entry = Addr::from_raw(entries[0].value_addr.raw() - 5);
  const auto bytes = map.arena().slice(entry, 9);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<std::uint8_t>{3, 0, 'a', 'b', 'c', 1, 2, 3, 4}));
  EXPECT_EQ(entry.raw(), 0u);  // the first allocation of the arena
}

TEST(ArenaHashMapTest, IterationFollowsSlotsProbedFromHashPlusOne) {
  // With 4 keys in 1024 slots a collision is unlikely; the test would still
  // hold with one, but then it checks less. Keys chosen to spread.
  const std::vector<std::string> keys = {"alpha", "beta", "gamma", "delta"};
  ArenaHashMap map = ArenaHashMap::with_capacity(1024);
  for (const auto& k : keys) map.mutate_or_create<std::uint32_t>(k, count_up);
  std::vector<std::pair<std::uint32_t, std::string>> expected;
  // The first slot tried is the hash plus one, masked by 1,023 for 1,024 slots. Sorting the pairs
  // by slot gives the order in which a walk up the table meets the keys, as long as each key sits
  // in its first slot.
  for (const auto& k : keys) expected.emplace_back((reference_murmur2(k, 0xc13f64afu) + 1) & 1023, k);
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(std::adjacent_find(expected.begin(), expected.end(), [](auto& a, auto& b) {
                return a.first == b.first;
              }) == expected.end());
  std::vector<std::string> order;
  map.for_each([&](const ArenaHashMap::Entry& e) { order.emplace_back(e.key.begin(), e.key.end()); });
  std::vector<std::string> expected_order;
  for (auto& [slot, k] : expected) expected_order.push_back(k);
  EXPECT_EQ(order, expected_order);
}

// The length field has two bytes, so 65,535 is the longest key an entry can record and later bytes
// are ignored. The two 65,538-byte keys and the bare base therefore count up one value to 3. The
// hash has to cover the cut key as well, or these calls would search from different slots.
TEST(ArenaHashMapTest, KeysSharingTheirFirst65535BytesAreOneKey) {
  ArenaHashMap map = ArenaHashMap::with_capacity(8);
  const std::string base(65535, 'q');
  map.mutate_or_create<std::uint32_t>(base + "one", count_up);
  EXPECT_EQ(map.mutate_or_create<std::uint32_t>(base + "two", count_up), 2u);
  EXPECT_EQ(map.mutate_or_create<std::uint32_t>(base, count_up), 3u);
  EXPECT_EQ(map.len(), 1u);
  const auto entries = map.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key.size(), 65535u);
  // One byte shorter is another key.
  map.mutate_or_create<std::uint32_t>(base.substr(1), count_up);
  EXPECT_EQ(map.len(), 2u);
}

TEST(ArenaHashMapTest, ManyKeysAgreeWithAnOrderedMapAcrossResizesAndPages) {
  ArenaHashMap map = ArenaHashMap::with_capacity(1);
  std::map<std::string, std::uint32_t> expected;
  // Long keys push the entries over several arena pages.
  for (int round = 0; round < 3; ++round) {
    // The rounds step by 1, 2 and 3, so counts depend on the number: 1 is seen once, 2 twice and 6
    // three times. Repeats thus arrive after the table has grown and the entries have spread over
    // pages.
    for (int i = 0; i < 20000; i += 1 + round) {
      std::string key = "key-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 200), 'x');
      map.mutate_or_create<std::uint32_t>(key, count_up);
      ++expected[key];
    }
  }
  EXPECT_GT(map.arena().num_pages(), 1u);
  EXPECT_EQ(map.len(), expected.size());
  // Growth comes before the insert, so a table that has grown is at most half full after each
  // call.
  EXPECT_LE(map.len() * 2, map.capacity());
  std::map<std::string, std::uint32_t> got;
  map.for_each([&](const ArenaHashMap::Entry& e) {
    // Reads through the reported address instead of get, which also tests addresses in later
    // pages.
    got[std::string(e.key.begin(), e.key.end())] = map.arena().read<std::uint32_t>(e.value_addr);
  });
  EXPECT_EQ(got, expected);
}

// Relies on these few keys having separate first slots; after a collision the entry returned could
// belong to another key. The 300-byte key needs both bytes of the length field.
TEST(ArenaHashMapTest, PrefetchEntryReturnsTheEntryALookupComparesFirst) {
  ArenaHashMap map = ArenaHashMap::with_capacity(1024);
  EXPECT_EQ(map.prefetch_entry(hash_of("absent"), 10), nullptr);  // nothing stored yet
  const std::vector<std::string> keys = {"alpha", "beta", "gamma", "", std::string(300, 'z')};
  for (const auto& k : keys) map.mutate_or_create<std::uint32_t>(k, count_up);
  std::map<std::string, Addr> value_addrs;
  for (const ArenaHashMap::Entry& e : map.entries()) value_addrs[std::string(e.key.begin(), e.key.end())] = e.value_addr;
  for (const auto& k : keys) {
    const std::uint8_t* entry = map.prefetch_entry(hash_of(k), 2 + k.size() + 4);
    ASSERT_NE(entry, nullptr) << k;
    // Only a length is passed, so a non-null result does not prove that the keys are equal. A
    // caller still has to compare the key bytes before using the value.
    const std::uint8_t* value = SharedArenaHashMap::value_if_key_len(entry, k.size());
    ASSERT_NE(value, nullptr) << k;
    EXPECT_EQ(value, map.arena().ptr(value_addrs.at(k))) << k;
    // A key of another length would not be this entry.
    EXPECT_EQ(SharedArenaHashMap::value_if_key_len(entry, k.size() + 1), nullptr) << k;
  }
}

// An update through a hint must land on the key's own value, never on the
// entry the hint names when that holds another key, and the table must grow
// at the very calls it grows at without hints (its size is memory the
// budget counts).
TEST(ArenaHashMapTest, HintedUpdatesMatchPlainOnesAndGrowAtTheSameCalls) {
  ArenaHashMap plain = ArenaHashMap::with_capacity(1);
  ArenaHashMap hinted = ArenaHashMap::with_capacity(1);
  auto as_span = [](const std::string& k) { return std::span<const std::uint8_t>(as_key(k)); };
  auto create = [] { return std::uint32_t{1}; };
  // Copies the counter out and back with memcpy because the value follows a key of arbitrary
  // length and may be unaligned for a uint32_t.
  auto add_one = [](std::uint8_t* v) {
    std::uint32_t n;
    std::memcpy(&n, v, 4);
    ++n;
    std::memcpy(v, &n, 4);
  };
  for (int i = 0; i < 5000; ++i) {
    // New keys and repeats mixed, so growth is due at repeats too.
    const std::string key = "k" + std::to_string((i * 7919) % (i / 3 + 1));
    const std::uint32_t h = hash_of(key);
    plain.create_or_update_hashed<std::uint32_t>(as_span(key), h, create, add_one);
    // The hint: the key's own entry, another key's entry, or none.
    const std::string other = "k" + std::to_string(i % 5);
    // Hints are fetched right before use, from the same map they are passed to. In the first two
    // cases the result can still be null, when the slot is empty.
    const std::uint8_t* hint = i % 3 == 0   ? hinted.prefetch_entry(h, 2 + key.size() + 4)
                               : i % 3 == 1 ? hinted.prefetch_entry(hash_of(other), 2 + other.size() + 4)
                                            : nullptr;
    hinted.create_or_update_hinted<std::uint32_t>(hint, as_span(key), h, create, add_one);
    // Compared after every call, not just at the end: a table growing one call late could reach
    // the same final size and go unnoticed.
    ASSERT_EQ(hinted.capacity(), plain.capacity()) << "after call " << i;
    ASSERT_EQ(hinted.len(), plain.len()) << "after call " << i;
  }
  // Equal lengths would not reveal an update that landed on the wrong key, since that changes two
  // counts but no number of keys. Comparing the full contents does.
  std::map<std::string, std::uint32_t> want;
  std::map<std::string, std::uint32_t> got;
  plain.for_each([&](const ArenaHashMap::Entry& e) {
    want[std::string(e.key.begin(), e.key.end())] = plain.arena().read<std::uint32_t>(e.value_addr);
  });
  hinted.for_each([&](const ArenaHashMap::Entry& e) {
    got[std::string(e.key.begin(), e.key.end())] = hinted.arena().read<std::uint32_t>(e.value_addr);
  });
  EXPECT_EQ(got, want);
}

// Both maps put an entry for "k" into the same arena, yet each finds only its own through its
// slots. mem_usage counts just the 16 slots of 8 bytes, because a shared arena belongs to no
// single map.
TEST(SharedArenaHashMapTest, MapsShareOneArena) {
  MemoryArena arena;
  SharedArenaHashMap a = SharedArenaHashMap::with_capacity(16);
  SharedArenaHashMap b = SharedArenaHashMap::with_capacity(16);
  a.mutate_or_create<std::uint32_t>("k", arena, [](auto) { return 1u; });
  b.mutate_or_create<std::uint32_t>("k", arena, [](auto) { return 2u; });
  EXPECT_EQ(a.get<std::uint32_t>("k", arena), 1u);
  EXPECT_EQ(b.get<std::uint32_t>("k", arena), 2u);
  EXPECT_EQ(a.mem_usage(), 16u * 8);
}

}  // namespace
}  // namespace fulmex::stacker
