/*
 * Tests range streams and unions in three ways: small key sets with hand-written results, random
 * maps through the shared comparison, and damaged bytes. The first two require exact keys and
 * outputs. The damaged cases mostly ask only that lookups and streams end without reading outside
 * the data, since the results of a damaged graph are arbitrary. The random engines have fixed
 * seeds, so a failing case repeats.
 */
#include "fulmex/fulmex-fst/raw/stream.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fulmex/fulmex-fst/raw/property_check.h"
#include "fulmex/fulmex-fst/raw/test_util.h"
#include "fulmex/fulmex-fst/raw/union.h"

namespace fulmex::fst::raw {
namespace {

using testing::build;
using testing::bytes_of;
using testing::open;
using testing::str;

// Drains the stream, then calls next() once more, as a finished stream must stay finished. Each
// key is copied out at once because the next call may overwrite its bytes.
std::vector<std::string> keys_of(StreamWithState s) {
  std::vector<std::string> out;
  while (auto item = s.next()) out.push_back(str(item->key));
  EXPECT_FALSE(s.next().has_value());
  return out;
}

TEST(StreamTest, BoundsOnFourKeys) {
  const Fst fst = open(build({{"a", 1}, {"ab", 2}, {"abc", 3}, {"b", 4}}));
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Bound min, max;
    V expected;
  };
  // The non-key bounds test where the walk resumes. For "aa" the node after 'a' has no 'a'
  // transition, so the stream starts at the next higher one and gives "ab". For "abcd" the walk
  // stops at the leaf of "abc", nothing is left on that path, and popping back to the root gives
  // "b".
  const Case cases[] = {
      {"all", Bound::unbounded(), Bound::unbounded(), V{"a", "ab", "abc", "b"}},
      {"min included key", Bound::included(bytes_of("ab")), {}, V{"ab", "abc", "b"}},
      {"min excluded key", Bound::excluded(bytes_of("ab")), {}, V{"abc", "b"}},
      {"min included non-key", Bound::included(bytes_of("aa")), {}, V{"ab", "abc", "b"}},
      {"min excluded non-key", Bound::excluded(bytes_of("aa")), {}, V{"ab", "abc", "b"}},
      {"min past a leaf", Bound::included(bytes_of("abcd")), {}, V{"b"}},
      {"min above all", Bound::included(bytes_of("c")), {}, V{}},
      {"max included", {}, Bound::included(bytes_of("abc")), V{"a", "ab", "abc"}},
      {"max excluded", {}, Bound::excluded(bytes_of("abc")), V{"a", "ab"}},
      {"max below all", {}, Bound::excluded(bytes_of("a")), V{}},
      {"both", Bound::excluded(bytes_of("a")), Bound::included(bytes_of("abc")), V{"ab", "abc"}},
      {"empty range", Bound::included(bytes_of("b")), Bound::included(bytes_of("a")), V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(StreamWithState(fst, c.min, c.max)), c.expected);
  }
}

// The empty key has no transition to take: the stream gives it from a separately held output
// before the walk starts, so both bounds must admit it explicitly.
TEST(StreamTest, EmptyKeyAndValues) {
  const Fst fst = open(build({{"", 9}, {"x", 5}}));
  StreamWithState all(fst);
  auto first = all.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key.empty());
  EXPECT_EQ(first->out, 9u);
  auto second = all.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(str(second->key), "x");
  EXPECT_EQ(second->out, 5u);
  EXPECT_FALSE(all.next());

  using V = std::vector<std::string>;
  // An excluded empty minimum drops the empty key alone, while an excluded empty maximum admits
  // nothing, since no key sorts below the empty one.
  EXPECT_EQ(keys_of(StreamWithState(fst, Bound::excluded(bytes_of("")), {})), V{"x"});
  EXPECT_EQ(keys_of(StreamWithState(fst, {}, Bound::excluded(bytes_of("")))), V{});
  EXPECT_EQ(keys_of(StreamWithState(fst, {}, Bound::included(bytes_of("")))), V{""});
  EXPECT_EQ(keys_of(StreamWithState(open(build({})))), V{});
}

std::unique_ptr<Streamer> stream_of(const Fst& fst) { return std::make_unique<StreamWithState>(fst); }

TEST(UnionTest, ValuesOfOneKeyComeInOutputOrder) {
  const Fst s0 = open(build({{"a", 1}, {"x", 5}}));
  const Fst s1 = open(build({{"b", 2}}));
  const Fst s2 = open(build({{"x", 3}, {"y", 0}}));
  std::vector<std::unique_ptr<Streamer>> streams;
  streams.push_back(stream_of(s0));
  streams.push_back(stream_of(s1));
  streams.push_back(stream_of(s2));
  Union u(std::move(streams));
  using IV = std::vector<IndexedValue>;
  std::vector<std::pair<std::string, IV>> got;
  while (auto item = u.next()) got.push_back({str(item->key), IV(item->values.begin(), item->values.end())});
  // "x" has output 5 in stream 0 and 3 in stream 2, so index 2 comes first. The 0 of "y" is an
  // ordinary value and must not be dropped.
  const std::vector<std::pair<std::string, IV>> expected = {
      {"a", {{0, 1}}}, {"b", {{1, 2}}}, {"x", {{2, 3}, {0, 5}}}, {"y", {{2, 0}}}};
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(u.next());
}

