/*
 * Tests the composite format from both sides. Some tests write sections through CompositeWrite
 * onto a scripted sink and reopen the recorded bytes; others assemble tables by hand to reach
 * repeated addresses and damage. The sink shares its record with the test, so the bytes and the
 * log of events remain after close has destroyed the sink. The last two tests cover the writer
 * alone: the errors that close returns and the abort on a repeated address.
 */
#include "fulmex/src/directory/composite_file.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/directory/composite_write.h"
#include "fulmex/src/directory/footer.h"
#include "fulmex/src/directory/footer_proxy.h"
#include "fulmex/src/directory/test_sink.h"

namespace fulmex::directory {
namespace {

using common::IoError;
using ownedbytes::ByteRange;
using ownedbytes::FileSlice;
using testing::ScriptedSink;
using testing::SinkRecord;

using Bytes = std::vector<uint8_t>;

Bytes read_all(const FileSlice& slice) {
  auto bytes = slice.read_bytes();
  EXPECT_TRUE(bytes.ok());
  auto span = bytes->as_span();
  return Bytes(span.begin(), span.end());
}

// A composite writer straight onto a sink (no footer layer), for byte tables.
struct BareChain {
  std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
  // Points into an object that the writer owns, so it may be used only until close, which destroys
  // the sink.
  ScriptedSink* sink;
  std::unique_ptr<CompositeWrite> writer;

