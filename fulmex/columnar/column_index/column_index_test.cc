/*
 * Tests the column index format by writing columns from per-row value counts, opening the bytes
 * and asking each row for its value range. Small columns pin exact bytes and offsets for each
 * cardinality, and random ones round-trip in both format versions. Damaged input has to come back
 * as an error of the right kind, and a writer that runs out of room has to have its error passed
 * on. The expect_counts helper is the common check: it recomputes each range from a running total
 * of the counts.
 */
#include "fulmex/columnar/column_index/column_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "fulmex/columnar/column_index/column_index_test_util.h"

namespace fulmex::columnar::column_index {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::column_of;
using testing::fresh_index;
using testing::open_bytes;
using testing::rows_of;
using testing::serialize_to_bytes;
using testing::v1_multivalued_bytes;

// Each row's answers against the counts the column was written from.
void expect_counts(const ColumnIndex& index, const std::vector<uint32_t>& counts) {
  // Number of values in the rows before r. For counts 2, 0, 0, 0, 0, 3 it is 2 at row 5, whose
  // range is then 2..5.
  uint32_t start = 0;
  for (uint32_t r = 0; r < counts.size(); ++r) {
    RowRange range = index.value_row_ids(r);
    // A fatal assertion in this helper ends the helper alone; the calling test goes on.
    ASSERT_EQ(index.has_value(r), counts[r] > 0) << "row " << r;
    if (counts[r] == 0) {
      // Empty; a version-1 row keeps its offset (start..start).
      ASSERT_TRUE(range.empty()) << "row " << r;
    } else {
      ASSERT_EQ(range, (RowRange{start, start + counts[r]})) << "row " << r;
    }
    start += counts[r];
  }
}

// No row count is stored, as every row maps to the value with its own number.
TEST(ColumnIndexBytes, FullIsOneZeroByteInBothVersions) {
  std::vector<uint8_t> bytes = serialize_to_bytes(SerializableFullIndex{});
  EXPECT_THAT(bytes, ElementsAre(0x00));
  for (uint32_t version : {1u, 2u}) {
    ColumnIndex index = open_bytes(bytes, version);
    EXPECT_EQ(index.get_cardinality(), Cardinality::kFull);
    // Row 7 is answered from its number alone: 7..8.
    EXPECT_EQ(index.value_row_ids(7), (RowRange{7, 8}));
  }
}

// After the code byte come the row count, 5 with the high bit set, and a two-byte block count of
// 0. The row count survives although no row is listed.
TEST(ColumnIndexBytes, OptionalWithoutRows) {
  std::vector<uint8_t> bytes = serialize_to_bytes(SerializableOptionalIndex{rows_of({}), 5});
  EXPECT_THAT(bytes, ElementsAre(0x01, 0x85, 0x00, 0x00));
  ColumnIndex index = open_bytes(bytes, 2);
  EXPECT_EQ(index.get_cardinality(), Cardinality::kOptional);
  expect_counts(index, {0, 0, 0, 0, 0});
}

TEST(ColumnIndexBytes, MultivaluedWithoutValues) {
  std::vector<uint32_t> counts(4, 0);
  std::vector<uint8_t> bytes = serialize_to_bytes(fresh_index(Cardinality::kMultivalued, counts));
  // Code, the optional index (row count, no blocks), the offsets column, the
  // optional index's length.
  ASSERT_GE(bytes.size(), 1u + 3 + 4);
  // The same empty optional index as for an optional column, here with 4 rows behind code 2.
  EXPECT_THAT(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), ElementsAre(0x02, 0x84, 0x00, 0x00));
  // The optional part is the three bytes 0x84, 0x00, 0x00, so its length is 3, stored low byte
  // first.
  EXPECT_THAT(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), ElementsAre(3, 0, 0, 0));
  ColumnIndex index = open_bytes(bytes, 2);
  const auto& mv = std::get<MultivaluedIndexV2>(index.form());
  // Offsets have one entry more than rows with values, so a column without values still stores the
  // single offset 0.
  ASSERT_EQ(mv.start_index->num_vals(), 1u);
  EXPECT_EQ(mv.start_index->get_val(0), 0u);
  expect_counts(index, counts);
}

