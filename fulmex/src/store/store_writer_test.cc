/*
 * Writes stores into an in-memory file, then reads them back to compare records, checkpoints and,
 * in places, exact bytes. The round-trip tests loop over both compressors with and without the
 * compressor thread, since callers should see the same store in each mode. The failure tests make
 * the file refuse writes from its first call and follow where the error surfaces: at a send, at a
 * later call or at close. A shared record of the file outlives the writer, so it can be inspected
 * after close or destruction.
 */
#include "fulmex/src/store/store_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fulmex/src/document/compact_doc.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/store/test_store.h"

namespace fulmex::store {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::FileRecord;
using testing::MemoryFile;
using testing::open_store;
using testing::read_all;
using testing::StoreOptions;
using testing::write_raw_store;

// The same seed gives the same records on each run, so the checkpoint counts expected below don't
// vary.
std::vector<Bytes> random_records(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    // Mostly small records, some larger than a block, some empty.
    size_t len = rng() % 10 == 0 ? rng() % 3000 : rng() % 120;
    Bytes r(len);
    // Letters from a small alphabet so that LZ4 has something to find.
    for (auto& b : r) b = static_cast<uint8_t>('a' + rng() % 6);
    out.push_back(std::move(r));
  }
  return out;
}

struct Mode {
  Compressor compressor;
  bool dedicated_thread;
};
const Mode kModes[] = {{Compressor::kNone, false},
                       {Compressor::kNone, true},
                       {Compressor::kLz4, false},
                       {Compressor::kLz4, true}};

TEST(StoreWriterTest, RandomDocumentsRoundTripInEveryMode) {
  const std::vector<Bytes> records = random_records(3000, 7);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(std::string(index::compressor_name(m.compressor)) +
                 (m.dedicated_thread ? " thread" : " inline"));
    const Bytes body = write_raw_store(records, StoreOptions{m.compressor, 1024, m.dedicated_thread});
    const StoreReader reader = open_store(body, 4);
    EXPECT_EQ(reader.compressor(), m.compressor);
    const auto cps = testing::all_checkpoints(reader.skip_index());
    // Records average about 200 bytes (a tenth near 1,500, the rest near 60), so 3,000 of them
    // make roughly 600,000 bytes. With a limit of 1,024 that leaves far more than 64 blocks, even
    // though large records overshoot it.
    EXPECT_GT(cps.size(), 64u);  // three layers at least
    EXPECT_GE(reader.skip_index().layers().size(), 3u);
    // The end of a checkpoint is exclusive, so the last one equals the document count.
    EXPECT_EQ(cps.back().doc_end, records.size());
    EXPECT_EQ(read_all(reader), records);
    // Random access by id, including the first and the last document; the pass above only reads in
    // sequence.
    for (uint32_t d : {0u, 1u, 500u, 1234u, 2999u}) {
      auto got = reader.get(d);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(Bytes(got->as_span().begin(), got->as_span().end()), records[d]);
    }
  }
}

// Compares whole files, so moving compression to the thread may change neither the block
// boundaries nor the block bytes, the skip index or the footer.
TEST(StoreWriterTest, BothThreadModesWriteIdenticalFiles) {
  const std::vector<Bytes> records = random_records(500, 11);
  for (Compressor c : {Compressor::kNone, Compressor::kLz4}) {
    EXPECT_EQ(write_raw_store(records, StoreOptions{c, 2048, false}),
              write_raw_store(records, StoreOptions{c, 2048, true}));
  }
}

