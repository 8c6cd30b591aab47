// Small engine fragments for the compactor's tests: an index with the shard
// schema whose segments hold the given handles, optionally some of them
// deleted, and an optional deleted-set file.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/index/index.h"
#include "fulmex/src/reader/segment_reader.h"
#include "fulmex/src/schema/term.h"
#include "fulmex/src/termdict/term_streamer.h"
#include "vorn_shard/reader/frag_reader.h"
#include "vorn_shard/utils/deleted_set/deleted_set.h"
#include "vorn_shard/utils/schema/frag_index.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/utils/schema/test_columns.h"
#include "vorn_shard/writer/fulmex_doc.h"

namespace vorn::shard::compactor::testutil {

// Memory budget given to the single-threaded index writer in make_frag.
inline constexpr uint64_t kBudget = 64'000'000;

// An absent `deleted_set` writes no file, whereas a present but empty one still writes a file and
// marks the view as having it. List its handles in ascending byte order: make_frag passes them on
// unsorted, and the dedup code searches and merges them as sorted lists.
struct FragSpec {
  std::vector<std::vector<std::string>> segments;  // one commit each
  std::vector<std::string> deleted_docs;           // deleted by term after the segments
  std::optional<std::vector<std::string>> deleted_set;
};

// Column 2 is the index column and column 1 the primary key; the raw values set in make_frag must
// use the same ids.
inline utils::schema::IndexMeta test_meta() {
  using utils::schema::test_columns::col;
  return utils::schema::IndexMeta({col(2, 15)}, {col(1, 8, 0, true)});
}

// Builds the fragment in `folder` (created) and gives its view.
inline reader::FragReaderMeta make_frag(const std::string& folder, const FragSpec& plan,
                                        const std::string& text = "v") {
  auto meta = test_meta();
  auto schema = meta.build_index_schema();
  EXPECT_TRUE(schema.ok());
  std::filesystem::create_directories(folder + "/index");
  auto index = fulmex::index::Index::create_in_dir(folder + "/index", *schema);
  EXPECT_TRUE(index.ok()) << index.error().to_string();
  auto writer = utils::schema::create_index_writer(*index, 1, kBudget, folder);
  EXPECT_TRUE(writer.ok());
  // Versions run on across segments: {"a","b"} followed by {"a"} gets 1, 2 and 3, so a repeated
  // handle has the higher version in the later segment.
  uint64_t version = 1;
  for (const auto& seg : plan.segments) {
    for (const auto& h : seg) {
      writer::RawDoc raw;
      raw.index_column_values = {{2, text}};
      raw.pk_column_values = {{1, "7"}};
      auto doc = writer::FulmexDoc::create(h, version++, raw, *schema, meta.index_columns(), meta.pk_columns());
      EXPECT_TRUE(doc.ok()) << doc.error().to_string();
      EXPECT_TRUE((*writer)->add_document(std::move(doc->doc)).ok());
    }
    // Committing inside the loop is what puts the next group of handles into a segment of its own.
    EXPECT_TRUE((*writer)->commit().ok());
  }
  // These deletes come after the rows are committed and need a commit of their own to take effect.
  // Each goes by handle term, so it hits that handle in all the segments written above.
  if (!plan.deleted_docs.empty()) {
    for (const auto& h : plan.deleted_docs) {
      (*writer)->delete_term(fulmex::schema::Term::with_bytes_and_field_and_payload(
          fulmex::schema::Type::kBytes, fulmex::schema::Field(0),
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size())));
    }
    EXPECT_TRUE((*writer)->commit().ok());
  }
  EXPECT_TRUE((*writer)->wait_merging_threads().ok());
  // Destroys the writer held by the result, so none is open on this folder when the code under
  // test creates its own.
  writer->reset();
  reader::FragReaderMeta view;
  view.local_path = folder;
  if (plan.deleted_set) {
    // The views borrow the strings of `plan`, which outlives the write.
    std::vector<std::string_view> views(plan.deleted_set->begin(), plan.deleted_set->end());
    EXPECT_TRUE(utils::deleted_set::write_deleted_set(folder + "/deleted_set", views).ok());
    view.has_deleted_set = true;
  }
  return view;
}

// Terms of `field` with at least one live document, over every segment
// (field 0 is "handle", field 3 the text of index column 2).
inline std::set<std::string> alive_terms(const std::string& folder, uint32_t field) {
  // A term stays in the dictionary after its documents are deleted, so listing terms is not
  // enough: the postings of each are walked until a live document turns up. If the index can't be
  // opened, the test is marked failed and the set is empty.
  std::set<std::string> out;
  auto index = fulmex::index::Index::open_in_dir(folder + "/index");
  EXPECT_TRUE(index.ok());
  if (!index.ok()) return out;
  auto segments = index->searchable_segments();
  EXPECT_TRUE(segments.ok());
  for (const auto& segment : *segments) {
    auto r = fulmex::reader::SegmentReader::open(segment);
    EXPECT_TRUE(r.ok());
    auto inv = r->inverted_index(fulmex::schema::Field(field));
    EXPECT_TRUE(inv.ok());
    auto stream = (*inv)->terms().stream();
    while (stream.advance()) {
      auto postings = (*inv)->postings().read_postings_from_terminfo(stream.value(),
                                                                     fulmex::schema::IndexRecordOption::kBasic);
      EXPECT_TRUE(postings.ok());
      // 2147483647 is the document number that marks the end of a postings list.
      for (uint32_t d = postings->doc(); d < 2147483647u; d = postings->advance()) {
        if (!r->is_deleted(d)) {
          out.emplace(reinterpret_cast<const char*>(stream.key().data()), stream.key().size());
          // One live document settles the term, so the rest of its postings are skipped.
          break;
        }
      }
    }
  }
  return out;
}

inline std::set<std::string> alive_handles(const std::string& folder) { return alive_terms(folder, 0); }

}  // namespace vorn::shard::compactor::testutil