// The range of a version-2 row comes from its rank, not its row id.
TEST(ColumnIndexBytes, MultivaluedV2RangeByRank) {
  std::vector<uint32_t> counts = {2, 0, 0, 0, 0, 3};
  ColumnIndex index = column_of(Cardinality::kMultivalued, counts, 2);
  const auto& mv = std::get<MultivaluedIndexV2>(index.form());
  // Two rows with values give the offsets 0, 2, 5.
  ASSERT_EQ(mv.start_index->num_vals(), 3u);
  EXPECT_EQ(mv.start_index->get_val(2), 5u);
  // Row 5 is the second row with values, rank 1, so its range runs from offset 1 to offset 2:
  // 2..5. Using the row id as subscript would go past the three offsets.
  EXPECT_EQ(index.value_row_ids(5), (RowRange{2, 5}));
  expect_counts(index, counts);
}

// Code, optional index, start-offset blob (bitpacked 0, 2, 5 at width 3),
// then the optional index's length.
TEST(ColumnIndexBytes, MultivaluedV2Layout) {
  std::vector<uint8_t> bytes = serialize_to_bytes(fresh_index(Cardinality::kMultivalued, {2, 0, 0, 0, 0, 3}));
  // The packed offsets are 0 + (2 << 3) + (5 << 6) = 336, or 0x150, stored as 0x50, 0x01. The
  // closing 0x0B counts the 11 bytes of the optional index, from 0x86 up to the offsets blob.
  EXPECT_THAT(bytes, ElementsAre(0x02, 0x86, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x80,
                                 0x81, 0x85, 0x83, 0x50, 0x01, 0x0B, 0x00, 0x00, 0x00));
}

TEST(ColumnIndexBytes, MultivaluedV1EmptyRowsAndRowsBeyondOffsets) {
  std::vector<uint32_t> counts = {1, 0, 2, 0};
  // Version 1 stores an offset for every row, here 0, 1, 1, 3, 3, so an empty row shows as two
  // equal neighbours.
  ColumnIndex index = open_bytes(v1_multivalued_bytes(counts), 1);
  expect_counts(index, counts);
  // Row 4 is the edge: its subscript hits the final total, but there is no next offset to end a
  // range. Row 5 lies past all the offsets.
  for (uint32_t beyond : {4u, 5u, 1'000'000u}) {
    EXPECT_FALSE(index.has_value(beyond));
    EXPECT_EQ(index.value_row_ids(beyond), RowRange{});
  }
}

TEST(ColumnIndexOpen, Errors) {
  std::vector<uint8_t> v2 = serialize_to_bytes(fresh_index(Cardinality::kMultivalued, {2, 0, 1}));
  std::vector<uint8_t> long_len = v2;
  // Overwrites the low byte of the trailing length, which then claims at least 255 bytes, more
  // than the buffer holds.
  long_len[long_len.size() - 4] = 0xFF;
  // An optional part of 2 present rows over offsets for only one of them.
  std::vector<uint8_t> short_offsets = serialize_to_bytes(SerializableMultivalueIndex{
      SerializableOptionalIndex{rows_of({0, 2}), 3}, rows_of({0, 2})});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t version;
    common::IoError::Kind kind;
    // Matched as a part of the error text, so a case can name just the words that identify its
    // failure.
    const char* message;
  } cases[] = {
      {"empty", {}, 2, common::IoError::Kind::kUnexpectedEof, "Failed to deserialize column index. Empty buffer."},
      {"code 3", {0x03}, 2, common::IoError::Kind::kInvalidData, "Invalid data"},
      {"code 3 in v1", {0x03, 0x00}, 1, common::IoError::Kind::kInvalidData, "Invalid data"},
      {"unknown version", {0x00}, 3, common::IoError::Kind::kInvalidData, "Unsupported columnar format version 3"},
      {"v2 without its length", {0x02, 0x01, 0x00}, 2, common::IoError::Kind::kInvalidData, "no room for its 4-byte"},
      {"v2 length past its bytes", long_len, 2, common::IoError::Kind::kInvalidData, "only"},
      {"v2 offsets fewer than rows", short_offsets, 2, common::IoError::Kind::kInvalidData, "need 3 start offsets"},
      {"optional cut", {0x01, 0x8A}, 2, common::IoError::Kind::kInvalidData, "2-byte block count"},
      {"v1 offsets missing", {0x02}, 1, common::IoError::Kind::kInvalidData, "Failed to read codec type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IoResult<ColumnIndex> opened = open_column_index(OwnedBytes(c.bytes), c.version);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), c.kind);
    // Kind and text are both checked because several cases share kInvalidData and differ in the
    // message.
    EXPECT_THAT(opened.error().to_string(), HasSubstr(c.message));
  }
  // Every cut of a valid multivalued index is refused or stays in bounds.
  for (size_t len = 0; len < v2.size(); ++len) {
    IoResult<ColumnIndex> opened =
        open_column_index(OwnedBytes(std::vector<uint8_t>(v2.begin(), v2.begin() + len)), 2);
    // A cut may still open, because the last four bytes it keeps are then taken for the length.
    // Its answers are not compared, only requested, so that the reads take place.
    if (opened.ok()) {
      for (uint32_t r = 0; r < 3; ++r) (void)opened.value().value_row_ids(r);
    }
  }
}

