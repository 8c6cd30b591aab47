/*
 * Checks opening, block decoding, caching and iteration of stores, on bodies from the raw store
 * writer and on bodies put together by hand. The helpers below build a block or a whole body byte
 * by byte, so a test can damage one chosen field and know which check has to catch it. Later tests
 * share one reader between threads and run damaged bodies through open, the iterator and get.
 */
#include "fulmex/src/store/store_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "fulmex/src/store/block_codec.h"
#include "fulmex/src/store/doc_store_footer.h"
#include "fulmex/src/store/test_store.h"

namespace fulmex::store {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::open_store;
using testing::read_all;
using testing::slice_of;
using testing::StoreOptions;
using testing::write_raw_store;

Bytes record(size_t len, uint8_t fill) { return Bytes(len, fill); }

// A store body: `data`, the skip index of `checkpoints` (one layer of
// blocks written here by hand, at most 8), the footer.
Bytes body_of(const Bytes& data, const std::vector<Checkpoint>& checkpoints,
              Compressor compressor, uint32_t version = 2) {
  Bytes layer;
  CheckpointBlock block;
  for (const Checkpoint& cp : checkpoints) block.push(cp);
  if (!block.is_empty()) block.serialize(layer);
  Bytes out = data;
  if (checkpoints.empty()) {
    out.push_back(0x80);
  } else {
    out.push_back(0x81);
    // A single byte holds the layer's end offset, which works while the layer is shorter than 128
    // bytes.
    out.push_back(static_cast<uint8_t>(0x80 | layer.size()));
    out.insert(out.end(), layer.begin(), layer.end());
  }
  // The skip index starts right behind the data, so the size of the data is also the offset the
  // footer stores.
  const auto footer = DocStoreFooter{version, data.size(), compressor}.serialize();
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

// An uncompressed block of `records`.
Bytes plain_block(const std::vector<Bytes>& records) {
  // Records of 3 and 2 bytes give 17 bytes: the records at 0 to 4, the offset 0 at byte 5, the
  // offset 3 at byte 9 and the count 2 at byte 13. The corruption tests patch these places.
  Bytes block;
  std::vector<uint32_t> offsets;
  for (const Bytes& r : records) {
    offsets.push_back(static_cast<uint32_t>(block.size()));
    block.insert(block.end(), r.begin(), r.end());
  }
  auto put = [&](uint32_t v) {
    // Writes the low byte first, the order in which block_read_index loads the numbers.
    for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint32_t o : offsets) put(o);
  put(static_cast<uint32_t>(offsets.size()));
  return block;
}

TEST(StoreReaderTest, EmptyStoreBodyIs29ExactBytes) {
  for (Compressor c : {Compressor::kNone, Compressor::kLz4}) {
    const Bytes body = write_raw_store({}, StoreOptions{c, 16384, false});
    // One byte of skip index with no layers, then the footer: version 2 in four bytes, skip-index
    // offset 0 in eight, and the compressor id. Zeros fill the remaining 15 of the footer's 28
    // bytes.
    Bytes expected = {0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c)};
    expected.resize(29, 0);
    EXPECT_EQ(body, expected);

    const StoreReader reader = open_store(body);
    EXPECT_TRUE(reader.skip_index().layers().empty());
    EXPECT_FALSE(reader.skip_index().checkpoints().next().has_value());
    EXPECT_FALSE(reader.iter_raw().next().has_value());
    EXPECT_EQ(reader.compressor(), c);
  }
}

TEST(StoreReaderTest, OpenErrors) {
  Bytes empty = write_raw_store({});
  // Positions count from the start of the footer; the added 1 steps over the single skip-index
  // byte in front of it. Position 0 is the low byte of the version and 12 the compressor id.
  auto with_footer_byte = [&](size_t at, uint8_t v) {
    Bytes b = empty;
    b[1 + at] = v;
    return b;
  };
  Bytes offset_past = empty;
  offset_past[5] = 2;  // skip-index offset 2 in a body with 1 byte before the footer
  struct Case {
    const char* name;
    Bytes body;
    common::IoError::Kind kind;
    std::string message;
  };
  // The first case is one byte short of a footer. In the last one the leading skip-index byte is
  // gone: offset 0 still fits the 0 bytes before the footer, so the failure comes from decoding
  // the layer count.
  const Case cases[] = {
      {"27 bytes", Bytes(27, 0), common::IoError::Kind::kUnexpectedEof,
       "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."},
      {"version 3", with_footer_byte(0, 3), common::IoError::Kind::kInvalidData,
       "Invalid doc store version 3"},
      {"version 0", with_footer_byte(0, 0), common::IoError::Kind::kInvalidData,
       "Invalid doc store version 0"},
      {"compressor 2", with_footer_byte(12, 2), common::IoError::Kind::kInvalidData,
       "unknown compressor id 2"},
      {"offset past", offset_past, common::IoError::Kind::kInvalidData,
       "doc store skip-index offset 2 lies past the 1 bytes before its footer"},
      {"no skip index", Bytes(empty.begin() + 1, empty.end()), common::IoError::Kind::kInvalidData,
       "Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = StoreReader::open(slice_of(c.body), 1);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().kind(), c.kind);
    EXPECT_EQ(reader.error().to_string(), c.message);
  }
  // Version 1 is accepted as well as 2, and the reader reports the version it found.
  auto v1 = StoreReader::open(slice_of(with_footer_byte(0, 1)), 1);
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(v1->doc_store_version(), 1u);
}

TEST(StoreReaderTest, BlockReadIndexPositions) {
  // The records take 3, 5 and 2 bytes, so their offsets are 0, 3 and 8 and the offset table starts
  // at 10, which ends the last record.
  const ownedbytes::OwnedBytes block(plain_block({record(3, 'a'), record(5, 'b'), record(2, 'c')}));
  struct Case {
    uint32_t position;
    uint64_t start, end;
  };
  for (const Case& c : {Case{0, 0, 3}, Case{1, 3, 8}, Case{2, 8, 10}}) {
    auto range = block_read_index(block, c.position);
    ASSERT_TRUE(range.ok());
    EXPECT_EQ(range.value(), (ownedbytes::ByteRange{c.start, c.end}));
  }
  // A position equal to the count and one beyond it are different errors: the first is an
  // unexpected end of input, the second an internal error.
  auto at_count = block_read_index(block, 3);
  ASSERT_FALSE(at_count.ok());
  EXPECT_EQ(at_count.error().kind(), FulmexError::Kind::kIoError);
  EXPECT_EQ(at_count.error().io_error()->kind(), common::IoError::Kind::kUnexpectedEof);
  EXPECT_EQ(at_count.error().io_error()->to_string(), "failed to fill whole buffer");
  auto past = block_read_index(block, 4);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), FulmexError::Kind::kInternalError);
  EXPECT_EQ(past.error().text(), "Attempted to read doc from wrong block");
}

