// Test segments written to disk with the engine's own writers, and commits
// of them, for the reader tests. Schema: "body" (field 0, text with
// frequencies and positions, norms), "title" (field 1, text, not indexed),
// "num" (field 2, u64, indexed, no norms), "extra" (field 3, text with
// frequencies); "num" and "extra" never get postings.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fulmex/bitpacker/bit_set.h"
#include "fulmex/columnar/writer/columnar_writer.h"
#include "fulmex/common/write.h"
#include "fulmex/src/directory/write_handle.h"
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/fieldnorm/fieldnorms_serializer.h"
#include "fulmex/src/index/index.h"
#include "fulmex/src/index/index_meta.h"
#include "fulmex/src/postings/inverted_index_serializer.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/store/store_writer.h"

namespace fulmex::reader::testing {

inline constexpr schema::Field kBody{0};
inline constexpr schema::Field kTitle{1};
inline constexpr schema::Field kNum{2};
inline constexpr schema::Field kExtra{3};

inline schema::Schema test_schema() {
  schema::SchemaBuilder b;
  schema::TextFieldIndexing positions;
  positions.set_record(schema::IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_TRUE(b.add_text_field("body", schema::TextOptions().set_indexing(positions)).ok());
  EXPECT_TRUE(b.add_text_field("title", schema::TextOptions()).ok());
  EXPECT_TRUE(b.add_u64_field("num", schema::NumericOptions().set_indexed()).ok());
  schema::TextFieldIndexing freqs;
  freqs.set_record(schema::IndexRecordOption::kWithFreqs);
  EXPECT_TRUE(b.add_text_field("extra", schema::TextOptions().set_indexing(freqs)).ok());
  return std::move(b).build();
}

inline schema::Term body_term(std::string_view text) { return schema::Term::from_field_text(kBody, text); }

struct SegmentContents {
  uint32_t max_doc = 1;
  // "body" terms in increasing order, each with its documents (tf 1).
  std::map<std::string, std::vector<uint32_t>> terms;
  // False: the terms are written without frequencies (and so positions).
  bool with_freqs = true;
  uint64_t total_tokens = 0;
  // Documents marked deleted; empty: no delete file and no delete record.
  std::vector<uint32_t> deleted;
  uint64_t delete_opstamp = 7;
};

inline std::unique_ptr<common::TerminatingWrite> open_file(const index::Segment& segment,
                                                           index::SegmentFileKind kind) {
  auto handle = segment.open_write(kind);
  EXPECT_TRUE(handle.ok()) << handle.error().to_string();
  return std::make_unique<directory::WriteHandle>(std::move(handle).value());
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Writes every file of a new segment of `index` and gives its final meta.
inline index::SegmentMeta write_segment(const index::Index& index, const SegmentContents& contents) {
  index::Segment segment = index.new_segment();
  segment = segment.with_meta(segment.meta().with_max_doc(contents.max_doc));
  const std::vector<uint8_t> norms(contents.max_doc, 1);

  auto inverted = postings::InvertedIndexSerializer::open(segment);
  EXPECT_TRUE(inverted.ok());
  {
    auto field = inverted->new_field(kBody, contents.total_tokens,
                                     fieldnorm::FieldNormReader::open(ownedbytes::FileSlice::from(norms)).value());
    EXPECT_TRUE(field.ok());
    postings::FieldSerializer& fs = (*field)->serializer();
    const uint32_t one_position[] = {0};
    for (const auto& [text, docs] : contents.terms) {
      EXPECT_TRUE(fs.new_term(bytes_of(text), static_cast<uint32_t>(docs.size()), contents.with_freqs).ok());
      for (uint32_t d : docs) {
        if (contents.with_freqs) {
          fs.write_doc(d, 1, one_position);
        } else {
          fs.write_doc(d, 0, {});
        }
      }
      EXPECT_TRUE(fs.close_term().ok());
    }
    EXPECT_TRUE(fs.close().ok());
  }
  EXPECT_TRUE(std::move(*inverted).close().ok());

  fieldnorm::FieldNormsSerializer fieldnorms(open_file(segment, index::SegmentFileKind::kFieldNormFile));
  // Every field the schema records norms for has them, as in a segment the
  // segment writer made.
  EXPECT_TRUE(fieldnorms.serialize_field(kBody, norms).ok());
  EXPECT_TRUE(fieldnorms.serialize_field(kExtra, norms).ok());
  EXPECT_TRUE(std::move(fieldnorms).close().ok());

  auto store = store::StoreWriter::create(open_file(segment, index::SegmentFileKind::kStoreFile),
                                          index::Compressor::kNone, 16384, false);
  EXPECT_TRUE(store.ok());
  for (uint32_t d = 0; d < contents.max_doc; ++d) {
    const std::string record = "doc" + std::to_string(d);
    EXPECT_TRUE(store->store_raw_document(bytes_of(record)).ok());
  }
  EXPECT_TRUE(std::move(*store).close().ok());

  {
    std::unique_ptr<common::TerminatingWrite> fast = open_file(segment, index::SegmentFileKind::kFastFile);
    columnar::writer::ColumnarWriter columns;
    EXPECT_TRUE(columns.serialize(contents.max_doc, *fast).ok());
    EXPECT_TRUE(common::terminate(std::move(fast)).ok());
  }

  if (contents.deleted.empty()) return segment.meta();
  index::SegmentMeta meta = segment.meta().with_delete_meta(static_cast<uint32_t>(contents.deleted.size()),
                                                            contents.delete_opstamp);
  bitpacker::BitSet alive = bitpacker::BitSet::with_max_value_and_full(contents.max_doc);
  for (uint32_t d : contents.deleted) alive.remove(d);
  std::unique_ptr<common::TerminatingWrite> del = open_file(segment.with_meta(meta), index::SegmentFileKind::kDelFile);
  EXPECT_TRUE(alive.serialize(*del).ok());
  EXPECT_TRUE(common::terminate(std::move(del)).ok());
  return meta;
}

// Replaces one file of the segment of `meta` with `body` (footer added).
inline void replace_file(const index::Index& index, const index::SegmentMeta& meta, index::SegmentFileKind kind,
                         std::span<const uint8_t> body) {
  const std::filesystem::path path(meta.relative_path(kind));
  (void)index.directory().delete_file(path);
  std::unique_ptr<common::TerminatingWrite> out = open_file(index.segment(meta), kind);
  EXPECT_TRUE(out->write_all(body).ok());
  EXPECT_TRUE(common::terminate(std::move(out)).ok());
}

// Writes meta.json listing `segments` (in this order), as a commit does.
inline void commit(const index::Index& index, std::vector<index::SegmentMeta> segments, uint64_t opstamp) {
  index::IndexMeta meta{index.settings(), std::move(segments), index.schema(), opstamp, std::nullopt};
  auto saved = index::save_metas(meta, index.directory());
  ASSERT_TRUE(saved.ok()) << saved.error().to_string();
}

}  // namespace fulmex::reader::testing