TEST(StoreWriterTest, FlushRuleChargesEightBytesPerDocument) {
  // 156-byte records: after 99 documents 15,444 + 792 <= 16,384; the 100th
  // brings the records to 15,600 (over 15,584) and closes the block.
  const Bytes body = write_raw_store(std::vector<Bytes>(150, Bytes(156, 'q')),
                                     StoreOptions{Compressor::kNone, 16384, false});
  const auto cps = testing::all_checkpoints(open_store(body).skip_index());
  ASSERT_EQ(cps.size(), 2u);
  // The block holds 15,600 record bytes, 100 offsets of 4 bytes and the 4-byte count, 16,004 in
  // all. The limit test charged 800 for the offsets instead of 400: 15,600 + 800 = 16,400, over
  // 16,384.
  EXPECT_EQ(cps[0], (Checkpoint{0, 100, 0, 100 * 156 + 400 + 4}));
  EXPECT_EQ(cps[1].doc_start, 100u);
  // The other 50 documents come to 7,800 + 400 = 8,200, under the limit, so it is close that
  // writes them.
  EXPECT_EQ(cps[1].doc_end, 150u);
}

// With a limit of 300, the first record counts 10 + 8 = 18 and stays open. The second brings it to
// 510 + 16 = 526 and closes the block. The third alone counts 400 + 8 = 408 and closes the next
// one; the last, at 5 + 8 = 13, waits for close.
TEST(StoreWriterTest, LargeDocumentEndsItsBlock) {
  const std::vector<Bytes> records = {Bytes(10, 'a'), Bytes(500, 'b'), Bytes(400, 'c'), Bytes(5, 'd')};
  const Bytes body = write_raw_store(records, StoreOptions{Compressor::kNone, 300, false});
  const StoreReader reader = open_store(body);
  const auto cps = testing::all_checkpoints(reader.skip_index());
  // The large one joins the current block and finishes it; stored into an
  // empty block it is alone.
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[0].doc_start, 0u);
  EXPECT_EQ(cps[0].doc_end, 2u);
  EXPECT_EQ(cps[1].doc_end, 3u);
  EXPECT_EQ(cps[2].doc_end, 4u);
  EXPECT_EQ(read_all(reader), records);
}

TEST(StoreWriterTest, StoreDocumentWritesStoredValuesOnly) {
  schema::SchemaBuilder builder;
  const schema::Field title = builder.add_text_field("title", schema::TextOptions().set_stored()).value();
  // Not marked stored, so its value 5 must not show up in the record, nor in the count of values.
  const schema::Field hidden = builder.add_u64_field("hidden", schema::NumericOptions()).value();
  const schema::Field count = builder.add_u64_field("count", schema::NumericOptions().set_stored()).value();
  const schema::Schema schema = std::move(builder).build();

  document::CompactDoc doc;
  ASSERT_TRUE(doc.add_text(title, "hi").ok());
  ASSERT_TRUE(doc.add_u64(hidden, 5).ok());
  ASSERT_TRUE(doc.add_u64(count, 258).ok());

  for (const Mode& m : kModes) {
    auto file = std::make_shared<FileRecord>();
    auto writer = StoreWriter::create(std::make_unique<MemoryFile>(file), m.compressor, 16384,
                                      m.dedicated_thread);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->store_document(doc, schema).ok());
    // A document without values still takes an id and a record of its own.
    ASSERT_TRUE(writer->store_document(document::CompactDoc(), schema).ok());
    EXPECT_GT(writer->mem_usage(), 0u);
    ASSERT_TRUE(std::move(*writer).close().ok());
    // VInt 2 values; field 0 as u32, Str code 0, VInt length 2, "hi"; field
    // 2, U64 code 1, 258 as u64 LE. The empty document is VInt 0.
    const Bytes first = {0x82, 0, 0, 0, 0, 0, 0x82, 'h', 'i', 2, 0, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0};
    // The high bit marks the last byte of a VInt, hence 0x82 for 2 and 0x80 for 0. 258 is 1 * 256
    // + 2, so its little-endian bytes start 2, 1.
    EXPECT_EQ(read_all(open_store(file->bytes)), (std::vector<Bytes>{first, Bytes{0x80}}));
  }
}

