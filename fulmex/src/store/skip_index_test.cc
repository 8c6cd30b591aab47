/*
 * Round-trips small indexes through the builder and the reader, and compares exact bytes, layer
 * shapes, cursor walks and seeks. The synthetic blocks hold one document and ten bytes, so the
 * expected checkpoint follows from the block number alone. Hand-written byte strings then cover
 * the damaged inputs that the builder would not produce.
 */
#include "fulmex/src/store/skip_index.h"

#include <gtest/gtest.h>

#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/src/store/skip_index_builder.h"

namespace fulmex::store {
namespace {

using Bytes = std::vector<uint8_t>;

// Block i holds documents [i, i+1) and bytes [10 i, 10 i + 10).
Bytes build_index(size_t num_blocks) {
  SkipIndexBuilder builder;
  for (size_t i = 0; i < num_blocks; ++i) {
    const auto d = static_cast<uint32_t>(i);
    builder.insert(Checkpoint{d, d + 1, 10 * i, 10 * i + 10});
  }
  common::VecWriter out;
  EXPECT_TRUE(std::move(builder).serialize_into(out).ok());
  return std::move(out).take();
}

SkipIndex open_index(const Bytes& bytes, uint64_t data_len) {
  auto index = SkipIndex::open(ownedbytes::OwnedBytes(bytes), data_len);
  EXPECT_TRUE(index.ok()) << (index.ok() ? "" : index.error().to_string());
  return std::move(index).value();
}

// The number of checkpoints of every serialized block of `layer`.
std::vector<size_t> block_sizes(const ownedbytes::OwnedBytes& layer) {
  std::vector<size_t> sizes;
  std::span<const uint8_t> rest = layer.as_span();
  CheckpointBlock block;
  // Relies on deserialize moving the front of `rest` past the block it decoded. The break on a
  // decoding error keeps a bad layer from looping forever.
  while (!rest.empty()) {
    auto decoded = block.deserialize(rest);
    EXPECT_TRUE(decoded.ok());
    if (!decoded.ok()) break;
    sizes.push_back(block.len());
  }
  return sizes;
}

// A byte with its high bit set ends a VInt, so 0x85 stands for 5. For one block the header is 0x81
// 0x85: one layer, ending 5 bytes after the header, and those 5 bytes are the rest of the string.
TEST(SkipIndexTest, SerializedBytesOfOneAndEightBlocks) {
  // One layer, one block of one checkpoint: count 1, doc 0, byte 0, (1, 10).
  EXPECT_EQ(build_index(1), (Bytes{0x81, 0x85, 0x81, 0x80, 0x80, 0x81, 0x8A}));

  // Layer 1 (one checkpoint over layer 0's 19 bytes) comes first.
  Bytes eight = {0x82, 0x85, 0x98, 0x81, 0x80, 0x80, 0x88, 0x93, 0x88, 0x80, 0x80};
  for (int i = 0; i < 8; ++i) eight.insert(eight.end(), {0x81, 0x8A});
  EXPECT_EQ(build_index(8), eight);

  // Without an insert no layer is created, so the index is just a layer count of 0.
  EXPECT_EQ(build_index(0), (Bytes{0x80}));
}

// The counts sit on both sides of a full block. With 65 blocks, layer 0 is written as eight runs
// of 8 and one of 1; these 9 runs give layer 1 blocks of 8 and 1, and these 2 give the top layer
// one block of 2.
TEST(SkipIndexTest, LayerStructureByBlockCount) {
  struct Case {
    size_t blocks;
    // Per layer in file order (coarsest first): checkpoints per block.
    std::vector<std::vector<size_t>> layers;
  };
  const Case cases[] = {
      {1, {{1}}},
      {8, {{1}, {8}}},
      {9, {{2}, {8, 1}}},
      {64, {{1}, {8}, {8, 8, 8, 8, 8, 8, 8, 8}}},
      {65, {{2}, {8, 1}, {8, 8, 8, 8, 8, 8, 8, 8, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    const SkipIndex index = open_index(build_index(c.blocks), 10 * c.blocks);
    ASSERT_EQ(index.layers().size(), c.layers.size());
    for (size_t l = 0; l < c.layers.size(); ++l) EXPECT_EQ(block_sizes(index.layers()[l]), c.layers[l]);

    std::vector<Checkpoint> cps;
    LayerCursor cursor = index.checkpoints();
    while (auto cp = cursor.next()) cps.push_back(*cp);
    ASSERT_EQ(cps.size(), c.blocks);
    for (size_t i = 0; i < c.blocks; ++i) {
      const auto d = static_cast<uint32_t>(i);
      EXPECT_EQ(cps[i], (Checkpoint{d, d + 1, 10 * i, 10 * i + 10}));
      auto hit = index.seek(d);
      ASSERT_TRUE(hit.ok());
      EXPECT_EQ(hit.value(), cps[i]);
    }
    // Documents are numbered from 0, so the block count is the first id past the end. That is an
    // empty result and not an error.
    auto past = index.seek(static_cast<uint32_t>(c.blocks));
    ASSERT_TRUE(past.ok());
    EXPECT_FALSE(past.value().has_value());
  }
}

TEST(SkipIndexTest, EmptyIndexHasNoCheckpoints) {
  const SkipIndex index = open_index(Bytes{0x80}, 0);
  EXPECT_TRUE(index.layers().empty());
  EXPECT_FALSE(index.checkpoints().next().has_value());
  EXPECT_FALSE(index.seek(0).value().has_value());
}

TEST(SkipIndexTest, FirstByteOffsetPastTheLayerEndsIt) {
  // count 1, doc 0, then a first-byte VInt without its stop byte.
  Bytes layer = {0x81, 0x80, 0x05};
  // The cursor is built directly on the bytes, because going through SkipIndex::open would check
  // the layer first. The cut first-byte VInt reads as the end of the layer, unlike a cut document
  // count, which the corrupt cases below expect as an error.
  LayerCursor cursor{ownedbytes::OwnedBytes(layer)};
  auto cp = cursor.try_next();
  ASSERT_TRUE(cp.ok());
  EXPECT_FALSE(cp.value().has_value());
}

TEST(SkipIndexTest, CorruptIndexesAreRefused) {
  const Bytes valid = build_index(9);
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t data_len;
    const char* message_part;
  };
  // The layer is declared 6 bytes long: a count of one checkpoint, then five bytes without a stop
  // bit. The last zero byte lies outside the layer.
  Bytes no_stop = {0x81, 0x86, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Case cases[] = {
      {"empty", {}, 0, "Reach end of buffer while reading VInt"},
      {"end offset cut", {0x82, 0x85, 0x05}, 0, "Reach end of buffer while reading VInt"},
      {"huge layer count", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x81}, 0,
       "layers announced"},
      {"end past the bytes", {0x81, 0x90, 0x81, 0x80, 0x80, 0x81, 0x8A}, 10, "outside"},
      {"descending ends", {0x82, 0x85, 0x84, 0x81, 0x80, 0x80, 0x81, 0x8A}, 10, "outside"},
      {"zero checkpoints", {0x81, 0x83, 0x80, 0x80, 0x80}, 10, "holds 0 checkpoints"},
      {"nine checkpoints", {0x81, 0x83, 0x89, 0x80, 0x80}, 10, "holds 9 checkpoints"},
      {"no stop byte in 5", no_stop, 10, "no stop byte within 5 bytes"},
      {"doc count past layer", {0x81, 0x84, 0x81, 0x80, 0x80, 0x01}, 10, "runs past the end"},
      {"not starting at 0", {0x81, 0x85, 0x81, 0x81, 0x80, 0x81, 0x8A}, 10, "block checkpoint"},
      {"past the data", valid, 89, "block checkpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = SkipIndex::open(ownedbytes::OwnedBytes(c.bytes), c.data_len);
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(index.error().kind(), common::IoError::Kind::kInvalidData);
    EXPECT_NE(index.error().to_string().find(c.message_part), std::string::npos)
        << index.error().to_string();
  }
  // The same bytes open when the data section has 90 bytes, which is where the ninth block ends,
  // so the refusal at 89 comes from the data length alone.
  EXPECT_TRUE(SkipIndex::open(ownedbytes::OwnedBytes(valid), 90).ok());
}

}  // namespace
}  // namespace fulmex::store
