// Opening and reading damaged or foreign tables: exact error texts, the
// version-2 index, and no crash or out-of-bounds read on any damaged byte.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "fulmex/sstable/dictionary.h"
#include "fulmex/sstable/leb128.h"
#include "fulmex/sstable/test_util.h"

namespace fulmex::sstable {
namespace {

using common::IoError;
using testing::bytes_of;
using testing::le64_at;
using testing::str_of;
using testing::void_table;

std::vector<std::string> random_keys(uint32_t seed, size_t n, size_t len) {
  std::mt19937 rng(seed);
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    std::string k(len, 'a');
    for (auto& ch : k) ch = static_cast<char>('a' + rng() % 26);
    keys.push_back(k);
  }
  // Sorted and without duplicates, so a key's place in the list is its ordinal in the table.
  // Dropping duplicates can leave fewer than n keys; callers count with keys.size().
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Least significant byte first: put_le(out, 2, 4) appends 2, 0, 0, 0.
void put_le(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(SSTableOpen, ErrorTexts) {
  const auto good = void_table({"a", "b"});
  struct Case {
    std::vector<uint8_t> bytes;
    IoError::Kind kind;
    std::string message;
  };
  auto with_version = [&](uint32_t v) {
    auto b = good;
    // Only the lowest of the four version bytes changes, which is enough for numbers below 256.
    b[b.size() - 4] = static_cast<uint8_t>(v);
    return b;
  };
  auto with_index_offset = [&](uint64_t off) {
    auto b = good;
    for (int i = 0; i < 8; ++i) b[b.size() - 20 + i] = static_cast<uint8_t>(off >> (8 * i));
    return b;
  };
  auto with_fst_len = [&](uint64_t len) {
    auto b = good;
    // The transducer length is the last field of the index area, in the eight bytes right before
    // the 20-byte footer.
    for (int i = 0; i < 8; ++i) b[b.size() - 28 + i] = static_cast<uint8_t>(len >> (8 * i));
    return b;
  };
  // The footer starts at len - 20, so an index offset of len - 19 already points into it, and 19
  // bytes in all are one too few for a footer.
  const uint64_t len = good.size();
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(19), IoError::Kind::kUnexpectedEof, "failed to fill whole buffer"},
      {with_version(4), IoError::Kind::kOther,
       "Unsupported sstable version, expected one of [2, 3], found 4"},
      {with_version(1), IoError::Kind::kOther,
       "Unsupported sstable version, expected one of [2, 3], found 1"},
      {with_index_offset(len - 19), IoError::Kind::kInvalidData, "SSTable corruption"},
      {with_index_offset(~uint64_t{0}), IoError::Kind::kInvalidData, "SSTable corruption"},
      // An index area shorter than the transducer length field.
      {with_index_offset(len - 24), IoError::Kind::kInvalidData, "SSTable corruption"},
      {with_fst_len(5), IoError::Kind::kInvalidData, "SSTable corruption"},
      {with_fst_len(1000), IoError::Kind::kInvalidData, "SSTable corruption"},
  };
  for (const auto& c : cases) {
    auto r = VoidSSTable::open(ownedbytes::FileSlice::from(c.bytes));
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // Version 2 over a version-3 index area: the transducer is no block list.
  auto multi = void_table(random_keys(1, 3000, 12));
  multi[multi.size() - 4] = 2;
  auto r = VoidSSTable::open(ownedbytes::FileSlice::from(multi));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "SSTable corruption");
}

TEST(SSTableBlockReader, BlockBoundaries) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<std::string> error;  // nothing: read_block gives false
  };
  // The length field counts the flag byte: 6 is the flag plus five bytes of payload, which open a
  // zstd frame but do not complete it.
  std::vector<uint8_t> zstd_garbage = {6, 0, 0, 0, 1, 0x28, 0xB5, 0x2F, 0xFD, 0x00};
  // No bytes at all end the blocks quietly, but a length field cut after three bytes is an error.
  // In the last two cases the length claims more than is left, such as 9 with three bytes
  // following.
  const std::vector<Case> cases = {
      {{1, 0, 0, 0, 9, 9}, std::nullopt},  // length 1 ends the blocks as 0 does
      {{0, 0, 0, 0}, std::nullopt},
      {{}, std::nullopt},
      {{5, 0, 0}, "failed to read block_len"},
      {{9, 0, 0, 0, 0, 1, 2}, "failed to read block content"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0}, "failed to read block content"},
  };
  for (const auto& c : cases) {
    BlockReader r{ownedbytes::OwnedBytes(c.bytes)};
    auto got = r.read_block();
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_FALSE(*got);
    }
  }
  BlockReader r{ownedbytes::OwnedBytes(zstd_garbage)};
  EXPECT_FALSE(r.read_block().ok());
}