// Random columns of every cardinality, written and opened in both versions.
TEST(ColumnIndexProperty, RoundTripsEveryCardinality) {
  std::mt19937 rng(4105);
  for (int round = 0; round < 40; ++round) {
    // A third of the rounds use 0 to 7 rows, the others up to 149,999.
    uint32_t num_rows = rng() % 3 == 0 ? rng() % 8 : rng() % 150'000;
    Cardinality cardinality = static_cast<Cardinality>(rng() % 3);
    uint32_t density = rng() % 100;
    std::vector<uint32_t> counts(num_rows);
    for (uint32_t& c : counts) {
      bool present = cardinality == Cardinality::kFull || rng() % 100 < density;
      // Unlike in the merge test, a present multivalued row holds 1 to 4 values, so density alone
      // decides which rows are empty.
      c = !present ? 0 : cardinality == Cardinality::kMultivalued ? 1 + rng() % 4 : 1;
    }
    // The version changes the written layout for multivalued columns alone; full and optional ones
    // are the same bytes opened under both versions.
    for (uint32_t version : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " version " << version << " rows " << num_rows
                                        << " cardinality " << int(cardinality));
      ColumnIndex index = column_of(cardinality, counts, version);
      ASSERT_EQ(index.get_cardinality(), cardinality);
      expect_counts(index, counts);
    }
  }
}

TEST(ColumnIndexMisc, EmptyIndexCardinalityAndAnswers) {
  // Without rows none lacks a value, so the index counts as full and does not widen a merge.
  EXPECT_EQ(ColumnIndex::empty(0).get_cardinality(), Cardinality::kFull);
  ColumnIndex empty = ColumnIndex::empty(10);
  // With rows, each of them lacks a value, which takes an optional column.
  EXPECT_EQ(empty.get_cardinality(), Cardinality::kOptional);
  EXPECT_FALSE(empty.has_value(3));
  EXPECT_EQ(empty.value_row_ids(3), RowRange{});
}

// A writer that fails after a number of bytes: the error comes back at once.
class FailingWriter final : public common::Write {
 public:
  // Takes the number of bytes accepted before writes start to fail.
  explicit FailingWriter(size_t room) : room_(room) {}
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    // A refused write uses up no room, so a later, smaller one could still succeed. A serializer
    // that carried on after the error might thus report success, which the test would notice.
    if (bytes.size() > room_) return common::IoError(common::IoError::Kind::kOther, "disk full");
    room_ -= bytes.size();
    return bytes.size();
  }
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    // Hands the error on unchanged; a write that succeeds has taken all the bytes, so no loop is
    // needed.
    VORN_RETURN_IF_ERROR(write(bytes));
    return {};
  }
  // Succeeds every time, so the errors seen in the test come from writing.
  IoResult<void> flush() override { return {}; }

 private:
  size_t room_;
};

TEST(ColumnIndexMisc, WriteErrorsAreReturned) {
  // The size of a complete write bounds the loop: with that much room the writer would not fail.
  size_t full_size = serialize_to_bytes(fresh_index(Cardinality::kMultivalued, {1, 2, 0, 3})).size();
  // Raising the room byte by byte moves the failure through the successive writes, down to the
  // trailing length.
  for (size_t room = 0; room < full_size; ++room) {
    FailingWriter out(room);
    IoResult<uint32_t> written = serialize_column_index(fresh_index(Cardinality::kMultivalued, {1, 2, 0, 3}), out);
    ASSERT_FALSE(written.ok()) << room;
    // The text must be the writer's own, neither replaced nor wrapped on the way up.
    EXPECT_EQ(written.error().to_string(), "disk full");
  }
}

}  // namespace
}  // namespace fulmex::columnar::column_index