TEST(PropertyTest, AgreesWithAnOrderedMap) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    // Seeds 1 to 5 draw 300 to 1,500 entries, and seed 6 draws 100,000.
    testing::check_against_map(seed, seed == 6 ? 100'000 : 300 * seed, 12);
  }
}

// Corrupt transducers come from object storage: every lookup and stream on
// them must stay inside the bytes and end. Each case damages a valid
// transducer in a different way; ASan watches the reads.
TEST(CorruptTest, LookupsAndStreamsStayInBounds) {
  std::vector<std::pair<std::string, Output>> entries;
  std::mt19937 rng(7);
  std::map<std::string, Output> m;
  for (int i = 0; i < 400; ++i) {
    std::string k;
    const int len = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < len; ++j) k.push_back(static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 'a' + rng() % 4));
    m[k] = rng() % 1000;
  }
  entries.assign(m.begin(), m.end());
  const auto good = build(entries);
  for (int round = 0; round < 400; ++round) {
    // Each round damages a fresh copy, so faults do not pile up from one round to the next.
    auto bad = good;
    switch (round % 4) {
      case 0:  // one random byte among the nodes
        // The index runs from 16 to size - 17, which leaves the first and the last 16 bytes
        // intact.
        bad[16 + rng() % (bad.size() - 32)] = static_cast<uint8_t>(rng());
        break;
      case 1:  // several bytes
        for (int i = 0; i < 8; ++i) bad[16 + rng() % (bad.size() - 32)] = static_cast<uint8_t>(rng());
        break;
      case 2: {  // a root address anywhere, even past the end
        // Gives 0 to size + 39, so some roots lie past the end and others in the middle of a node.
        const uint64_t root = rng() % (bad.size() + 40);
        for (int i = 0; i < 8; ++i) bad[bad.size() - 8 + i] = static_cast<uint8_t>(root >> (8 * i));
        break;
      }
      case 3: {  // nodes cut off the front, footer kept
        // At most size - 32 bytes go, so 32 always remain. The root address is not adjusted and
        // now points past the end or at a shifted byte.
        const size_t cut = 1 + rng() % (bad.size() - 32);
        bad.erase(bad.begin() + 16, bad.begin() + 16 + static_cast<long>(cut));
        break;
      }
    }
    auto fst = Fst::create(ownedbytes::OwnedBytes(bad));
    // Refusing the damaged bytes at opening is a valid outcome too.
    if (!fst.ok()) continue;
    // The result is ignored: a damaged node may give any output, and only the reads themselves are
    // under test.
    for (const auto& [k, v] : entries) (void)fst->get(bytes_of(k));
    StreamWithState s(*fst);
    // A damaged graph may have very many paths (and unsorted inputs), so
    // only a bounded number of items is taken.
    size_t items = 0;
    while (s.next() && ++items < 100'000) {
    }
  }
}

// A damaged graph of 40 levels, each node with two transitions to the node
// below and no final node anywhere: 2^40 paths and not one key. The stream
// must give up instead of walking them all.
TEST(CorruptTest, PathsWithoutFinalNodesEndTheStream) {
  // These 16 leading bytes also keep every node's address clear of the reserved values 0 and 1.
  std::vector<uint8_t> bytes = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // A default BuilderNode is not final and has no transitions, so every path ends here without
  // giving a key.
  compile_node(bytes, bytes.size(), BuilderNode{}, NONE_ADDRESS);
  // A node is addressed by its last byte, which is the last one just appended.
  CompiledAddr below = bytes.size() - 1;
  for (int level = 0; level < 40; ++level) {
    BuilderNode n;
    n.trans = {{'a', 0, below}, {'b', 0, below}};
    compile_node(bytes, bytes.size(), n, NONE_ADDRESS);
    below = bytes.size() - 1;
  }
  // Closes the data with two little-endian words, a zero and then the root address, here the
  // topmost level's node.
  for (uint64_t v : {uint64_t{0}, below}) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  const Fst fst = open(bytes);
  // A lookup follows one path of 40 steps and fails at the bottom node, which is not final.
  EXPECT_EQ(fst.get(bytes_of(std::string(40, 'a'))), std::nullopt);
  StreamWithState s(fst);
  EXPECT_FALSE(s.next());
  // Tells giving up from an ordinary end. The walk is limited to twice the byte size plus 4 steps
  // per call, far fewer than 2^40, and using them up marks the stream corrupted.
  EXPECT_TRUE(s.corrupted());
}

}  // namespace
}  // namespace fulmex::fst::raw