  BareChain() {
    auto s = std::make_unique<ScriptedSink>(record);
    // Taken before the move below, after which s is null.
    sink = s.get();
    writer = std::make_unique<CompositeWrite>(std::move(s));
  }
};

TEST(CompositeFileTest, EmptyFileIsFiveBytesAndOpensToNoSections) {
  BareChain c;
  ASSERT_TRUE(std::move(*c.writer).close().ok());
  // The count 0 is the single byte 0x80, as the high bit marks the last byte of a VInt. The table
  // is thus 1 byte long, and the length after it is 1 in little-endian form.
  EXPECT_EQ(c.record->bytes, (Bytes{0x80, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(c.record->log, (std::vector<std::string>{"terminate", "destroyed"}));

  auto file = CompositeFile::open(FileSlice::from(c.record->bytes));
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_TRUE(file->sections().empty());
  EXPECT_FALSE(file->open_read(0).has_value());
  EXPECT_FALSE(CompositeFile::empty().open_read_with_idx(0, 0).has_value());
}

TEST(CompositeFileTest, TwoSectionExampleByteForByte) {
  const Bytes ten = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  BareChain c;
  ASSERT_TRUE(c.writer->begin_section(0).write_all(ten).ok());
  // Begun without writing a byte: the section still gets a table entry and must be found on
  // reading.
  c.writer->begin_section(3);
  ASSERT_TRUE(std::move(*c.writer).close().ok());

  Bytes expected = ten;
  // The count 2 comes first, then delta 0, field 0, idx 0, then delta 10 (0x8A), field 3, idx 0.
  // The table takes 1 + 6 + 6 = 13 bytes, hence the closing 0x0D.
  expected.insert(expected.end(), {0x82,                                //
                                   0x80, 0x00, 0x00, 0x00, 0x00, 0x80,  //
                                   0x8A, 0x03, 0x00, 0x00, 0x00, 0x80,  //
                                   0x0D, 0x00, 0x00, 0x00});
  EXPECT_EQ(c.record->bytes, expected);

  auto file = CompositeFile::open(FileSlice::from(c.record->bytes));
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  auto first = file->open_read(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(read_all(*first), ten);
  auto second = file->open_read(3);
  ASSERT_TRUE(second.has_value());
  // An empty section is present with a range of no length, unlike the addresses below, which give
  // nullopt.
  EXPECT_EQ(second->range(), (ByteRange{10, 10}));
  // Addresses not in the table give nothing.
  EXPECT_FALSE(file->open_read(1).has_value());
  EXPECT_FALSE(file->open_read_with_idx(0, 1).has_value());
}

TEST(CompositeFileTest, RoundTripThroughTheFooterKeepsBegunOrder) {
  auto record = std::make_shared<SinkRecord>();
  auto sink = std::make_unique<ScriptedSink>(record);
  sink->chunk = 5;  // short writes all the way down
  CompositeWrite writer(std::make_unique<FooterProxy>(std::move(sink)));

  // Fields out of order, one with a second idx, one large section whose
  // offset delta needs a multi-byte VInt.
  const Bytes big(100'000, 0xAB);
  ASSERT_TRUE(writer.begin_section(7).write_all(Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(writer.begin_section(2).write_all(big).ok());
  ASSERT_TRUE(writer.begin_section(FileAddr{7, 1}).write_all(Bytes{4}).ok());
  ASSERT_TRUE(writer.begin_section(FileAddr{0xFFFFFFFF, 1ull << 40}).write_all(Bytes{5, 6}).ok());
  // Before close only section bytes count: 3 + 100,000 + 1 + 2.
  EXPECT_EQ(writer.bytes_written(), 100'006u);
  ASSERT_TRUE(std::move(writer).close().ok());

  // The footer has to come off first, because opening looks for the table length in the last 4
  // bytes of what it is given.
  auto footed = Footer::extract_footer(FileSlice::from(record->bytes));
  ASSERT_TRUE(footed.ok()) << footed.error().to_string();
  ASSERT_TRUE(verify_crc(footed->second, footed->first).ok());
  auto file = CompositeFile::open(footed->second);
  ASSERT_TRUE(file.ok()) << file.error().to_string();

  EXPECT_EQ(read_all(*file->open_read(7)), (Bytes{1, 2, 3}));
  EXPECT_EQ(read_all(*file->open_read(2)), big);
  EXPECT_EQ(read_all(*file->open_read_with_idx(7, 1)), Bytes{4});
  EXPECT_EQ(read_all(*file->open_read_with_idx(0xFFFFFFFF, 1ull << 40)), (Bytes{5, 6}));
  EXPECT_EQ(file->sections().size(), 4u);
  // Field 2 was begun second, so it starts after the 3 bytes of field 7. The map lists sections by
  // address, but their ranges keep the order of writing.
  EXPECT_EQ(file->sections().at(FileAddr{2, 0}), (ByteRange{3, 100'003}));
}

// A body from raw section bytes and raw table bytes, the length appended.
Bytes with_table(Bytes sections, const Bytes& table) {
  sections.insert(sections.end(), table.begin(), table.end());
  // Appends the table size lowest byte first. The size matches even when the table itself is
  // damaged, so such cases get past the length check and fail inside the entries.
  for (int shift = 0; shift < 32; shift += 8) {
    sections.push_back(static_cast<uint8_t>(table.size() >> shift));
  }
  return sections;
}

// The table is written by hand because the writer aborts on a repeated address. Its deltas 0 and 2
// and the table start 4 give two ranges, and the map keeps the second.
TEST(CompositeFileTest, LaterEntryWinsWhenAnAddressRepeats) {
  // field 1 at [0, 2), then field 1 again at [2, 4).
  Bytes body = with_table({1, 2, 3, 4}, {0x82, 0x80, 1, 0, 0, 0, 0x80, 0x82, 1, 0, 0, 0, 0x80});
  auto file = CompositeFile::open(FileSlice::from(body));
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_EQ(read_all(*file->open_read(1)), (Bytes{3, 4}));
}

struct CorruptCase {
  const char* name;
  Bytes body;
  FulmexError::Kind kind;
  std::string message;  // the I/O error's text, or the corruption comment
};

TEST(CompositeFileTest, OpenRefusesDamagedTables) {
  // In the wrapping case the first delta is 1 and the second is 2^64 - 1 (nine 0x7F bytes, then
  // 0x81), whose sum would wrap to 0 and look valid; compared with the 1 byte left before the
  // table, the delta is refused. In the last case one whole entry follows the count, so reading
  // fails at the delta of the second entry.
  const std::vector<CorruptCase> cases = {
      {"too short for a length", {0x80, 0x01, 0x00}, FulmexError::Kind::kDataCorruption,
       "Composite file: 3 bytes are too few to hold the table length"},
      {"table length beyond content", {0x80, 0x06, 0x00, 0x00, 0x00},
       FulmexError::Kind::kDataCorruption,
       "Composite file: the table length 6 exceeds the 1 bytes before it"},
      {"length field with a huge value", {0xFF, 0xFF, 0xFF, 0xFF},
       FulmexError::Kind::kDataCorruption,
       "Composite file: the table length 4294967295 exceeds the 0 bytes before it"},
      {"offset past table start", with_table({1, 2}, {0x81, 0x83, 0, 0, 0, 0, 0x80}),
       FulmexError::Kind::kDataCorruption,
       "Composite file: entry 0 starts past the table start 2"},
      {"second offset past table start",
       with_table({1, 2}, {0x82, 0x80, 0, 0, 0, 0, 0x80, 0x83, 1, 0, 0, 0, 0x80}),
       FulmexError::Kind::kDataCorruption,
       "Composite file: entry 1 starts past the table start 2"},
      {"delta that would wrap the offset",
       with_table({1, 2},
                  {0x82, 0x81, 0, 0, 0, 0, 0x80,                                            //
                   0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 1, 0, 0, 0, 0x80}),
       FulmexError::Kind::kDataCorruption,
       "Composite file: entry 1 starts past the table start 2"},
      {"empty table", with_table({}, {}), FulmexError::Kind::kIoError,
       "Reach end of buffer while reading VInt"},
      {"delta cut off", with_table({}, {0x81, 0x00}), FulmexError::Kind::kIoError,
       "Reach end of buffer while reading VInt"},
      {"field cut off", with_table({}, {0x81, 0x80, 0, 0}), FulmexError::Kind::kIoError,
       "failed to fill whole buffer"},
      {"idx cut off", with_table({}, {0x81, 0x80, 0, 0, 0, 0}), FulmexError::Kind::kIoError,
       "Reach end of buffer while reading VInt"},
      // A count of 2^63 must fail on the missing entries, not allocate for them.
      {"count far beyond the entries",
       with_table({}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x80, 0, 0, 0, 0, 0x80}),
       FulmexError::Kind::kIoError, "Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = CompositeFile::open(FileSlice::from(c.body));
    ASSERT_FALSE(file.ok());
    // An assertion that ends the test, because the accessor used next depends on the kind.
    ASSERT_EQ(file.error().kind(), c.kind) << file.error().to_string();
    if (c.kind == FulmexError::Kind::kIoError) {
      EXPECT_EQ(file.error().io_error()->to_string(), c.message);
    } else {
      EXPECT_EQ(file.error().data_corruption()->comment, c.message);
    }
  }
  // The u32 cut-off keeps its own kind for callers that branch on it.
  auto cut = CompositeFile::open(FileSlice::from(with_table({}, {0x81, 0x80, 0, 0})));
  EXPECT_EQ(cut.error().io_error()->kind(), IoError::Kind::kUnexpectedEof);
}

TEST(CompositeWriteTest, CloseReturnsTheFirstErrorAndReleasesTheWriter) {
  {
    SCOPED_TRACE("table write fails");
    BareChain c;
    ASSERT_TRUE(c.writer->begin_section(0).write_all(Bytes{1}).ok());
    c.sink->failing_calls = {1};
    auto r = std::move(*c.writer).close();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "disk full");
    // The log has no "terminate": after the failed write, close skips that step but still destroys
    // the sink.
    EXPECT_EQ(c.record->log, (std::vector<std::string>{"destroyed"}));
  }
  {
    SCOPED_TRACE("termination fails");
    BareChain c;
    c.sink->terminate_error = IoError(IoError::Kind::kOther, "fsync failed");
    auto r = std::move(*c.writer).close();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "fsync failed");
    // Here termination was reached and failed; its error comes back and the sink is destroyed all
    // the same.
    EXPECT_EQ(c.record->log, (std::vector<std::string>{"terminate", "destroyed"}));
  }
}

TEST(CompositeWriteDeathTest, BeginningAnAddressTwiceAborts) {
  // The threadsafe style runs the test binary anew for the child process instead of going on from
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A bare field number means idx 0, so both calls name the same address. The expected text is a
  // regular expression, which is why its parentheses are escaped.
  EXPECT_DEATH(
      {
        BareChain c;
        c.writer->begin_section(4);
        c.writer->begin_section(FileAddr{4, 0});
      },
      "section \\(field 4, idx 0\\) begun twice");
}

}  // namespace
}  // namespace fulmex::directory