TEST(StoreReaderTest, CorruptBlocksAreErrors) {
  struct Case {
    const char* name;
    Bytes block;
    uint32_t position;
  };
  // The last four bytes are a count of 0x0FFFFFFF, while only 3 bytes are left for the offsets.
  Bytes huge_count = {1, 2, 3, 0xFF, 0xFF, 0xFF, 0x0F};
  Bytes offset_past = plain_block({record(3, 'a'), record(2, 'b')});
  // Byte 9 is the low byte of the second offset. Position 1 then starts at 200, far behind the end
  // of the records at 5.
  offset_past[5 + 4] = 200;  // second record starts past the records
  Bytes descending = plain_block({record(3, 'a'), record(2, 'b')});
  // Byte 5 is the low byte of the first offset, and the second offset stays 3, so position 0 would
  // start after its own end.
  descending[5] = 4;  // first record [4, 3)
  const Case cases[] = {
      {"too short", {1, 0}, 0},
      {"count past the block", huge_count, 0},
      {"offset past the records", offset_past, 1},
      {"descending offsets", descending, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto range = block_read_index(ownedbytes::OwnedBytes(c.block), c.position);
    ASSERT_FALSE(range.ok());
    EXPECT_EQ(range.error().kind(), FulmexError::Kind::kDataCorruption);
  }
}

TEST(StoreReaderTest, CacheCountsHitsAndMisses) {
  std::vector<Bytes> records;
  for (int i = 0; i < 4; ++i) records.push_back(record(100, static_cast<uint8_t>(i)));
  // Block size 1: every document closes its block.
  const Bytes body = write_raw_store(records, StoreOptions{Compressor::kLz4, 1, false});

  // With capacity 0 no cache exists, so three reads of one block are three misses.
  const StoreReader no_cache = open_store(body, 0);
  const auto cps = testing::all_checkpoints(no_cache.skip_index());
  ASSERT_EQ(cps.size(), 4u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(no_cache.read_block(cps[0]).ok());
  EXPECT_EQ(no_cache.cache_stats().hits, 0u);
  EXPECT_EQ(no_cache.cache_stats().misses, 3u);

  const StoreReader one = open_store(body, 1);
  // With room for one block the reads of 0, 0, 1, 0 are a miss, a hit, a miss that pushes block 0
  // out, and a miss again.
  for (int b : {0, 0, 1, 0}) ASSERT_TRUE(one.read_block(cps[b]).ok());
  EXPECT_EQ(one.cache_stats().hits, 1u);
  EXPECT_EQ(one.cache_stats().misses, 3u);

  // A full walk reads each block once, whatever the cache.
  const StoreReader walked = open_store(body, 0);
  EXPECT_EQ(read_all(walked), records);
  EXPECT_EQ(walked.cache_stats().misses, 4u);
}

TEST(StoreReaderTest, IterRawSkipsDeletedDocumentsAtTheirOwnPositions) {
  std::vector<Bytes> records;
  for (uint8_t i = 0; i < 5; ++i) records.push_back(record(10 + i, i));
  // 2 documents per block: 10 + 11 bytes + 16 > 30.
  const Bytes body = write_raw_store(records, StoreOptions{Compressor::kNone, 30, false});
  const StoreReader reader = open_store(body);
  ASSERT_EQ(testing::all_checkpoints(reader.skip_index()).size(), 3u);
  // The blocks hold documents [0, 2), [2, 4) and [4, 5), so a deleted document closes each of the
  // first two, and the walk has to move on to the next block after it.
  const std::set<uint32_t> deleted = {1, 3};
  EXPECT_EQ(read_all(reader, [&](uint32_t d) { return !deleted.contains(d); }),
            (std::vector<Bytes>{records[0], records[2], records[4]}));
  // get takes no predicate, so documents 1 and 3 are still readable here. Leaving out deleted
  // documents is up to iter_raw and its caller.
  for (uint32_t d = 0; d < 5; ++d) {
    auto got = reader.get(d);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Bytes(got->as_span().begin(), got->as_span().end()), records[d]);
  }
  auto past = reader.get(5);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind(), FulmexError::Kind::kInvalidArgument);
}

