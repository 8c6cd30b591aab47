/*
 * Checks the index from three sides: exact bytes for chosen row sets, query answers against the
 * rows that were written, and refusal of bytes that are cut or inconsistent. Several tests share
 * one path: write_index turns a row list into bytes, open_index reads them back, and
 * expect_answers compares each row and each rank with the list. Row counts sit around the limits
 * of the format, namely 5,120 rows for a dense block, 65,536 rows per block and 65,535 stored
 * blocks.
 */
#include "fulmex/columnar/column_index/optional_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "fulmex/columnar/column_index/column_index_test_util.h"
#include "fulmex/common/vint.h"

namespace fulmex::columnar::column_index {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::OwnedRows;

std::vector<uint8_t> write_index(const std::vector<uint32_t>& rows, uint32_t num_rows) {
  common::VecWriter out;
  EXPECT_TRUE(serialize_optional_index(OwnedRows(rows), num_rows, out).ok());
  return std::move(out).take();
}

// Falls back to the empty index when opening fails, so the caller goes on without calling value()
// on an error; the test still counts as failed.
OptionalIndex open_index(std::vector<uint8_t> bytes) {
  IoResult<OptionalIndex> opened = open_optional_index(OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().to_string());
  return opened.ok() ? std::move(opened).value() : OptionalIndex();
}

std::vector<uint32_t> range_rows(uint32_t from, uint32_t to) {
  std::vector<uint32_t> rows;
  for (uint32_t r = from; r < to; ++r) rows.push_back(r);
  return rows;
}

uint16_t le16_at(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Every answer of the index against the row list it was written from.
void expect_answers(const OptionalIndex& index, const std::vector<uint32_t>& rows, uint32_t num_rows) {
  ASSERT_EQ(index.num_rows(), num_rows);
  ASSERT_EQ(index.num_non_nulls(), rows.size());
  // -1 marks an absent row; signed 64-bit entries keep it apart from every possible u32 rank.
  std::vector<int64_t> rank_of(num_rows, -1);
  for (size_t k = 0; k < rows.size(); ++k) rank_of[rows[k]] = static_cast<int64_t>(k);
  for (uint32_t r = 0; r < num_rows; ++r) {
    std::optional<uint32_t> rank = index.rank_if_exists(r);
    ASSERT_EQ(index.contains(r), rank_of[r] >= 0) << "row " << r;
    ASSERT_EQ(rank.has_value(), rank_of[r] >= 0) << "row " << r;
    if (rank) {
      ASSERT_EQ(*rank, rank_of[r]) << "row " << r;
    }
  }
  OptionalIndexSelectCursor cursor = index.select_cursor();
  for (size_t k = 0; k < rows.size(); ++k) ASSERT_EQ(cursor.select(static_cast<uint32_t>(k)), rows[k]) << k;
}

TEST(OptionalIndexBytes, TwoRowsOfTenIsElevenBytes) {
  std::vector<uint8_t> bytes = write_index({1, 3}, 10);
  // Row count 10 in one byte, positions 1 and 3 as u16, then the record (block 0, count - 1 = 1)
  // and the block count 1: 1 + 4 + 4 + 2 = 11 bytes.
  EXPECT_THAT(bytes, ElementsAre(0x8A, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00));
  expect_answers(open_index(bytes), {1, 3}, 10);
}

// The threshold between the two block forms, and the full block whose
// count only fits the record as count - 1.
TEST(OptionalIndexBytes, BlockFormBySize) {
  struct Case {
    uint32_t present;
    bool dense;
    size_t data_bytes;
  } cases[] = {{5'119, false, 10'238}, {5'120, true, 10'240}, {65'536, true, 10'240}, {1, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.present);
    std::vector<uint32_t> rows = range_rows(0, c.present);
    std::vector<uint8_t> bytes = write_index(rows, 65'536);
    size_t vint = common::VInt::encoded_len(65'536);
    ASSERT_EQ(bytes.size(), vint + c.data_bytes + 4 + 2);
    size_t record = vint + c.data_bytes;
    EXPECT_EQ(le16_at(bytes, record), 0);
    EXPECT_EQ(le16_at(bytes, record + 2), c.present - 1);
    EXPECT_EQ(le16_at(bytes, record + 4), 1);
    OptionalIndex index = open_index(bytes);
    ASSERT_EQ(index.block_metas().size(), 1u);
    EXPECT_EQ(index.block_metas()[0].dense, c.dense);
    expect_answers(index, rows, 65'536);
  }
}

TEST(OptionalIndexBytes, FullBlockLastWordRank) {
  std::vector<uint8_t> bytes = write_index(range_rows(0, 65'536), 65'536);
  size_t last_word = common::VInt::encoded_len(65'536) + 1'023 * 10;
  EXPECT_EQ(common::load_le64(&bytes[last_word]), ~uint64_t{0});
  // The 1,023 full words before it hold 1,023 * 64 = 65,472 rows, the largest rank a word can
  // store.
  EXPECT_EQ(le16_at(bytes, last_word + 8), 65'472);
}

TEST(OptionalIndexBytes, DenseBlockOfFirst5120Rows) {
  std::vector<uint8_t> bytes = write_index(range_rows(0, 5'120), 70'000);
  size_t data = common::VInt::encoded_len(70'000);
  for (uint32_t w = 0; w < 1'024; ++w) {
    SCOPED_TRACE(w);
    // 5,120 rows fill 5,120 / 64 = 80 words. The empty words after them still carry the full count
    // as their rank, which stops a select walk for the last rank, 5,119, at word 79.
    ASSERT_EQ(common::load_le64(&bytes[data + 10 * w]), w < 80 ? ~uint64_t{0} : 0);
    ASSERT_EQ(le16_at(bytes, data + 10 * w + 8), w < 80 ? 64 * w : 5'120);
  }
  // The row count leaves room for block 1, but that block has no rows, so the sole record follows
  // the dense data at once; its second u16 is 5,120 - 1.
  EXPECT_EQ(le16_at(bytes, data + 10'240 + 2), 5'119);
}

TEST(OptionalIndexBytes, RowsOnlyInLastOfFourBlocks) {
  std::vector<uint32_t> rows = {3 * 65'536 + 7, 3 * 65'536 + 9};
  uint32_t num_rows = 4 * 65'536;
  std::vector<uint8_t> bytes = write_index(rows, num_rows);
  // Read from the end: the last two bytes are the block count, and the single record before them
  // starts six bytes from the end with its block id.
  EXPECT_EQ(le16_at(bytes, bytes.size() - 2), 1);
  EXPECT_EQ(le16_at(bytes, bytes.size() - 6), 3);
  OptionalIndex index = open_index(bytes);
  // Blocks 0 to 2 have no records; the reader adds their entries, with no rows and no bytes, so
  // block 3 also starts at rank 0 and offset 0.
  std::vector<BlockMeta> empty(3, BlockMeta{0, 0, 0, false});
  EXPECT_THAT(index.block_metas().first(3), ElementsAreArray(empty));
  EXPECT_EQ(index.block_metas()[3], (BlockMeta{0, 0, 2, false}));
  expect_answers(index, rows, num_rows);
}

TEST(OptionalIndexBytes, NoRowsOverTwoBlocks) {
  std::vector<uint8_t> bytes = write_index({}, 65'537);
  std::vector<uint8_t> expected;
  common::VInt::serialize_into_vec(65'537, expected);
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(bytes, expected);
  OptionalIndex index = open_index(bytes);
  EXPECT_THAT(index.block_metas(), ElementsAre(BlockMeta{}, BlockMeta{}));
  EXPECT_FALSE(index.rank_if_exists(65'536).has_value());
  // A row of a block beyond the last is absent, not a read past the array.
  EXPECT_FALSE(index.rank_if_exists(10 * 65'536).has_value());
  EXPECT_FALSE(index.contains(10 * 65'536));
}

// Random rows with every block form: empty, a handful, both sides of the
// threshold, nearly full, full; the last block partial.
TEST(OptionalIndexProperty, AnswersMatchTheRowsWritten) {
  // A fixed seed gives the same draws on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  const uint32_t per_block[] = {0, 3, 5'119, 5'120, 30'000, 65'535, 65'536};
  for (int round = 0; round < 6; ++round) {
    uint32_t num_blocks = 1 + rng() % 6;
    uint32_t num_rows = (num_blocks - 1) * 65'536 + 1 + rng() % 65'536;
    std::vector<uint32_t> rows;
    for (uint32_t b = 0; b < num_blocks; ++b) {
      uint32_t block_rows = std::min<uint32_t>(65'536, num_rows - b * 65'536);
      uint32_t want = std::min(block_rows, per_block[rng() % std::size(per_block)]);
      // Shuffling all positions and keeping the first `want` picks distinct ones; sorting restores
      // the strictly rising order the writer insists on.
      std::vector<uint32_t> pos = range_rows(0, block_rows);
      std::shuffle(pos.begin(), pos.end(), rng);
      pos.resize(want);
      std::sort(pos.begin(), pos.end());
      for (uint32_t p : pos) rows.push_back(b * 65'536 + p);
    }
    SCOPED_TRACE(round);
    expect_answers(open_index(write_index(rows, num_rows)), rows, num_rows);
  }
}

// A select cursor skipping ranks lands on the same rows as one visiting all.
TEST(OptionalIndexProperty, SelectWithGapsAcrossBlocks) {
  std::vector<uint32_t> rows = range_rows(0, 6'000);                      // dense block 0
  for (uint32_t r = 2 * 65'536; r < 2 * 65'536 + 100; r += 3) rows.push_back(r);  // sparse block 2
  for (uint32_t r = 3 * 65'536; r < 4 * 65'536; r += 2) rows.push_back(r);        // dense block 3
  // Block 1 stays empty, so the cursor has to step from a dense block over an empty one.
  OptionalIndex index = open_index(write_index(rows, 4 * 65'536));
  OptionalIndexSelectCursor cursor = index.select_cursor();
  // The stride varies from 1 to 977 (ranks 0, 1, 3, 7, 15, ...), so ranks rise as the cursor
  // requires but jump within words, across words and across blocks.
  for (uint32_t k = 0; k < rows.size(); k += 1 + k % 977) ASSERT_EQ(cursor.select(k), rows[k]) << k;
}

// One row in each of the 65,536 blocks of the largest segment: the u16
// block count cannot hold it, so writing fails instead of storing 0.
TEST(OptionalIndexBytes, EveryBlockNonEmptyIsRefused) {
  std::vector<uint32_t> rows;
  for (uint32_t b = 0; b < 65'536; ++b) rows.push_back(b * 65'536);
  common::VecWriter out;
  // The largest row, 65,535 * 65,536 = 4,294,901,760, is below the row count, so the refusal comes
  // from the number of blocks and not from a row out of range.
  IoResult<void> written = serialize_optional_index(OwnedRows(rows), 0xFFFF'FFFF, out);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), common::IoError::Kind::kInvalidInput);
  // One block fewer is the largest index that fits.
  rows.pop_back();
  OptionalIndex index = open_index(write_index(rows, 0xFFFF'FFFF));
  ASSERT_EQ(index.num_non_nulls(), 65'535u);
  EXPECT_EQ(index.rank_if_exists(65'534u * 65'536), 65'534u);
  EXPECT_FALSE(index.contains(65'535u * 65'536));
  OptionalIndexSelectCursor cursor = index.select_cursor();
  for (uint32_t k = 0; k < rows.size(); ++k) ASSERT_EQ(cursor.select(k), rows[k]);
}

TEST(OptionalIndexOpen, RejectsMalformedBytes) {
  std::vector<uint8_t> valid = write_index({1, 3}, 10);  // 8A | 01 00 03 00 | 00 00 01 00 | 01 00
  // The messages show which check fires. In the last entry FF 13 is 5,119, a count of 5,120, so
  // the record promises a dense block of 10,240 bytes where there are none; in the one before, a
  // count of 2 needs 4 bytes and finds 2.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"empty", {}, "shorter than the 2-byte block count"},
      {"one byte", {0x00}, "shorter than the 2-byte block count"},
      {"row count cut", {0x05, 0x00, 0x00}, "Reach end of buffer while reading VInt"},
      {"records beyond the body", {0x8A, 0x00, 0x00, 0x01, 0x00}, "block records need"},
      {"block id beyond the rows", {0x8A, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00},
       "names block 1"},
      {"block ids not increasing",
       {0x8A, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00},
       "names block 0"},
      {"block data cut", {0x8A, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}, "describe 4 bytes"},
      {"dense block data missing", {0x8A, 0x00, 0x00, 0xFF, 0x13, 0x01, 0x00}, "describe 10240 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoResult<OptionalIndex> opened = open_optional_index(OwnedBytes(c.bytes));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), common::IoError::Kind::kInvalidData);
    EXPECT_THAT(opened.error().to_string(), HasSubstr(c.message));
  }
  EXPECT_TRUE(open_optional_index(OwnedBytes(valid)).ok());
}

// Every cut of a valid index either fails or opens into something whose
// queries stay inside its bytes (the sanitizer build checks the reads).
TEST(OptionalIndexOpen, TruncationNeverReadsOutOfRange) {
  // 5,200 rows make block 0 dense and row 70,000 puts one position in a sparse block 1, so the
  // cuts fall in both forms, the records and the count.
  std::vector<uint32_t> rows = range_rows(0, 5'200);
  rows.push_back(70'000);
  std::vector<uint8_t> valid = write_index(rows, 70'100);
  for (size_t len = 0; len < valid.size(); ++len) {
    // Each prefix gets a buffer of its own length; a read past the cut then leaves the allocation
    // instead of landing in the rest of the valid bytes.
    IoResult<OptionalIndex> opened = open_optional_index(OwnedBytes(std::vector<uint8_t>(valid.begin(), valid.begin() + len)));
    if (!opened.ok()) continue;
    const OptionalIndex& index = opened.value();
    for (uint32_t r = 0; r < index.num_rows(); r += 97) {
      (void)index.contains(r);
      (void)index.rank_if_exists(r);
    }
  }
}

}  // namespace
}  // namespace fulmex::columnar::column_index