TEST(SSTableBlockReader, RefusesFramesThatDecodePastTheLimit) {
  // A genuine frame of 80 MiB of zeros: a few KiB that must not be inflated.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  const size_t total = 80u << 20;
  // The pledged size is written to the frame header, so the decoded size can be known before
  // anything is inflated. The chunks must add up to exactly this total or zstd reports an error.
  ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, total)));
  std::vector<uint8_t> zeros(1u << 20);
  std::vector<uint8_t> frame(1u << 20);
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  for (size_t fed = 0; fed < total; fed += zeros.size()) {
    ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
    const auto mode = fed + zeros.size() == total ? ZSTD_e_end : ZSTD_e_continue;
    size_t rc;
    do {
      // In continue mode the chunk only has to be consumed. In end mode the result must also reach
      // 0, because any other value means that part of the frame is not written out yet.
      rc = ZSTD_compressStream2(cctx, &out, &in, mode);
      ASSERT_FALSE(ZSTD_isError(rc));
    } while (in.pos < in.size || (mode == ZSTD_e_end && rc != 0));
  }
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  std::vector<uint8_t> block;
  put_le(block, frame.size() + 1, 4);
  block.push_back(1);
  block.insert(block.end(), frame.begin(), frame.end());
  BlockReader r{ownedbytes::OwnedBytes(block)};
  auto got = r.read_block();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), IoError::Kind::kInvalidData);
}

// A test-only writer of the version-2 index values.
class IndexValueWriter final : public ValueWriter {
 public:
  using Value = BlockLocation;
  void write(const BlockLocation& l) { locs_.push_back(l); }
  // The count and the first start come first, then a length and an ordinal step for each location.
  // Ranges 0-100 and 100-180 with first ordinals 0 and 40 give 2, 0, 100, 0, 80, 40. Later starts
  // are not stored, so the ranges must touch, and ordinals must not decrease or the unsigned step
  // wraps.
  void serialize_block(std::vector<uint8_t>& out) const override {
    leb128_append(out, locs_.size());
    leb128_append(out, locs_.empty() ? 0 : locs_[0].byte_range.start);
    // Restarts at 0 for each block, so the first step is the full ordinal and a block can be
    // decoded without the one before it.
    uint64_t ord = 0;
    for (const auto& l : locs_) {
      leb128_append(out, l.byte_range.end - l.byte_range.start);
      leb128_append(out, l.first_ordinal - ord);
      ord = l.first_ordinal;
    }
  }
  void clear() override { locs_.clear(); }

 private:
  std::vector<BlockLocation> locs_;
};

TEST(SSTableOpen, VersionTwoIndexReadsLikeVersionThree) {
  const auto keys = random_keys(5, 60000, 40);
  const auto v3_bytes = void_table(keys);
  auto v3 = testing::open_void(v3_bytes);
  const SSTableIndex& index = *v3.parts().index;

  // The same blocks under a version-2 index of (last key, location).
  common::VecWriter index_out;
  size_t blocks = 0;
  {
    Writer<IndexValueWriter> w(index_out);
    for (uint64_t b = 0;; ++b) {
      auto loc = index.get_block(b);
      if (!loc) break;
      auto next = index.get_block(b + 1);
      // A block ends one ordinal before the next one starts: if block 1 starts at 210, the last
      // key of block 0 has ordinal 209. The last block has no successor and ends at the table's
      // last key.
      const uint64_t last_ord = (next ? next->first_ordinal : v3.num_terms()) - 1;
      std::vector<uint8_t> last_key;
      ASSERT_TRUE(v3.ord_to_term(last_ord, last_key).value());
      ASSERT_TRUE(w.insert(last_key, *loc).ok());
      ++blocks;
    }
    ASSERT_TRUE(std::move(w).finish().ok());
  }
  ASSERT_GT(blocks, 300u);
  const auto& ib = index_out.bytes();
  ASSERT_GT(le64_at(ib, ib.size() - 28), 0u) << "the index spans several blocks";
  // The index offset is also the length of the data area, end-of-blocks marker included.
  const uint64_t data_len = le64_at(v3_bytes, v3_bytes.size() - 20);
  std::vector<uint8_t> v2_bytes(v3_bytes.begin(), v3_bytes.begin() + data_len);
  // The index was written as a table of its own; only its data area is taken, since its own index
  // and footer have no place inside the new file.
  v2_bytes.insert(v2_bytes.end(), ib.begin(), ib.begin() + le64_at(ib, ib.size() - 20));
  // The new footer holds the index offset, the number of keys and the version, 8 + 8 + 4 = 20
  // bytes. The offset stays data_len because the blocks were copied unchanged.
  put_le(v2_bytes, data_len, 8);
  put_le(v2_bytes, keys.size(), 8);
  put_le(v2_bytes, 2, 4);
  auto v2 = testing::open_void(v2_bytes);

  for (size_t j = 0; j < keys.size(); j += 97) {
    ASSERT_EQ(v2.term_ord(bytes_of(keys[j])).value(), std::optional<uint64_t>(j));
    std::vector<uint8_t> term;
    ASSERT_TRUE(v2.ord_to_term(j, term).value());
    ASSERT_EQ(str_of(term), keys[j]);
    // When keys[j] is the last key of its block, its successor lies in the next one, so the
    // narrowed read must still reach that far.
    auto s = v2.range().gt(bytes_of(keys[j])).limit(3).into_stream().value();
    if (j + 1 < keys.size()) {
      ASSERT_TRUE(s.advance());
      EXPECT_EQ(s.term_ord(), j + 1);
      EXPECT_EQ(str_of(s.key()), keys[j + 1]);
    }
  }
  size_t n = 0;
  auto all = v2.stream().value();
  while (all.advance()) ASSERT_EQ(all.term_ord(), n++);
  // The loop also ends on a block error, so the total is what shows that no key was lost.
  EXPECT_EQ(n, keys.size());
}

