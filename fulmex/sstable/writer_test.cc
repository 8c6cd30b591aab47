/*
 * Checks the bytes the table writer produces. Small tables are compared with hand-built byte
 * vectors, and a large one is walked block by block through its length fields and flag bytes.
 * Several tests also reopen the output and look keys up, so the reader has to agree with the
 * expected layout. Output is held in memory, either through void_table or through a VecWriter that
 * the writer borrows and that therefore has to be declared before it.
 */
#include "fulmex/sstable/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "fulmex/sstable/test_util.h"

namespace fulmex::sstable {
namespace {

using ::testing::ElementsAreArray;
using testing::bytes_of;
using testing::le64_at;
using testing::void_table;

// Builds the expected 28-byte footer: three u64 values with the low byte first, then the format
// version 3 in four bytes. Counted from the end of a table, fst_len starts at 28 and index_offset
// at 20.
std::vector<uint8_t> footer(uint64_t fst_len, uint64_t index_offset, uint64_t num_terms) {
  std::vector<uint8_t> out;
  for (uint64_t v : {fst_len, index_offset, num_terms}) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  for (uint8_t b : {3, 0, 0, 0}) out.push_back(b);
  return out;
}

// With no keys no block is written, so the first four zero bytes are the terminator itself and the
// index offset is 4, the position just after it.
TEST(SSTableWriter, EmptyTableIsTerminatorAndFooter) {
  std::vector<uint8_t> want = {0, 0, 0, 0};
  auto f = footer(0, 4, 0);
  want.insert(want.end(), f.begin(), f.end());
  EXPECT_THAT(void_table({}), ElementsAreArray(want));
}

TEST(SSTableWriter, TwoKeyTable) {
  // The length 5 counts the flag byte and four key bytes. 0x10 means keep 0, add 1, and 0x11 means
  // keep 1, add 1, so "ab" is stored as 'b' alone. Block (4 + 5) and terminator (4) put the index
  // offset at 13, and 13 + 28 gives the 41 bytes checked below.
  std::vector<uint8_t> want = {5, 0, 0, 0, 0, 0x10, 'a', 0x11, 'b', 0, 0, 0, 0};
  auto f = footer(0, 13, 2);
  want.insert(want.end(), f.begin(), f.end());
  auto got = void_table({"a", "ab"});
  EXPECT_EQ(got.size(), 41u);
  EXPECT_THAT(got, ElementsAreArray(want));
}

// The key section of a one-block table: after u32 length and flag.
std::vector<uint8_t> key_section(const std::vector<std::string>& keys) {
  // Holds only for an uncompressed block below 65,536 bytes, because the flag is not looked at and
  // just the two low length bytes are read. The length includes the flag, so the payload ends at 4
  // + len.
  auto t = void_table(keys);
  const uint32_t len = t[0] | (t[1] << 8);
  return {t.begin() + 5, t.begin() + 4 + len};
}

// A header is one byte, add in the high half and keep in the low half, while both are below 16.
// Otherwise it is 0x01 followed by keep and add. The marker cannot be mistaken for keep 1, add 0:
// such a key would be a prefix of the one before it, which insert refuses.
TEST(SSTableWriter, KeyHeaders) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<uint8_t> header_of_last;  // header bytes of the last key
  };
  const std::string k15(15, 'x');
  const std::string k16(16, 'x');
  const std::vector<Case> cases = {
      {{k16}, {0x01, 0x00, 0x10}},
      {{k15}, {0xF0}},
      {{k15, k15 + k15}, {0xFF}},               // keep 15, add 15
      {{k16, k16 + "y"}, {0x01, 0x10, 0x01}},   // keep 16
      {{"a", "a" + k16}, {0x01, 0x01, 0x10}},   // add 16
      {{""}, {0x00}},                           // the empty first key
  };
  for (const auto& c : cases) {
    auto ks = key_section(c.keys);
    const std::string& last = c.keys.back();
    size_t keep = 0;
    if (c.keys.size() > 1) {
      const std::string& prev = c.keys[c.keys.size() - 2];
      while (keep < prev.size() && keep < last.size() && prev[keep] == last[keep]) ++keep;
    }
    const size_t entry_len = c.header_of_last.size() + last.size() - keep;
    ASSERT_GE(ks.size(), entry_len);
    // The last entry ends the section, so its header is found by counting back. For k16 + "y",
    // keep is 16 and the entry is 3 + 1 bytes, which leaves 01 10 01 once the suffix is dropped.
    std::vector<uint8_t> header(ks.end() - entry_len, ks.end() - (last.size() - keep));
    EXPECT_THAT(header, ElementsAreArray(c.header_of_last)) << last.size();
  }
}