TEST(StoreReaderTest, Lz4LengthPrefixIsCheckedBeforeAllocating) {
  const Bytes block = plain_block({record(40, 'x'), record(40, 'y')});
  Bytes stored;
  ASSERT_TRUE(compress_block(Compressor::kLz4, block, stored).ok());
  // Overwrites the four little-endian bytes in front of the compressed data, which hold the
  // decompressed length, and leaves the payload as it was.
  auto with_prefix = [&](uint32_t len) {
    Bytes b = stored;
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(len >> (8 * i));
    return b;
  };
  // Two records of 40 bytes, two offsets and the count make 92, so the wrong prefixes below claim
  // 93 and 91 bytes.
  const uint32_t real = static_cast<uint32_t>(block.size());
  struct Case {
    const char* name;
    Bytes stored;
    std::string message_part;
  };
  const Case cases[] = {
      {"4 GiB claimed", with_prefix(0xFFFFFFF0u), "claims 4294967280 decompressed bytes"},
      {"prefix too long", with_prefix(real + 1),
       "doc store block not completely decompressed, data corruption"},
      {"prefix too short", with_prefix(real - 1), "LZ4 block decoding failed"},
      {"3 bytes", Bytes{1, 2, 3}, "lacks its 4-byte length prefix"},
      {"truncated payload", Bytes(stored.begin(), stored.end() - 3), "LZ4 block decoding failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Checkpoint cp{0, 2, 0, c.stored.size()};
    // Opening succeeds although the block is damaged, because open checks the skip index and
    // footer but does not decompress blocks. The error has to appear on the first read.
    auto reader = StoreReader::open(slice_of(body_of(c.stored, {cp}, Compressor::kLz4)), 1);
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    auto got = reader->read_block(cp);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), common::IoError::Kind::kInvalidData);
    EXPECT_NE(got.error().to_string().find(c.message_part), std::string::npos)
        << got.error().to_string();
    // Nothing was cached: the next read fails the same way.
    EXPECT_FALSE(reader->read_block(cp).ok());
    // The reader has room for one cached block, so a second miss shows that the failed result was
    // not kept.
    EXPECT_EQ(reader->cache_stats().misses, 2u);

    // Each alive document of the failed block reports it, then the walk ends.
    RawDocIter it = reader->iter_raw();
    for (int d = 0; d < 2; ++d) {
      auto doc = it.next();
      ASSERT_TRUE(doc.has_value());
      ASSERT_FALSE(doc->ok());
      EXPECT_EQ(doc->error().io_error()->to_string(), "error when reading block in doc store");
      EXPECT_EQ(doc->error().io_error()->kind(), common::IoError::Kind::kInvalidData);
    }
    EXPECT_FALSE(it.next().has_value());
  }
}