// A damaged block while streaming ends the stream with its error kept.
TEST(SSTableStream, KeepsTheErrorOfADamagedBlock) {
  const auto keys = random_keys(9, 2000, 12);
  auto bytes = void_table(keys);
  auto dict = testing::open_void(bytes);
  const auto second = dict.parts().index->get_block(1).value();
  // The flag follows the four length bytes. Length and content stay as they were, so opening still
  // succeeds and the damage shows only when this block is decoded.
  bytes[second.byte_range.start + 4] ^= 1;  // flip the compression flag
  auto damaged = testing::open_void(bytes);
  auto s = damaged.stream().value();
  size_t n = 0;
  while (s.advance()) ++n;
  // The first ordinal of block 1 equals the number of keys in block 0: all of those come out, and
  // none from the damaged block.
  EXPECT_EQ(n, second.first_ordinal);
  ASSERT_TRUE(s.error().has_value());
  EXPECT_FALSE(s.advance());
}

TEST(SSTableOpen, DamagedBytesNeverCrash) {
  const auto keys = random_keys(11, 4000, 10);
  common::VecWriter out;
  {
    RangeSSTableWriter w(out);
    uint64_t at = 0;
    for (const auto& k : keys) {
      ASSERT_TRUE(w.insert(bytes_of(k), ByteRange{at, at + 3}).ok());
      at += 3;
    }
    ASSERT_TRUE(std::move(w).finish().ok());
  }
  const auto good = out.bytes();
  // Checks no results, since damaged bytes may still decode to something; the test is that every
  // call returns. A table that fails to open ends the attempt.
  auto exercise = [&](std::vector<uint8_t> bytes) {
    auto d = RangeSSTable::open(ownedbytes::FileSlice::from(std::move(bytes)));
    if (!d.ok()) return;
    if (auto s = d->stream(); s.ok()) {
      // The cap keeps the walk finite when damage makes the table yield more keys than were
      // written.
      for (size_t i = 0; i < keys.size() + 10 && s->advance(); ++i) {
      }
    }
    for (size_t j = 0; j < keys.size(); j += 401) {
      (void)d->get(bytes_of(keys[j]));
      std::vector<uint8_t> term;
      (void)d->ord_to_term(j, term);
      // The limit narrows the bytes read but does not stop the stream, so the loop below needs its
      // own bound.
      if (auto s = d->range().ge(bytes_of(keys[j])).limit(5).into_stream(); s.ok()) {
        for (int i = 0; i < 10 && s->advance(); ++i) {
        }
      }
    }
  };
  // Tries about 400 lengths, starting with the empty file. The added 1 keeps the step above zero
  // for short tables; 40000 bytes would give a step of 101.
  for (size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 400) {
    exercise(std::vector<uint8_t>(good.begin(), good.begin() + cut));
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 400; ++i) {
    auto bad = good;
    // Half the damage lands in the index and footer, where lengths live.
    const size_t tail = 400;
    const size_t at = i % 2 ? good.size() - 1 - rng() % tail : rng() % good.size();
    // The mask lies between 1 and 255, never 0, so the chosen byte really changes. Each round
    // damages one byte of a fresh copy.
    bad[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    exercise(std::move(bad));
  }
}

}  // namespace
}  // namespace fulmex::sstable
