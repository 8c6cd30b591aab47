/*
 * Pins the transducer format byte for byte and checks how the builder, reader and registry behave
 * at their edges. Most builder tests build a small map, compare the bytes or their length with
 * values worked out by hand, then reopen the result and look the keys up. Others feed in
 * misordered keys, a writer that runs out of room and damaged headers or footers. The registry
 * tests work on its node copy and on a single bucket directly, without a builder.
 */
#include "fulmex/fulmex-fst/raw/builder.h"

#include <gtest/gtest.h>

#include "fulmex/fulmex-fst/raw/fst.h"
#include "fulmex/fulmex-fst/raw/registry.h"
#include "fulmex/fulmex-fst/raw/test_util.h"

namespace fulmex::fst::raw {
namespace {

using testing::build;
using testing::bytes_of;
using testing::open;

// Version 2 and type 0, each as eight little-endian bytes.
std::vector<uint8_t> header() { return {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// Spelled out here rather than taken from the builder, so that a change of byte order there makes
// the tests fail.
std::vector<uint8_t> u64le(uint64_t v) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// `nodes` holds just the bytes between header and footer, while `root` counts from the start of
// the file, so the first node byte is at 16.
struct ExactCase {
  const char* name;
  std::vector<std::pair<std::string, Output>> entries;
  std::vector<uint8_t> nodes;
  uint64_t root;
};

// In "ab and ac" the shared node fills bytes 16 to 23: outputs 0 and 2, two zero deltas, inputs c
// and b, sizes 0x11, state 0x02. The root follows with output 1, delta 24 - 23 = 1, sizes 0x11 and
// state 0x85 at 27. The empty key with value 0 needs no node at all, so its root is 0 and the file
// is 32 bytes long.
TEST(BuilderTest, WritesExactBytes) {
  const ExactCase cases[] = {
      {"no keys", {}, {0x00, 0x00, 0x00}, 18},
      {"empty key, value 0", {{"", 0}}, {}, 0},
      {"empty key, value 7", {{"", 7}}, {0x07, 0x01, 0x00, 0x40}, 19},
      {"ab and ac", {{"ab", 3}, {"ac", 1}},
       {0x00, 0x02, 0x00, 0x00, 0x63, 0x62, 0x11, 0x02, 0x01, 0x01, 0x11, 0x85}, 27},
      {"a and ab", {{"a", 1}, {"ab", 2}}, {0x00, 0x01, 0x00, 0x62, 0x11, 0x41, 0x01, 0x01, 0x11, 0x85}, 25},
      {"single a: first node is never OneTransNext", {{"a", 0}}, {0x00, 0x10, 0x85}, 18},
      {"ab: root follows its child as OneTransNext", {{"ab", 0}}, {0x00, 0x10, 0x9A, 0xC5}, 19},
      {"ab and cb share one node", {{"ab", 0}, {"cb", 0}},
       {0x00, 0x10, 0x9A, 0x01, 0x01, 0x63, 0x61, 0x10, 0x02}, 24},
      {"explicit input 0xFF", {{"\xFF", 0}}, {0x00, 0x10, 0xFF, 0x80}, 19},
      {"explicit input 0x00", {{std::string(1, '\0'), 0}}, {0x00, 0x10, 0x00, 0x80}, 19},
      {"explicit input W", {{"W", 0}}, {0x00, 0x10, 0x57, 0x80}, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = concat({header(), c.nodes, u64le(c.entries.size()), u64le(c.root)});
    const auto got = build(c.entries);
    EXPECT_EQ(got, expected);
    const Fst fst = open(got);
    EXPECT_EQ(fst.len(), c.entries.size());
    EXPECT_EQ(fst.meta().root_addr, c.root);
    for (const auto& [k, v] : c.entries) EXPECT_EQ(fst.get(bytes_of(k)), v) << k;
  }
}

// The key "a" stops on a node that is not final, "ad" finds no transition, and "abc" runs past the
// final node. A stored empty key with value 0 must stay distinct from a missing one.
TEST(BuilderTest, LookupsOnTheTwoKeyExample) {
  const Fst fst = open(build({{"ab", 3}, {"ac", 1}}));
  EXPECT_EQ(fst.get(bytes_of("ab")), 3u);
  EXPECT_EQ(fst.get(bytes_of("ac")), 1u);
  EXPECT_EQ(fst.get(bytes_of("a")), std::nullopt);
  EXPECT_EQ(fst.get(bytes_of("ad")), std::nullopt);
  EXPECT_EQ(fst.get(bytes_of("")), std::nullopt);
  EXPECT_EQ(fst.get(bytes_of("abc")), std::nullopt);
  EXPECT_EQ(fst.empty_final_output(), std::nullopt);
  EXPECT_EQ(open(build({{"", 7}})).empty_final_output(), 7u);
  EXPECT_EQ(open(build({{"", 0}})).empty_final_output(), 0u);
}

// A root with n single-byte keys 0..n-1 (all values 0, all targets the
// empty final node): deltas and inputs n bytes each, the index above 32
// transitions, the count byte for 0 or more than 63.
TEST(BuilderTest, TransitionCountEncodings) {
  // `node_len` is the root's full size. For n = 2 it is two deltas, two inputs, the sizes byte and
  // the state byte, 6 in all, which puts the root address at 16 + 6 - 1 = 21.
  struct Case {
    size_t n;
    size_t node_len;
    uint8_t state;
    int count_byte;  // -1: none
  };
  const Case cases[] = {
      {2, 2 * 2 + 2, 2, -1},         {32, 2 * 32 + 2, 32, -1},     {33, 2 * 33 + 256 + 2, 33, -1},
      {63, 2 * 63 + 256 + 2, 63, -1}, {64, 2 * 64 + 256 + 3, 0, 64}, {256, 2 * 256 + 256 + 3, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<std::pair<std::string, Output>> entries;
    // Keys of one byte in rising order, as the builder demands. With every value 0 no output bytes
    // are written, and the root is the only node in the file.
    for (size_t b = 0; b < c.n; ++b) entries.push_back({std::string(1, static_cast<char>(b)), 0});
    const auto bytes = build(entries);
    ASSERT_EQ(bytes.size(), 16 + c.node_len + 16);
    const size_t state_at = 16 + c.node_len - 1;
    EXPECT_EQ(bytes[state_at], c.state);
    if (c.count_byte >= 0) {
      EXPECT_EQ(bytes[state_at - 1], c.count_byte);
    }
    const Fst fst = open(bytes);
    EXPECT_EQ(fst.meta().root_addr, state_at);
    for (const auto& [k, v] : entries) EXPECT_EQ(fst.get(bytes_of(k)), v);
    // The byte n is the first one without a key. For n = 256 the cast wraps to 0, which is a key,
    // so the lookup must succeed there.
    EXPECT_EQ(fst.get(bytes_of(std::string(1, static_cast<char>(c.n)))),
              c.n == 256 ? std::optional<Output>(0) : std::nullopt);
  }
}

// insert compares the key with the last one before it changes any state, so a refused key must
// leave no trace in the count, the values or the order check.
TEST(BuilderTest, KeyOrderErrorsLeaveTheBuilderUsable) {
  struct Case {
    std::string first, second, message;
  };
  // The empty key is out of order after any other key, and it shows up in the message as no text
  // at all.
  const Case cases[] = {
      {"b", "b", "Error inserting duplicate key: b."},
      {"b", "a",
       "Error inserting out-of-order key: a. (Previous key was b.) Keys must be\n"
       "inserted in lexicographic order."},
      {"\xFF", "\xFF", "Error inserting duplicate key: [255]."},
      {"ab", "", "Error inserting out-of-order key: . (Previous key was ab.) Keys must be\n"
                 "inserted in lexicographic order."},
  };
  for (const auto& c : cases) {
    common::VecWriter w;
    auto b = Builder::new_type(w, 0);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b->insert(bytes_of(c.first), 1).ok());
    auto r = b->insert(bytes_of(c.second), 2);
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is_fst());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(r.error().debug_string(), "Fst(" + c.message + ")");
    // The first key plus "z" sorts after the first key, so it is accepted only if the refused key
    // did not become the last key.
    ASSERT_TRUE(b->insert(bytes_of(c.first + "z"), 3).ok());
    ASSERT_TRUE(b->into_inner().ok());
    const Fst fst = open(std::move(w).take());
    EXPECT_EQ(fst.len(), 2u);
    EXPECT_EQ(fst.get(bytes_of(c.first)), 1u);
    EXPECT_EQ(fst.get(bytes_of(c.first + "z")), 3u);
  }
}

TEST(BuilderTest, FormatBytes) {
  EXPECT_EQ(format_bytes(bytes_of("abc")), "abc");
  EXPECT_EQ(format_bytes(bytes_of("")), "");
  EXPECT_EQ(format_bytes(bytes_of("\xFF")), "[255]");
  // One invalid sequence switches the whole key to numbers, including the a, which becomes 97.
  EXPECT_EQ(format_bytes(bytes_of(std::string("a\xC3\0", 3))), "[97, 195, 0]");
}

// Accepts whole writes until its byte allowance is used up; a write that does not fit fails
// entirely and leaves the allowance as it was.
class FailingWriter final : public common::Write {
 public:
  explicit FailingWriter(size_t allow) : allow_(allow) {}
  common::IoResult<size_t> write(std::span<const uint8_t> b) override {
    if (b.size() > allow_) return common::IoError(common::IoError::Kind::kOther, "disk full");
    allow_ -= b.size();
    return b.size();
  }
  common::IoResult<void> flush() override { return {}; }

 private:
  size_t allow_;
};

TEST(BuilderTest, WriterErrorsArePassedOn) {
  FailingWriter header_fails(0);
  auto b = Builder::new_type(header_fails, 0);
  ASSERT_FALSE(b.ok());
  EXPECT_FALSE(b.error().is_fst());
  EXPECT_EQ(b.error().to_string(), "disk full");

  // Sixteen bytes pay for exactly the header. The insert still succeeds because its nodes stay in
  // the buffer, so the error first appears when into_inner flushes.
  FailingWriter body_fails(16);
  auto b2 = Builder::new_type(body_fails, 0);
  ASSERT_TRUE(b2.ok());
  ASSERT_TRUE(b2->insert(bytes_of("a"), 1).ok());
  auto end = b2->into_inner();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().debug_string().starts_with("Io("));
}

TEST(FstOpenTest, RejectsBadHeadersAndFooters) {
  auto with_version = [](uint64_t v) {
    auto b = build({{"a", 1}});
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  // The file built for a=1 is 36 bytes long. Cutting it to 33 and clearing the last eight gives
  // root address 0 with a valid version, so the only thing wrong is that such a root needs exactly
  // 32 bytes.
  auto root_zero_33 = build({{"a", 1}});
  root_zero_33.resize(33);
  std::fill(root_zero_33.end() - 8, root_zero_33.end(), 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Error::Kind kind;
    std::string prefix;
  };
  // The 31 zero bytes would also fail as version 0, so this case shows that the length is checked
  // first.
  const Case cases[] = {
      {"31 bytes", std::vector<uint8_t>(31, 0), Error::Kind::kFormat,
       "Error opening FST: An unknown error occurred. This usually means you're trying\n"
       "to read data that isn't actually an encoded FST."},
      {"version 0", with_version(0), Error::Kind::kVersion,
       "Error opening FST: expected API version 2, got API version 0.\n"},
      {"version 3", with_version(3), Error::Kind::kVersion,
       "Error opening FST: expected API version 2, got API version 3.\n"},
      {"root 0 in 33 bytes", root_zero_33, Error::Kind::kFormat, "Error opening FST: An unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Fst::create(ownedbytes::OwnedBytes(c.bytes));
    ASSERT_FALSE(f.ok());
    ASSERT_TRUE(f.error().is_fst());
    EXPECT_EQ(f.error().fst().kind(), c.kind);
    EXPECT_TRUE(f.error().to_string().starts_with(c.prefix)) << f.error().to_string();
  }
  // The builder writes version 2, but the reader opens version 1 as well.
  EXPECT_TRUE(Fst::create(ownedbytes::OwnedBytes(with_version(1))).ok());
}

// The registry's copy of a node is overwritten by nodes of every shape in
// turn; what the earlier ones left behind must never make it equal another.
TEST(RegistryTest, AReusedNodeCopyEqualsOnlyTheNodeLastAssigned) {
  // Neighbours differ in one respect, such as the final flag, a target address or one more
  // transition, so a comparison that skips a field finds a false match.
  const std::vector<BuilderNode> nodes = {
      {true, 5, {}},
      {false, 0, {{'a', 1, 100}}},
      {true, 0, {{'a', 1, 100}}},
      {false, 0, {{'a', 1, 101}}},
      {false, 0, {{'a', 1, 100}, {'b', 0, 200}}},
      {false, 0, {{'a', 1, 100}, {'b', 0, 201}}},
      {false, 0, {{'a', 1, 100}, {'b', 0, 200}, {'c', 0, 300}}},
  };
  RegistryNode copy;
  // The order goes from long nodes to short ones and back: after 4, node 1 must not see the old
  // second transition, and node 0 must see none.
  for (const size_t i : {4, 1, 0, 5, 3, 6, 4, 2, 1, 0}) {
    copy.assign(nodes[i]);
    for (size_t j = 0; j < nodes.size(); ++j) EXPECT_EQ(copy.equals(nodes[j]), i == j) << i << " vs " << j;
  }
}

// One bucket of two cells: a hit moves its cell to the front, a miss evicts
// the cell used least recently.
TEST(RegistryTest, BucketKeepsTheTwoNodesUsedLast) {
  const BuilderNode a{false, 0, {{'a', 0, 10}}};
  const BuilderNode b{false, 0, {{'b', 0, 10}, {'c', 0, 11}}};
  const BuilderNode c{true, 3, {}};
  Registry registry(1, 2);
  // A miss hands out the cell for the new node, and the caller has to store the address, as
  // Builder::compile does. The lambda must return void because ASSERT_NE leaves it with a plain
  // return.
  auto fill = [&](const BuilderNode& n, CompiledAddr addr) {
    const Registry::Entry e = registry.entry(n);
    EXPECT_FALSE(e.found);
    ASSERT_NE(e.cell, nullptr);
    e.cell->addr = addr;
  };
  fill(a, 100);
  fill(b, 200);
  EXPECT_EQ(registry.entry(a).addr, 100u);  // a before b now
  fill(c, 300);                             // evicts b
  EXPECT_EQ(registry.entry(a).addr, 100u);
  EXPECT_EQ(registry.entry(c).addr, 300u);
  // The lookup of c came after that of a, which makes a the older of the two.
  fill(b, 201);  // evicts a
  EXPECT_FALSE(registry.entry(a).found);
}

}  // namespace
}  // namespace fulmex::fst::raw