Bytes to_vec(const ownedbytes::OwnedBytes& b) { return Bytes(b.as_span().begin(), b.as_span().end()); }

// 10 documents in 2 blocks (uncompressed: exactly 2,500 bytes each, 4
// records of 495 bytes, one of 496, 24 bytes of offsets and count), then a
// stacked store.
TEST(StoreWriterTest, StackedStoreFollowsWithShiftedCheckpoints) {
  // Four records count 1,980 + 32 = 2,012 against the limit of 2,500. The fifth brings that to
  // 2,476 + 40 = 2,516 and closes the block, so both head blocks are already sent when the
  // stacking starts.
  std::vector<Bytes> head;
  for (int b = 0; b < 2; ++b) {
    for (int i = 0; i < 4; ++i) head.push_back(Bytes(495, static_cast<uint8_t>('a' + b)));
    head.push_back(Bytes(496, 'z'));
  }
  const std::vector<Bytes> tail = random_records(200, 3);
  for (const Mode& m : kModes) {
    SCOPED_TRACE(std::string(index::compressor_name(m.compressor)) +
                 (m.dedicated_thread ? " thread" : " inline"));
    // Uses the target's compressor, as stacking refuses a different one, and a small limit so that
    // there are many blocks to shift.
    const StoreReader source =
        open_store(write_raw_store(tail, StoreOptions{m.compressor, 512, false}));
    const Bytes source_data = to_vec(source.data_section().value());
    const auto source_cps = testing::all_checkpoints(source.skip_index());
    ASSERT_GE(source_cps.size(), 6u);

    auto file = std::make_shared<FileRecord>();
    auto writer = StoreWriter::create(std::make_unique<MemoryFile>(file), m.compressor, 2500,
                                      m.dedicated_thread);
    ASSERT_TRUE(writer.ok());
    for (const Bytes& r : head) ASSERT_TRUE(writer->store_raw_document(r).ok());
    ASSERT_TRUE(writer->stack_store(source).ok());
    // Stored after the stacked blocks, it starts a new block and gets id 210, after 10 head and
    // 200 tail documents.
    ASSERT_TRUE(writer->store_raw_document(Bytes{'!'}).ok());
    ASSERT_TRUE(std::move(*writer).close().ok());

    const StoreReader merged = open_store(file->bytes);
    const auto cps = testing::all_checkpoints(merged.skip_index());
    // Two head blocks, the source's blocks one for one, and the block of the final record.
    // Stacking adds no block of its own because nothing was pending.
    ASSERT_EQ(cps.size(), 2 + source_cps.size() + 1);
    EXPECT_EQ(cps[1].doc_end, 10u);
    const uint64_t shift = cps[1].byte_end;
    // Only uncompressed blocks have a size known in advance; with LZ4 the shift is taken from the
    // file.
    if (m.compressor == Compressor::kNone) {
      EXPECT_EQ(shift, 5000u);
    }
    for (size_t i = 0; i < source_cps.size(); ++i) {
      const Checkpoint& s = source_cps[i];
      // Document ranges move by the 10 head documents, byte ranges by the size of the two head
      // blocks.
      EXPECT_EQ(cps[2 + i], (Checkpoint{s.doc_start + 10, s.doc_end + 10, s.byte_start + shift,
                                        s.byte_end + shift}));
    }
    const Bytes data = to_vec(merged.data_section().value());
    // The stacked blocks must arrive byte for byte, not decompressed and packed again.
    EXPECT_EQ(Bytes(data.begin() + shift, data.begin() + shift + source_data.size()), source_data);

    std::vector<Bytes> expected = head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected.push_back(Bytes{'!'});
    EXPECT_EQ(read_all(merged), expected);
  }
}