// A separator must stay at or above the last key and below the next one. After the first differing
// byte, the next byte below 0xFF is raised by one and the rest is cut: "abcxyz" before "abd"
// becomes "abcy". 0xFF bytes are passed over, and a key with no byte left to raise stays whole.
TEST(SSTableWriter, SeparatorShortening) {
  struct Case {
    std::vector<uint8_t> last, next, want;
  };
  const std::vector<Case> cases = {
      {{'a', 'b', 'c', 'x', 'y', 'z'}, {'a', 'b', 'd'}, {'a', 'b', 'c', 'y'}},
      {{'a', 'b', 'c'}, {'a', 'b', 'd'}, {'a', 'b', 'c'}},
      {{'a', 'b'}, {'a', 'b', 'c'}, {'a', 'b'}},
      {{0x61, 0x70, 0x70, 0x6C, 0x65}, {0x62, 0x61}, {0x61, 0x71}},
      {{0x61, 0xFF, 0xFF}, {0x62}, {0x61, 0xFF, 0xFF}},
      {{0x61, 0xFF, 0x05, 0x07}, {0x62}, {0x61, 0xFF, 0x06}},
  };
  for (const auto& c : cases) {
    auto sep = c.last;
    shorten_separator(sep, c.next);
    EXPECT_EQ(sep, c.want);
  }
}

// Adjacent ranges share a boundary, so two ranges need three numbers, 10, 20 and 35, stored as 10
// and the steps 10 and 15 behind the count 3. The block length 9 is the flag plus four value bytes
// and four key bytes.
TEST(SSTableWriter, RangeValueSection) {
  common::VecWriter out;
  {
    RangeSSTableWriter w(out);
    ASSERT_TRUE(w.insert(bytes_of("a"), ByteRange{10, 20}).ok());
    ASSERT_TRUE(w.insert(bytes_of("b"), ByteRange{20, 35}).ok());
    ASSERT_TRUE(std::move(w).finish().ok());
  }
  const auto& t = out.bytes();
  // Value section 3, 10, 10, 15, then the keys 10 'a' 10 'b'.
  EXPECT_THAT(std::vector<uint8_t>(t.begin(), t.begin() + 13),
              ElementsAreArray(std::vector<uint8_t>{9, 0, 0, 0, 0, 3, 10, 10, 15, 0x10, 0x61, 0x10, 0x62}));
  auto dict = RangeSSTable::open(ownedbytes::FileSlice::from(out.bytes())).value();
  EXPECT_EQ(dict.get(bytes_of("b")).value(), ByteRange(20, 35));
  EXPECT_EQ(dict.get(bytes_of("a")).value(), ByteRange(10, 20));
  EXPECT_FALSE(dict.get(bytes_of("c")).value().has_value());
}

