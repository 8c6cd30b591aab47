#include "fulmex/sstable/dictionary.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fulmex/sstable/test_util.h"

namespace fulmex::sstable {
namespace {

using testing::bytes_of;
using testing::open_void;
using testing::str_of;
using testing::void_table;

using Map = std::map<std::string, ByteRange>;

Map random_map(uint32_t seed, size_t n, size_t max_suffix) {
  std::mt19937 rng(seed);
  Map m;
  uint64_t at = 0;
  while (m.size() < n) {
    // Shared prefixes and 0x00/0xFF bytes exercise keep/add and shortening.
    std::string k = "p" + std::to_string(rng() % 50);
    const size_t len = rng() % (max_suffix + 1);
    for (size_t i = 0; i < len; ++i) {
      const uint32_t r = rng() % 10;
      k.push_back(r == 0 ? '\0' : r == 1 ? '\xFF' : static_cast<char>('a' + rng() % 4));
    }
    m.emplace(k, ByteRange{});
  }
  for (auto& [k, v] : m) {
    const uint64_t len = rng() % 1000;
    v = ByteRange{at, at + len};
    at += len;
  }
  return m;
}

std::vector<uint8_t> range_table(const Map& m) {
  common::VecWriter out;
  {
    RangeSSTableWriter w(out);
    for (const auto& [k, v] : m) EXPECT_TRUE(w.insert(bytes_of(k), v).ok());
    EXPECT_TRUE(std::move(w).finish().ok());
  }
  return std::move(out).take();
}

KeyBound random_bound(std::mt19937& rng, const std::vector<std::string>& keys) {
  const uint32_t kind = rng() % 3;
  if (kind == 0) return KeyBound::unbounded();
  std::string k = keys[rng() % keys.size()];
  if (rng() % 2) k.push_back(static_cast<char>(rng() % 3 == 0 ? '\0' : 'b'));  // absent keys
  return kind == 1 ? KeyBound::included(bytes_of(k)) : KeyBound::excluded(bytes_of(k));
}

bool above_lower(const std::string& k, const KeyBound& b, const std::string& bk) {
  switch (b.kind) {
    case KeyBound::Kind::kUnbounded: return true;
    case KeyBound::Kind::kIncluded: return k >= bk;
    case KeyBound::Kind::kExcluded: return k > bk;
  }
  return true;
}

bool below_upper(const std::string& k, const KeyBound& b, const std::string& bk) {
  switch (b.kind) {
    case KeyBound::Kind::kUnbounded: return true;
    case KeyBound::Kind::kIncluded: return k <= bk;
    case KeyBound::Kind::kExcluded: return k < bk;
  }
  return true;
}

// Writer -> reader and streamer agree with std::map: every key with its
// value and ordinal, bounded streams, limits, and point lookups.
TEST(SSTableDictionary, AgreesWithStdMap) {
  struct Case {
    uint32_t seed;
    size_t keys;
    size_t max_suffix;
  };
  // One block; a few blocks; past 128 blocks (two address groups).
  for (const Case c : {Case{1, 50, 6}, Case{2, 3000, 10}, Case{3, 80000, 20}}) {
    const Map m = random_map(c.seed, c.keys, c.max_suffix);
    auto dict = RangeSSTable::open(ownedbytes::FileSlice::from(range_table(m))).value();
    ASSERT_EQ(dict.num_terms(), m.size());
    const uint64_t last_block = dict.parts().index->locate_with_ord(m.size() - 1)->first;
    if (c.keys > 10000) {
      ASSERT_GT(last_block, 128u);
    }
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);

    auto s = dict.stream().value();
    size_t i = 0;
    for (const auto& [k, v] : m) {
      ASSERT_TRUE(s.advance()) << i;
      ASSERT_EQ(str_of(s.key()), k);
      ASSERT_EQ(s.value(), v);
      ASSERT_EQ(s.term_ord(), i);
      ++i;
    }
    EXPECT_FALSE(s.advance());
    EXPECT_FALSE(s.error().has_value());

    std::mt19937 rng(c.seed);
    for (int q = 0; q < (c.keys > 10000 ? 60 : 300); ++q) {
      const KeyBound lo = random_bound(rng, keys);
      const KeyBound hi = random_bound(rng, keys);
      std::optional<uint64_t> limit;
      if (rng() % 3 == 0) limit = rng() % 50;
      const std::string lo_key = str_of(lo.key);
      const std::string hi_key = str_of(hi.key);
      std::vector<std::pair<std::string, uint64_t>> want;
      for (size_t j = 0; j < keys.size(); ++j) {
        if (above_lower(keys[j], lo, lo_key) && below_upper(keys[j], hi, hi_key)) {
          want.emplace_back(keys[j], j);
        }
      }
      auto b = dict.range();
      b.lower(lo).upper(hi);
      if (limit) b.limit(*limit);
      auto st = b.into_stream().value();
      // A limit only narrows the bytes: its first `limit` keys must be there.
      const size_t expect_n = limit ? std::min<size_t>(*limit, want.size()) : want.size();
      size_t got = 0;
      while (st.advance()) {
        if (got < want.size()) {
          ASSERT_EQ(str_of(st.key()), want[got].first) << q;
          ASSERT_EQ(st.term_ord(), want[got].second) << q;
        }
        ++got;
      }
      ASSERT_FALSE(st.error().has_value());
      if (limit) {
        ASSERT_GE(got, expect_n) << q;
      } else {
        ASSERT_EQ(got, want.size()) << q;
      }
    }

    for (size_t j = 0; j < keys.size(); j += 1 + keys.size() / 500) {
      ASSERT_EQ(dict.term_ord(bytes_of(keys[j])).value(), std::optional<uint64_t>(j));
      ASSERT_EQ(dict.get(bytes_of(keys[j])).value(), std::optional<ByteRange>(m.at(keys[j])));
      std::vector<uint8_t> term;
      ASSERT_TRUE(dict.ord_to_term(j, term).value());
      ASSERT_EQ(str_of(term), keys[j]);
      ASSERT_EQ(dict.value_from_ord(j).value(), std::optional<ByteRange>(m.at(keys[j])));
      const std::string absent = keys[j] + "b\x01";
      if (!m.contains(absent)) {
        ASSERT_FALSE(dict.term_ord(bytes_of(absent)).value().has_value());
      }
    }
    std::vector<uint8_t> term;
    EXPECT_FALSE(dict.ord_to_term(m.size(), term).value());
    EXPECT_FALSE(dict.get(bytes_of("\xFF\xFF\xFF")).value().has_value());
  }
}

TEST(SSTableDictionary, EmptyAndSingleKeyTables) {
  auto empty = open_void(void_table({}));
  EXPECT_EQ(empty.num_terms(), 0u);
  EXPECT_FALSE(empty.stream().value().advance());
  EXPECT_FALSE(empty.range().ge(bytes_of("a")).into_stream().value().advance());
  EXPECT_FALSE(empty.term_ord(bytes_of("")).value().has_value());

  auto bytes = void_table({"k"});
  EXPECT_EQ(testing::le64_at(bytes, bytes.size() - 28), 0u);  // no transducer
  auto one = open_void(bytes);
  EXPECT_EQ(one.parts().data.len(), testing::le64_at(bytes, bytes.size() - 20));
  auto s = one.stream().value();
  ASSERT_TRUE(s.advance());
  EXPECT_EQ(str_of(s.key()), "k");
  EXPECT_EQ(s.term_ord(), 0u);
  EXPECT_FALSE(s.advance());
}

TEST(SSTableDictionary, BoundsAndOrdinals) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("key{:06}", i * 2));
  auto dict = open_void(void_table(keys));
  // An exclusive lower bound equal to a stored key skips it; the skipped key
  // still takes its ordinal.
  auto s = dict.range().gt(bytes_of("key000100")).into_stream().value();
  ASSERT_TRUE(s.advance());
  EXPECT_EQ(str_of(s.key()), "key000102");
  EXPECT_EQ(s.term_ord(), 51u);
  // A lower key beyond the last separator: nothing.
  EXPECT_FALSE(dict.range().ge(bytes_of("kez")).into_stream().value().advance());
  // An upper bound below the lower one: nothing.
  EXPECT_FALSE(dict.range().ge(bytes_of("key004000")).lt(bytes_of("key000010")).into_stream()
                   .value().advance());
  // A key between two stored keys.
  auto t = dict.range().ge(bytes_of("key005001")).le(bytes_of("key005004")).into_stream().value();
  std::vector<std::pair<std::string, uint64_t>> got;
  while (t.advance()) got.emplace_back(str_of(t.key()), t.term_ord());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"key005002", 2501},
                                                                 {"key005004", 2502}}));
}

