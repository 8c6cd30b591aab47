/*
 * Pins how segment ids are printed, parsed and generated, which file names follow from a segment's
 * metadata, and how the registry tracks that metadata. Except where ids are random, the cases
 * share one fixed id whose bytes count up from 0, so a swapped or dropped byte shows in the
 * expected text. The metadata cases get their objects from a registry, either as a new segment or
 * as a record to track, and derive changed copies from them.
 */
#include "fulmex/src/index/segment_meta.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace fulmex::index {
namespace {

SegmentId counting_id() {
  SegmentId::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return SegmentId::from_bytes(b);
}

TEST(SegmentIdTest, TextForms) {
  SegmentId id = counting_id();
  EXPECT_EQ(id.hex_string(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(id.short_uuid_string(), "00010203");
  EXPECT_EQ(id.debug_string(), "Seg(\"00010203\")");
  EXPECT_EQ(id.uuid_string(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
}

TEST(SegmentIdTest, ParsesStandardUuidForms) {
  const SegmentId id = counting_id();
  for (const char* text : {"00010203-0405-0607-0809-0a0b0c0d0e0f",
                           "000102030405060708090a0b0c0d0e0f",
                           "00010203-0405-0607-0809-0A0B0C0D0E0F",
                           "{00010203-0405-0607-0809-0a0b0c0d0e0f}",
                           "urn:uuid:00010203-0405-0607-0809-0a0b0c0d0e0f"}) {
    auto parsed = SegmentId::parse_uuid(text);
    // Has to be fatal, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, id) << text;
  }
  // A missing digit, misplaced hyphens, a character that is not hex and a surplus digit are all
  // refused, so parsing neither pads nor truncates.
  for (const char* text : {"", "0001020304050607", "00010203-0405-0607-0809-0a0b0c0d0e0",
                           "0001020304-05-0607-0809-0a0b0c0d0e0f", "g00102030405060708090a0b0c0d0e0f",
                           "00010203-0405-0607-0809-0a0b0c0d0e0f0"}) {
    EXPECT_FALSE(SegmentId::parse_uuid(text).has_value()) << text;
  }
  // File-name ids are exactly 32 lowercase digits.
  EXPECT_TRUE(SegmentId::from_hex_string("000102030405060708090a0b0c0d0e0f").has_value());
  EXPECT_FALSE(SegmentId::from_hex_string("000102030405060708090A0B0C0D0E0F").has_value());
  EXPECT_FALSE(SegmentId::from_hex_string("00010203-0405-0607-0809-0a0b0c0d0e0f").has_value());
}

TEST(SegmentIdTest, RandomIdsAreVersion4AndDistinct) {
  std::unordered_set<SegmentId> seen;
  for (int i = 0; i < 1000; ++i) {
    SegmentId id = SegmentId::generate_random();
    // A version 4 UUID carries 4 in the high half of byte 6 and the bits 10 at the top of byte 8;
    // the other 122 bits are random.
    EXPECT_EQ(id.bytes()[6] >> 4, 0x4);
    EXPECT_EQ(id.bytes()[8] >> 6, 0x2);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(SegmentMetaTest, FileNamesAndDeleteStamp) {
  SegmentMetaRegistry registry;
  SegmentMeta fresh = registry.new_segment_meta(counting_id(), 0);
  const std::string h = "000102030405060708090a0b0c0d0e0f";
  EXPECT_EQ(fresh.relative_path(SegmentFileKind::kIdxFile), h + ".idx");
  EXPECT_EQ(fresh.list_files(),
            (std::set<std::string>{h + ".idx", h + ".pos", h + ".fast", h + ".fieldnorm",
                                   h + ".term", h + ".store", h + ".store.temp", h + ".0.del"}));
  fresh.untrack_temp_docstore();
  EXPECT_EQ(fresh.list_files().size(), 7u);
  EXPECT_FALSE(fresh.list_files().contains(h + ".store.temp"));

  // The copy lists the temporary store again, although the metadata it comes from has just dropped
  // it.
  SegmentMeta counted = fresh.with_max_doc(10);
  EXPECT_TRUE(counted.include_temp_doc_store());
  // Deleting 10 of 10 is the upper limit and leaves 0 documents; the stamp 42 takes the place of
  // the 0 in the .del name.
  SegmentMeta deleted = counted.with_delete_meta(10, 42);  // every document deleted
  EXPECT_EQ(deleted.num_docs(), 0u);
  EXPECT_EQ(deleted.delete_opstamp(), 42u);
  EXPECT_TRUE(deleted.list_files().contains(h + ".42.del"));
  EXPECT_FALSE(deleted.list_files().contains(h + ".0.del"));
}

TEST(SegmentMetaTest, TrackedFromFileExcludesTempStore) {
  SegmentMetaRegistry registry;
  // One deleted document out of 5 leaves the 4 expected below.
  SegmentMeta read = registry.track({counting_id(), 5, DeleteMeta{1, 3}});
  EXPECT_FALSE(read.include_temp_doc_store());
  EXPECT_EQ(read.list_files().size(), 7u);
  EXPECT_EQ(read.num_docs(), 4u);
}

TEST(SegmentMetaTest, RegistryHoldsEntriesWeakly) {
  SegmentMetaRegistry registry;
  SegmentMeta kept = registry.new_segment_meta(SegmentId::generate_random(), 0);
  // Every returned metadata dies at the end of its statement, so of 201 registered segments only
  // `kept` is still live.
  for (int i = 0; i < 200; ++i) registry.new_segment_meta(SegmentId::generate_random(), 0);
  std::vector<SegmentMeta> live = registry.all();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].same_as(kept));
  // A derived metadata registers in the same registry.
  SegmentMeta derived = kept.with_max_doc(3);
  EXPECT_EQ(registry.all().size(), 2u);
}

TEST(SegmentMetaDeathTest, MoreDeletesThanDocsStops) {
  SegmentMetaRegistry registry;
  SegmentMeta meta = registry.track({counting_id(), 2, std::nullopt});
  // Three deletes against 2 documents is the smallest excess. The check ends the process, so the
  // macro runs the statement in a child process.
  EXPECT_DEATH(meta.with_delete_meta(3, 1), "There cannot be more deleted docs than there are docs.");
}

}  // namespace
}  // namespace fulmex::index