TEST(StoreWriterTest, StackingAnotherCompressorIsRefused) {
  const StoreReader none = open_store(write_raw_store({Bytes(3, 'x')}, StoreOptions{Compressor::kNone}));
  for (bool dedicated : {false, true}) {
    auto file = std::make_shared<FileRecord>();
    auto writer = StoreWriter::create(std::make_unique<MemoryFile>(file), Compressor::kLz4, 100, dedicated);
    ASSERT_TRUE(writer.ok());
    auto stacked = writer->stack_store(none);
    // No block is pending here, so close goes straight to the compressor and can return the
    // thread's own error.
    auto closed = std::move(*writer).close();
    // Inline the refusal comes back at once; on the thread, at close.
    const auto& error = dedicated ? closed : stacked;
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().kind(), common::IoError::Kind::kInvalidInput);
    EXPECT_EQ(error.error().to_string(), "cannot stack a doc store compressed with none into one compressed with lz4");
  }
}

TEST(StoreWriterTest, CompressorThreadFailureIsHandedBackOnce) {
  // Every write fails: the thread ends on the first block.
  auto file = std::make_shared<FileRecord>();
  // The 0 makes the very first write fail. A record of 3 bytes counts 3 + 8 = 11 against the limit
  // of 1.
  auto writer = StoreWriter::create(std::make_unique<MemoryFile>(file, 0), Compressor::kLz4, 1, true);
  ASSERT_TRUE(writer.ok());
  // Block size 1: every document is sent. Sends succeed while the queue has
  // room; the thread's failure closes it, so a bounded number of sends
  // reaches the error.
  std::optional<common::IoError> first;
  for (int i = 0; i < 100 && !first; ++i) {
    auto r = writer->store_raw_document(Bytes{1, 2, 3});
    if (!r.ok()) first = r.error();
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->to_string(), "disk full");
  // The earlier failed send already handed the thread's error over, so from here on only the
  // joined state is reported.
  auto again = writer->store_raw_document(Bytes{4});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Thread already joined.");
  // The unsent block stays; close cannot send it either.
  auto closed = std::move(*writer).close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "Thread already joined.");
  EXPECT_FALSE(file->terminated);
}

TEST(StoreWriterTest, CloseReportsTheThreadErrorWhenNoSendFailed) {
  auto file = std::make_shared<FileRecord>();
  auto writer = StoreWriter::create(std::make_unique<MemoryFile>(file, 0), Compressor::kNone, 1 << 20, true);
  ASSERT_TRUE(writer.ok());
  // 11 counted bytes are far below the limit of 1,048,576, so nothing is sent before close. Close
  // queues the block successfully and meets the write error when it finishes the thread.
  ASSERT_TRUE(writer->store_raw_document(Bytes{1, 2, 3}).ok());
  auto closed = std::move(*writer).close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().to_string(), "disk full");
  EXPECT_FALSE(file->terminated);
}

TEST(StoreWriterTest, InlineWriteFailureComesBackAndKeepsTheBlock) {
  auto file = std::make_shared<FileRecord>();
  auto writer = StoreWriter::create(std::make_unique<MemoryFile>(file, 0), Compressor::kLz4, 1 << 20, false);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->store_raw_document(Bytes{1, 2, 3}).ok());
  // The second round proves that the block was kept: had the first failure cleared it, sending an
  // empty block would succeed.
  for (int i = 0; i < 2; ++i) {
    auto sent = writer->send_current_block_to_compressor();
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "disk full");
  }
}

TEST(StoreWriterTest, DroppedWriterStopsItsThreadWithoutFinishingTheFile) {
  auto file = std::make_shared<FileRecord>();
  {
    auto writer = StoreWriter::create(std::make_unique<MemoryFile>(file), Compressor::kLz4, 16, true);
    ASSERT_TRUE(writer.ok());
    // Each record counts 20 + 8 = 28, over the limit of 16, so the thread is given a block per
    // document before the writer goes out of scope.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer->store_raw_document(Bytes(20, 'k')).ok());
  }
  EXPECT_FALSE(file->terminated);
}

}  // namespace
}  // namespace fulmex::store