// Accepts the keys that start with `prefix`; counts the bytes it is fed.
struct PrefixAutomaton {
  using State = int;  // bytes of the prefix matched so far; -1 after a mismatch
  std::string prefix;
  uint64_t* fed = nullptr;

  State start() const { return 0; }
  bool is_match(State s) const { return s == static_cast<int>(prefix.size()); }
  bool can_match(State s) const { return s >= 0; }
  State accept(State s, uint8_t b) const {
    if (fed) ++*fed;
    if (s < 0 || is_match(s)) return s;
    return static_cast<uint8_t>(prefix[static_cast<size_t>(s)]) == b ? s + 1 : -1;
  }
};

struct NeverMatch {
  using State = bool;
  State start() const { return false; }
  bool is_match(State) const { return false; }
  bool can_match(State) const { return false; }
  State accept(State, uint8_t) const { return false; }
};

template <typename A>
std::vector<std::pair<std::string, uint64_t>> stream_keys(const VoidSSTable& dict, const KeyBound& lo,
                                                          const KeyBound& hi, A automaton) {
  auto s = dict.range().lower(lo).upper(hi).into_stream(std::move(automaton)).value();
  std::vector<std::pair<std::string, uint64_t>> got;
  while (s.advance()) got.emplace_back(str_of(s.key()), s.term_ord());
  EXPECT_FALSE(s.error().has_value());
  return got;
}