TEST(StoreReaderTest, FailedBlockDoesNotStopTheWalk) {
  const Bytes good = plain_block({record(5, 'a'), record(6, 'b')});
  const Bytes bad = {9, 9};  // too short for a document count
  Bytes data = bad;
  data.insert(data.end(), good.begin(), good.end());
  // The first checkpoint claims two documents for the 2 bad bytes, and the second covers the 23
  // bytes of the good block behind them.
  const std::vector<Checkpoint> cps = {{0, 2, 0, 2}, {2, 4, 2, data.size()}};
  const StoreReader reader = open_store(body_of(data, cps, Compressor::kNone));
  // Document 1 is deleted, so the bad block yields a single error, for document 0. The next two
  // calls must return documents 2 and 3 from the good block.
  RawDocIter it = reader.iter_raw([](uint32_t d) { return d != 1; });
  auto d0 = it.next();
  ASSERT_TRUE(d0.has_value());
  EXPECT_FALSE(d0->ok());
  for (const Bytes& expected : {record(5, 'a'), record(6, 'b')}) {
    auto d = it.next();
    ASSERT_TRUE(d.has_value() && d->ok());
    EXPECT_EQ(Bytes(d->value().as_span().begin(), d->value().as_span().end()), expected);
  }
  EXPECT_FALSE(it.next().has_value());
}

TEST(StoreReaderTest, OneReaderServesManyThreads) {
  std::vector<Bytes> records;
  for (uint32_t i = 0; i < 400; ++i) records.push_back(record(20 + i % 50, static_cast<uint8_t>(i)));
  // The cache holds just two blocks while the store has many more, so the threads keep pushing out
  // each other's blocks.
  const StoreReader reader = open_store(write_raw_store(records, StoreOptions{Compressor::kLz4, 256, false}), 2);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < records.size(); ++i) {
        // 7 and 400 have no common factor, so each thread visits all 400 documents once, in an
        // order that jumps between blocks. The threads start 13 documents apart.
        const uint32_t d = (i * 7 + static_cast<uint32_t>(t) * 13) % records.size();
        auto got = reader.get(d);
        if (!got.ok() || Bytes(got->as_span().begin(), got->as_span().end()) != records[d]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  const CacheStats stats = reader.cache_stats();
  // How the reads divide into hits and misses depends on timing, but a get of a valid document
  // counts exactly one of the two, so the sum is fixed at 1600.
  EXPECT_EQ(stats.hits + stats.misses, 4 * records.size());
}

// Every truncation and every single-byte change of a small store either
// fails to open or reads back with values or errors: never a crash, never a
// read out of bounds (the sanitizer build checks the latter).
TEST(StoreReaderTest, DamagedBodiesNeverCrash) {
  std::vector<Bytes> records;
  for (uint8_t i = 0; i < 12; ++i) records.push_back(record(7 + i % 5, i));
  for (Compressor c : {Compressor::kNone, Compressor::kLz4}) {
    const Bytes body = write_raw_store(records, StoreOptions{c, 24, false});
    // Values and errors are both accepted and thrown away; the point is that the calls return.
    auto exercise = [](const Bytes& b) {
      auto reader = StoreReader::open(slice_of(b), 2);
      if (!reader.ok()) return;
      RawDocIter it = reader->iter_raw();
      // A damaged checkpoint can claim a huge document range, and a bad block yields an error for
      // each document in it, so the walk is cut off after a fixed number of steps.
      for (int guard = 0; guard < 100000; ++guard) {
        if (!it.next()) break;
      }
      // The intact store has 12 documents, so ids 12 to 15 also try lookups past its end.
      for (uint32_t d = 0; d < 16; ++d) (void)reader->get(d);
    };
    // After a cut, the last 28 bytes that remain are taken as the footer, so most lengths feed it
    // bytes from the wrong place.
    for (size_t len = 0; len < body.size(); ++len) exercise(Bytes(body.begin(), body.begin() + len));
    for (size_t at = 0; at < body.size(); ++at) {
      // The masks flip the lowest bit, the high bit, which is the stop bit in a VInt, and the
      // whole byte. None of them is zero, so the body really changes each time.
      for (uint8_t flip : {0x01, 0x80, 0xFF}) {
        Bytes b = body;
        b[at] ^= flip;
        exercise(b);
      }
    }
  }
}

}  // namespace
}  // namespace fulmex::store