TEST(SSTableWriter, CompressionOnlyAboveTwoKilobytesAndWhenSmaller) {
  std::mt19937 rng(7);
  auto random_key = [&](size_t n) {
    std::string s(n, 'a');
    // Keeps the low byte of each random number. The fixed seed makes the incompressible key the
    // same on every run.
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  struct Case {
    std::string key;  // the single key; header is 4 bytes (01 00 + 2-byte LEB)
    uint8_t flag;
  };
  const std::vector<Case> cases = {
      {std::string(2044, 'a'), 0},  // payload 2,048: plain
      {std::string(2045, 'a'), 1},  // payload 2,049: compressed
      {random_key(2045), 0},        // does not shrink: plain
  };
  for (const auto& c : cases) {
    auto t = void_table({c.key});
    const uint32_t len = t[0] | (t[1] << 8) | (t[2] << 16);
    ASSERT_EQ(t[4], c.flag);
    std::vector<uint8_t> payload(t.begin() + 5, t.begin() + 4 + len);
    std::vector<uint8_t> plain = payload;
    if (c.flag == 1) {
      // 4,096 bytes are enough room, since the largest payload here is 2,049 bytes before
      // compression.
      plain.resize(4096);
      const size_t n = ZSTD_decompress(plain.data(), plain.size(), payload.data(), payload.size());
      ASSERT_FALSE(ZSTD_isError(n));
      plain.resize(n);
      EXPECT_LT(payload.size(), plain.size());
    }
    ASSERT_EQ(plain.size(), c.key.size() + 4);
    // The added length as a two-byte LEB128 number: 2,045 is 15 * 128 + 125, giving 0xFD 0x0F.
    // 2,044 has the same high part, so 0x0F fits every case.
    const uint8_t add_lo = static_cast<uint8_t>(0x80 | (c.key.size() & 0x7F));
    EXPECT_THAT(std::vector<uint8_t>(plain.begin(), plain.begin() + 4),
                ElementsAreArray(std::vector<uint8_t>{0x01, 0x00, add_lo, 0x0F}));
    EXPECT_EQ(std::string(plain.begin() + 4, plain.end()), c.key);
    auto dict = testing::open_void(t);
    EXPECT_EQ(dict.term_ord(bytes_of(c.key)).value(), std::optional<uint64_t>(0));
  }
}

TEST(SSTableWriter, KeysMustIncreaseAcrossBlocks) {
  // 600 keys of 10 bytes pass the block threshold, so "0000000300" opens the
  // second block with an empty previous key: the check must still see it.
  std::vector<std::string> keys;
  for (int i = 0; i < 600; ++i) keys.push_back(fmt::format("{:010}", i));
  struct Case {
    std::vector<std::string> prefix;
    std::string bad;
    std::string message;
  };
  // The "a", "a" case is refused because the common prefix covers the whole new key, and "b", "a"
  // because 98 is above 97. The empty-key case depends on has_last_key_: the stored last key is
  // empty both before the first insert and after inserting "".
  const std::vector<Case> cases = {
      {{"b"}, "a", "Keys should be increasing. ([98] > [97])"},
      {{"a"}, "a", "Keys should be increasing. ([97] > [97])"},
      {{""}, "", "Keys should be increasing. ([] > [])"},
      {keys, "0000000001",
       "Keys should be increasing. ([48, 48, 48, 48, 48, 48, 48, 53, 57, 57] > "
       "[48, 48, 48, 48, 48, 48, 48, 48, 48, 49])"},
  };
  for (const auto& c : cases) {
    common::VecWriter out;
    VoidSSTableWriter w(out);
    for (const auto& k : c.prefix) ASSERT_TRUE(w.insert(bytes_of(k)).ok());
    auto r = w.insert(bytes_of(c.bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(r.error().kind(), common::IoError::Kind::kInvalidInput);
    // The refused key left the table intact.
    ASSERT_TRUE(std::move(w).finish().ok());
    auto dict = testing::open_void(out.bytes());
    EXPECT_EQ(dict.num_terms(), c.prefix.size());
  }
}

// Each key has 15 bytes, 7 of prefix and 8 digits. A key coded against the empty key therefore
// needs header 0xF0, whereas inside a block the shared prefix would give a nonzero keep.
TEST(SSTableWriter, EveryBlockStartsWithKeepZeroAndHasAnIndex) {
  std::vector<std::string> keys;
  for (int i = 0; i < 8000; ++i) keys.push_back(fmt::format("prefix-{:08}", i));
  auto t = void_table(keys);
  // fst_len must be nonzero here, unlike in the small one-block and empty tables above, whose
  // footers carry 0.
  const uint64_t fst_len = le64_at(t, t.size() - 28);
  const uint64_t index_offset = le64_at(t, t.size() - 20);
  EXPECT_GT(fst_len, 0u);
  size_t pos = 0;
  int blocks = 0;
  for (;;) {
    const uint32_t len = t[pos] | (t[pos + 1] << 8) | (t[pos + 2] << 16) | (t[pos + 3] << 24);
    // A zero length is the terminator, not an empty block. pos stays on it, so the index has to
    // begin four bytes later.
    if (len == 0) break;
    std::vector<uint8_t> body(t.begin() + pos + 5, t.begin() + pos + 4 + len);
    if (t[pos + 4] == 1) {
      std::vector<uint8_t> plain(1 << 16);
      const size_t n = ZSTD_decompress(plain.data(), plain.size(), body.data(), body.size());
      ASSERT_FALSE(ZSTD_isError(n));
      plain.resize(n);
      body = plain;
    }
    // keep 0 with add 15: header 0xF0.
    EXPECT_EQ(body[0], 0xF0) << "block " << blocks;
    ++blocks;
    pos += 4 + len;
  }
  EXPECT_GT(blocks, 2);
  EXPECT_EQ(pos + 4, index_offset);
}

}  // namespace
}  // namespace fulmex::sstable