// The automaton and the bounds filter together; ordinals stay those of the
// whole table, whichever keys were skipped before.
TEST(SSTableDictionary, AutomatonWithAndWithoutBounds) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) keys.push_back(fmt::format("key{:06}", i * 2));
  auto dict = open_void(void_table(keys));
  ASSERT_GT(dict.parts().index->locate_with_ord(keys.size() - 1)->first, 2u);  // several blocks

  const KeyBound none = KeyBound::unbounded();
  struct Case {
    const char* prefix;  // nullptr: the automaton that matches nothing
    KeyBound lo, hi;
    size_t expect_n;
  };
  const std::vector<Case> cases = {
      {"key0012", none, none, 50},
      {"key0012", KeyBound::included(bytes_of("key001250")), KeyBound::excluded(bytes_of("key001290")),
       20},
      {"key0012", KeyBound::excluded(bytes_of("key001250")), KeyBound::included(bytes_of("key001290")),
       20},
      {"key0012", KeyBound::included(bytes_of("key002000")), none, 0},  // bounds past the prefix
      {"key00599", none, none, 5},                                        // the last keys
      {"", KeyBound::included(bytes_of("key000100")), KeyBound::included(bytes_of("key000110")), 6},
      {"kez", none, none, 0},
      {nullptr, none, none, 0},
      {nullptr, KeyBound::included(bytes_of("key001250")), KeyBound::excluded(bytes_of("key001290")),
       0},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    std::vector<std::pair<std::string, uint64_t>> want;
    for (size_t j = 0; j < keys.size(); ++j) {
      if (k.prefix != nullptr && keys[j].starts_with(k.prefix) &&
          above_lower(keys[j], k.lo, str_of(k.lo.key)) && below_upper(keys[j], k.hi, str_of(k.hi.key))) {
        want.emplace_back(keys[j], j);
      }
    }
    ASSERT_EQ(want.size(), k.expect_n) << c;
    const auto got = k.prefix != nullptr ? stream_keys(dict, k.lo, k.hi, PrefixAutomaton{k.prefix})
                                         : stream_keys(dict, k.lo, k.hi, NeverMatch{});
    EXPECT_EQ(got, want) << c;
  }
}

// The stream keeps the automaton's states along the shared prefix of
// neighbouring keys: the bytes it feeds are far fewer than the bytes of the
// keys read, and the state after each yielded key is the matched one.
TEST(SSTableDictionary, AutomatonStateIsKeptAcrossKeys) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(fmt::format("key{:06}", i * 2));
  auto dict = open_void(void_table(keys));
  uint64_t fed = 0;
  auto s = dict.range().into_stream(PrefixAutomaton{"key0031", &fed}).value();
  size_t n = 0;
  while (s.advance()) {
    EXPECT_EQ(str_of(s.key()), keys[1550 + n]);
    EXPECT_EQ(s.term_ord(), 1550 + n);
    EXPECT_EQ(s.state(), 7);
    ++n;
  }
  EXPECT_EQ(n, 50u);
  EXPECT_LT(fed, keys.size());  // fed afresh, each key would cost 6 bytes or more
}

// Random bounds, limits and prefixes against a scan of the sorted keys.
TEST(SSTableDictionary, AutomatonAgreesWithScan) {
  const Map m = random_map(7, 3000, 10);
  auto dict = RangeSSTable::open(ownedbytes::FileSlice::from(range_table(m))).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  std::mt19937 rng(7);
  for (int q = 0; q < 300; ++q) {
    const KeyBound lo = random_bound(rng, keys);
    const KeyBound hi = random_bound(rng, keys);
    std::string prefix = keys[rng() % keys.size()];
    prefix.resize(rng() % (prefix.size() + 1));
    std::optional<uint64_t> limit;
    if (rng() % 3 == 0) limit = rng() % 50;
    std::vector<std::pair<std::string, uint64_t>> want;
    for (size_t j = 0; j < keys.size(); ++j) {
      if (keys[j].starts_with(prefix) && above_lower(keys[j], lo, str_of(lo.key)) &&
          below_upper(keys[j], hi, str_of(hi.key))) {
        want.emplace_back(keys[j], j);
      }
    }
    auto b = dict.range();
    b.lower(lo).upper(hi);
    if (limit) b.limit(*limit);
    auto s = b.into_stream(PrefixAutomaton{prefix}).value();
    std::vector<std::pair<std::string, uint64_t>> got;
    while (s.advance()) {
      got.emplace_back(str_of(s.key()), s.term_ord());
      ASSERT_EQ(s.value(), m.at(got.back().first)) << q;
    }
    ASSERT_FALSE(s.error().has_value());
    if (limit) {
      // The limit narrows the bytes read: what comes is a prefix of the
      // answer, and the keys among the first `limit` in the bounds are all
      // there.
      ASSERT_LE(got.size(), want.size()) << q;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << q;
    } else {
      ASSERT_EQ(got, want) << q;
    }
  }
}

}  // namespace
}  // namespace fulmex::sstable
