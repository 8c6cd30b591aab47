// A randomized comparison of the transducer with std::map: lookups, every
// kind of range bound, and the union of several maps.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fulmex/fulmex-fst/raw/stream.h"
#include "fulmex/fulmex-fst/raw/test_util.h"
#include "fulmex/fulmex-fst/raw/union.h"

namespace fulmex::fst::raw::testing {

using Map = std::map<std::string, Output>;

// Keys over a small alphabet share many prefixes; a few wide bytes
// exercise the explicit-input and indexed encodings.
inline std::string random_key(std::mt19937_64& rng, size_t max_len) {
  // May come out empty: a length of 0 is drawn like the others, so the empty key is tested too.
  std::string k;
  const size_t len = rng() % (max_len + 1);
  for (size_t i = 0; i < len; ++i) {
    const uint64_t r = rng();
    // One byte in eight is drawn from all 256 values, the rest from 'a' to 'e'. The low three bits
    // of r make the choice and the bits from 8 up give the byte, so the two draws share no bits.
    k.push_back(static_cast<char>(r % 8 == 0 ? (r >> 8) % 256 : 'a' + (r >> 8) % 5));
  }
  return k;
}

// Holds at most n entries: a key drawn twice keeps its later value. Callers must therefore compare
// against m.size(), not n.
inline Map random_map(std::mt19937_64& rng, size_t n, size_t max_len) {
  Map m;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = rng();
    // Small values make outputs shared along paths; some huge ones need
    // 8-byte outputs.
    m[random_key(rng, max_len)] = r % 16 == 0 ? rng() : r % 100;
  }
  return m;
}

// Half of the bounds are keys of the map, because included and excluded ends give different
// results only when the bound itself is stored. The others mostly fall between keys. The key is
// drawn even if the end then turns out unbounded.
inline Bound random_bound(std::mt19937_64& rng, const Map& m, size_t max_len) {
  std::string k;
  // The emptiness test comes first, as the modulo below would divide by zero on an empty map.
  if (!m.empty() && rng() % 2 == 0) {
    auto it = m.begin();
    std::advance(it, static_cast<long>(rng() % m.size()));
    k = it->first;
  } else {
    k = random_key(rng, max_len);
  }
  switch (rng() % 3) {
    case 0:
      return Bound::unbounded();
    case 1:
      return Bound::included(bytes_of(k));
    default:
      return Bound::excluded(bytes_of(k));
  }
}

// std::string compares chars as unsigned bytes, so a key starting with 0xFF sorts above one
// starting with 'a', just as in the uint8_t order of the stream.
inline bool above_min(const std::string& k, const Bound& b) {
  const std::string bk = str(b.key);
  switch (b.kind) {
    case Bound::Kind::kUnbounded:
      return true;
    case Bound::Kind::kIncluded:
      return k >= bk;
    case Bound::Kind::kExcluded:
      return k > bk;
  }
  return true;
}

inline bool below_max(const std::string& k, const Bound& b) {
  const std::string bk = str(b.key);
  switch (b.kind) {
    case Bound::Kind::kUnbounded:
      return true;
    case Bound::Kind::kIncluded:
      return k <= bk;
    case Bound::Kind::kExcluded:
      return k < bk;
  }
  return true;
}

// A failed ASSERT returns from this function only; a caller that loops over seeds goes on to its
// next seed.
inline void check_against_map(uint64_t seed, size_t n, size_t max_len) {
  std::mt19937_64 rng(seed);
  const Map m = random_map(rng, n, max_len);
  const Fst fst = open(build({m.begin(), m.end()}));
  ASSERT_EQ(fst.len(), m.size());
  for (const auto& [k, v] : m) ASSERT_EQ(fst.get(bytes_of(k)), v) << k;
  for (size_t i = 0; i < 2000; ++i) {
    // The extra byte of length gives some keys longer than any stored one, which can only miss.
    const std::string k = random_key(rng, max_len + 1);
    const auto it = m.find(k);
    ASSERT_EQ(fst.get(bytes_of(k)), it == m.end() ? std::nullopt : std::optional<Output>(it->second)) << k;
  }
  // The two ends are drawn independently, so min may lie above max; the filter then expects
  // nothing and the stream must give nothing.
  for (int round = 0; round < 40; ++round) {
    const Bound min = random_bound(rng, m, max_len);
    const Bound max = random_bound(rng, m, max_len);
    std::vector<std::pair<std::string, Output>> expected;
    for (const auto& [k, v] : m) {
      if (above_min(k, min) && below_max(k, max)) expected.push_back({k, v});
    }
    std::vector<std::pair<std::string, Output>> got;
    StreamWithState s(fst, min, max);
    while (auto item = s.next()) got.push_back({str(item->key), item->out});
    // Tested before the items, so that a stream cut short by a node it could not decode is
    // reported as such and not as missing keys.
    ASSERT_FALSE(s.corrupted());
    ASSERT_EQ(got, expected) << "min kind " << int(min.kind) << " '" << str(min.key) << "' max kind "
                             << int(max.kind) << " '" << str(max.key) << "'";
  }
  // Union of the map and two random others.
  std::vector<Map> maps = {m, random_map(rng, n / 2 + 1, max_len), random_map(rng, n / 3 + 1, max_len)};
  std::vector<Fst> fsts;
  for (const Map& mm : maps) fsts.push_back(open(build({mm.begin(), mm.end()})));
  std::map<std::string, std::vector<IndexedValue>> expected;
  // Maps are visited by index, so each key's list is ascending by index, the order that the
  // comparison below relies on.
  for (size_t i = 0; i < maps.size(); ++i) {
    for (const auto& [k, v] : maps[i]) expected[k].push_back({i, v});
  }
  std::vector<std::unique_ptr<Streamer>> streams;
  for (const Fst& f : fsts) streams.push_back(std::make_unique<StreamWithState>(f));
  Union u(std::move(streams));
  auto it = expected.begin();
  while (auto item = u.next()) {
    ASSERT_NE(it, expected.end());
    ASSERT_EQ(str(item->key), it->first);
    std::vector<IndexedValue> got(item->values.begin(), item->values.end());
    // The union's own order, ascending by value, is checked before the sort destroys it. The sort
    // then removes any dependence on how equal values are ordered; an index occurs once per key,
    // so its result is unique.
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].value, got[i].value);
    auto by_index = [](const IndexedValue& a, const IndexedValue& b) { return a.index < b.index; };
    std::sort(got.begin(), got.end(), by_index);
    ASSERT_EQ(got, it->second);
    ++it;
  }
  // Catches a union that ends early, which the loop alone would accept.
  ASSERT_EQ(it, expected.end());
}

}  // namespace fulmex::fst::raw::testing
