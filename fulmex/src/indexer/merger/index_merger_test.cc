/*
 * Checks merging from the outside: segments are built, merged through the index writer or a bare
 * IndexMerger, and read back. The strongest check compares a merge of segments with deletes
 * against a second index holding just the surviving documents; terms, stored bytes, norms and
 * columns must agree. Other tests pin source ordinals, the choice between copying and rewriting
 * store blocks, term frequencies, damaged files and the document limit. The row() and
 * deleted_in_fixture() helpers describe the same data and must change together, and the dump
 * helpers turn a segment into plain values that can be compared.
 */
#include "fulmex/src/indexer/merger/index_merger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fulmex/src/fastfield/column_dump.h"
#include "fulmex/src/index/index_meta.h"
#include "fulmex/src/indexer/index_writer/index_writer.h"
#include "fulmex/src/postings/skip_reader.h"
#include "fulmex/src/reader/test_segments.h"
#include "fulmex/src/store/store_reader.h"
#include "fulmex/src/termdict/term_streamer.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::indexer {
namespace {

using index_writer::IndexWriter;
using schema::Field;
using schema::IndexRecordOption;
using schema::Term;

// These numbers follow the order of the add calls in test_schema(). A field inserted in the middle
// there shifts the ones after it, and the constants have to be renumbered to match.
const Field kId(0);
const Field kBody(1);   // positions, stored
const Field kTag(2);    // frequencies only, fast
const Field kPlain(3);  // basic, no field norms
const Field kPrice(4);  // u64 indexed, fast, stored
const Field kDelta(5);  // i64 fast

// The fields differ in what they record, so that one merge covers positions, frequencies alone,
// bare document ids, a field without norms, and both signed and unsigned columns. kDelta is fast
// but not indexed, which is why the term comparisons leave it out.
schema::Schema test_schema() {
  using schema::TextFieldIndexing;
  schema::SchemaBuilder b;
  EXPECT_TRUE(b.add_bytes_field("id", schema::BytesOptions().set_indexed().set_stored().set_fast()).ok());
  EXPECT_TRUE(b.add_text_field("body", schema::TextOptions()
                                           .set_indexing(TextFieldIndexing().set_record(
                                               IndexRecordOption::kWithFreqsAndPositions))
                                           .set_stored())
                  .ok());
  EXPECT_TRUE(b.add_text_field("tag", schema::TextOptions()
                                          .set_indexing(TextFieldIndexing().set_record(IndexRecordOption::kWithFreqs))
                                          .set_fast(schema::FastFieldTextOptions::is_enabled(true)))
                  .ok());
  EXPECT_TRUE(b.add_text_field("plain", schema::TextOptions().set_indexing(
                                            TextFieldIndexing().set_record(IndexRecordOption::kBasic).set_fieldnorms(false)))
                  .ok());
  EXPECT_TRUE(b.add_u64_field("price", schema::NumericOptions().set_indexed().set_fast().set_stored()).ok());
  EXPECT_TRUE(b.add_i64_field("delta", schema::NumericOptions().set_fast()).ok());
  return std::move(b).build();
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Document i of the fixture. Words repeat within a body so that frequencies
// and positions above one occur; "gone" and "rare" mark documents that a
// test deletes by term.
document::CompactDoc row(int i) {
  // The step of 3 is coprime to the 8 words, so the loop, at most 7 long, never repeats a word;
  // repeats come from the extra word after "only". Row 0 gives "alpha delta eta only0 alpha", with
  // alpha at positions 0 and 4.
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::string body;
  for (int k = 0; k < 3 + i % 5; ++k) body += std::string(kWords[(i * 7 + k * 3) % 8]) + " ";
  body += fmt::format("only{} {} ", i, kWords[i % 8]);
  if (i >= 10 && i <= 13) body += "gone ";
  if (i == 30 || i == 33) body += "rare ";
  std::string tag;
  // The same tag is written one to three times, which gives frequencies above one in a field
  // without positions: row 5 becomes "t0 t0 t0".
  for (int k = 0; k <= i % 3; ++k) tag += fmt::format("t{} ", i % 5);
  document::CompactDoc d;
  // Zero padding makes byte order equal numeric order, so a dump of the id terms lists the
  // documents by number; without it "id10" would sort before "id7".
  const std::string id = fmt::format("id{:03}", i);
  EXPECT_TRUE(d.add_bytes(kId, bytes_of(id)).ok());
  EXPECT_TRUE(d.add_text(kBody, body).ok());
  EXPECT_TRUE(d.add_text(kTag, tag).ok());
  EXPECT_TRUE(d.add_text(kPlain, fmt::format("p{} common", i % 4)).ok());
  EXPECT_TRUE(d.add_u64(kPrice, static_cast<uint64_t>(i) * 10).ok());
  // Rows 1, 5, 9 and so on have no delta, so the merge must carry gaps in the column and not only
  // values. The others are zero or negative.
  if (i % 4 != 1) {  // some rows without a value
    EXPECT_TRUE(d.add_i64(kDelta, -i).ok());
  }
  return d;
}

// Must mirror the deletes made in the first test: every third id, plus the rows that row() marks
// "gone". Row 12 falls under both, so of the 90 rows 33 are deleted and 57 survive.
bool deleted_in_fixture(int i) { return i % 3 == 0 || (i >= 10 && i <= 13); }

class IndexMergerTest : public ::testing::Test {
 protected:
  index::Index create_index(const vorn::testing::TempDir& dir) {
    auto created = index::Index::create_in_dir(dir.path(), test_schema());
    EXPECT_TRUE(created.ok()) << created.error().to_string();
    return std::move(*created);
  }

  // Gives null when creation fails, after recording the failure. The tests keep the writer in an
  // inner scope, so it is destroyed before they go on to compare segments.
  std::unique_ptr<IndexWriter> writer(const index::Index& index) {
    auto w = IndexWriter::create(index, 1, 20'000'000);
    EXPECT_TRUE(w.ok()) << w.error().to_string();
    return w.ok() ? std::move(*w) : nullptr;
  }

  // Adds `docs` and commits; gives the one segment the commit made.
  index::SegmentId add_segment(const index::Index& index, IndexWriter& w, const std::vector<document::CompactDoc>& docs) {
    // The new segment is found by comparing the ids before and after the commit, so this list must
    // be taken before the commit. Should a commit make several segments, only the first new one is
    // returned.
    auto before = index.searchable_segment_ids();
    EXPECT_TRUE(before.ok());
    for (const auto& d : docs) EXPECT_TRUE(w.add_document(d).ok());
    EXPECT_TRUE(w.commit().ok());
    auto after = index.searchable_segment_ids();
    EXPECT_TRUE(after.ok());
    for (const auto& id : *after) {
      if (std::find(before->begin(), before->end(), id) == before->end()) return id;
    }
    ADD_FAILURE() << "the commit made no segment";
    // Only a placeholder to return after the failure is recorded; a later committed_segment() call
    // with this id will not find it and reports a second failure.
    return index::SegmentId::generate_random();
  }

  // Looks the segment up anew on each call instead of keeping the object, because a later commit
  // can add deletes under the same id and these show only in the newly read meta.
  index::Segment committed_segment(const index::Index& index, index::SegmentId id) {
    auto metas = index.searchable_segments();
    EXPECT_TRUE(metas.ok());
    for (const auto& s : *metas) {
      if (s.id() == id) return s;
    }
    ADD_FAILURE() << "segment not committed";
    return index.new_segment();
  }

  reader::SegmentReader open_reader(const index::Segment& segment) {
    auto r = reader::SegmentReader::open(segment);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return std::move(*r);
  }

  // Two directories, because the first test holds the merged index and its freshly written twin at
  // the same time.
  vorn::testing::TempDir merged_dir_;
  vorn::testing::TempDir fresh_dir_;
};

// Everything a search can see of one field's postings, term by term.
struct TermDump {
  std::string term;
  uint32_t doc_freq;
  std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>> docs;  // doc, freq, positions
  // Memberwise equality lets whole vectors of dumps be compared in one EXPECT_EQ, which then also
  // demands the same term order and the same doc ids.
  friend bool operator==(const TermDump&, const TermDump&) = default;
};

std::vector<TermDump> dump_terms(const reader::SegmentReader& r, Field field) {
  std::vector<TermDump> out;
  auto inverted = r.inverted_index(field);
  EXPECT_TRUE(inverted.ok());
  termdict::TermStreamer stream = (*inverted)->terms().stream();
  while (stream.advance()) {
    TermDump t{std::string(stream.key().begin(), stream.key().end()), stream.value().doc_freq, {}};
    // Frequencies and positions are requested for every field, even those that record less. Both
    // sides of a comparison are read in the same way, so a difference comes from the segments and
    // not from the request.
    auto p = (*inverted)->postings().read_postings_from_terminfo(stream.value(),
                                                                 IndexRecordOption::kWithFreqsAndPositions);
    EXPECT_TRUE(p.ok());
    for (uint32_t d = p->doc(); d != postings::END_OF_DOCS; d = p->advance()) {
      std::vector<uint32_t> positions;
      EXPECT_TRUE(p->append_positions_with_offset(0, positions).ok());
      t.docs.emplace_back(d, p->term_freq(), positions);
    }
    out.push_back(std::move(t));
  }
  // advance() gives false both at the end and after an error, so the error is asked for
  // separately; otherwise a stream cut short would pass for a complete dump.
  EXPECT_FALSE(stream.error());
  return out;
}

// Runs over all ids below max_doc(), deleted ones included, and compares the stored bytes without
// decoding them. A caller that expects only live documents has to drop the deleted ones itself.
std::vector<std::string> stored_docs(const reader::SegmentReader& r) {
  auto store = store::StoreReader::open(r.store_file(), 0);
  EXPECT_TRUE(store.ok());
  std::vector<std::string> out;
  for (uint32_t d = 0; d < r.max_doc(); ++d) {
    auto bytes = store->get(d);
    EXPECT_TRUE(bytes.ok()) << d;
    if (bytes.ok()) out.emplace_back(bytes->as_span().begin(), bytes->as_span().end());
  }
  return out;
}

// Reads the fast-field file directly and dumps its columns, so columns are compared with no list
// of expected fields to keep up to date.
fastfield::testing::DumpedColumnar fast_values(const index::Segment& segment) {
  auto file = segment.open_read(index::SegmentFileKind::kFastFile);
  EXPECT_TRUE(file.ok());
  return fastfield::testing::dump_columns(*file);
}

std::vector<uint8_t> fieldnorm_ids(const reader::SegmentReader& r, Field field) {
  auto norms = r.get_fieldnorms_reader(field);
  EXPECT_TRUE(norms.ok());
  std::vector<uint8_t> out;
  for (uint32_t d = 0; d < r.max_doc(); ++d) out.push_back(norms->fieldnorm_id(d));
  return out;
}

// Declared here and not in the type's own namespace, so argument-dependent lookup from inside
// templates such as EXPECT_EQ would not find it. That is why the columns are compared one at a
// time with a written-out ==.
bool operator==(const fastfield::testing::DumpedColumn& a, const fastfield::testing::DumpedColumn& b) {
  return a.name == b.name && a.type == b.type && a.rows == b.rows;
}

// Three segments of 30 rows each lose 13, 10 and 10 documents, so the merge has to close gaps in
// every source. Since the survivors are indexed afresh in the same order, new doc ids must match
// one for one and not just the set of documents.
TEST_F(IndexMergerTest, MergeOfSegmentsWithDeletesEqualsIndexingTheSurvivorsAfresh) {
  index::Index merged_index = create_index(merged_dir_);
  std::vector<index::SegmentId> ids;
  uint64_t plain_estimate = 0;
  {
    auto w = writer(merged_index);
    for (int s = 0; s < 3; ++s) {
      std::vector<document::CompactDoc> docs;
      for (int i = 30 * s; i < 30 * s + 30; ++i) docs.push_back(row(i));
      ids.push_back(add_segment(merged_index, *w, docs));
    }
    // Deletes by id and by a body term go into one commit, which reaches all three segments.
    // "gone" lies only in the first one, in rows 10 to 13.
    for (int i = 0; i < 90; i += 3) w->delete_term(Term::from_field_bytes(kId, bytes_of(fmt::format("id{:03}", i))));
    w->delete_term(Term::from_field_text(kBody, "gone"));
    ASSERT_TRUE(w->commit().ok());

    // The field without norms is estimated from each source's stored total,
    // scaled by its share of live documents.
    for (const auto& id : ids) {
      reader::SegmentReader r = open_reader(committed_segment(merged_index, id));
      ASSERT_TRUE(r.has_deletes());
      auto inv = r.inverted_index(kPlain);
      ASSERT_TRUE(inv.ok());
      // Each row puts two words into this field, so a source has 60. The first keeps 17 of 30
      // documents, about 34 words; the others keep 20, about 40 each. The cast truncates per
      // source before adding, so summing first and truncating once could give another total.
      plain_estimate += static_cast<uint64_t>(static_cast<double>((*inv)->total_num_tokens()) *
                                              (static_cast<double>(r.num_docs()) / r.max_doc()));
    }

    // Waits for the merge itself and then for the merging threads, so that the segment list read
    // below already shows the result.
    auto merged = w->merge(ids).wait();
    ASSERT_TRUE(merged.ok()) << merged.error().to_string();
    ASSERT_TRUE(merged->has_value());
    ASSERT_TRUE(w->wait_merging_threads().ok());
  }
  auto segments = merged_index.searchable_segments();
  ASSERT_TRUE(segments.ok());
  ASSERT_EQ(segments->size(), 1u) << "the merged segment replaces its sources in meta.json";
  const index::Segment merged_segment = segments->front();

  index::Index fresh_index = create_index(fresh_dir_);
  std::vector<document::CompactDoc> survivors;
  for (int i = 0; i < 90; ++i) {
    // Keeps ascending row order, which is also the order stacking gives, as the sources were
    // filled with rows 0 to 29, 30 to 59 and 60 to 89.
    if (!deleted_in_fixture(i)) survivors.push_back(row(i));
  }
  std::optional<index::SegmentId> fresh_id;
  {
    auto w = writer(fresh_index);
    fresh_id = add_segment(fresh_index, *w, survivors);
  }
  const index::Segment fresh_segment = committed_segment(fresh_index, *fresh_id);

  reader::SegmentReader merged = open_reader(merged_segment);
  reader::SegmentReader fresh = open_reader(fresh_segment);
  ASSERT_EQ(merged.max_doc(), survivors.size());
  EXPECT_EQ(merged_segment.meta().max_doc(), survivors.size());
  // The 33 deleted rows must be dropped for good, not carried over as deletes: max_doc() has to be
  // 57 with no delete left.
  EXPECT_FALSE(merged.has_deletes());
  ASSERT_EQ(fresh.max_doc(), merged.max_doc());

  // A term's doc_freq is part of each dump, so a count still including deleted documents would
  // fail here even if the posting list were right.
  for (Field f : {kId, kBody, kTag, kPlain, kPrice}) {
    SCOPED_TRACE(f.field_id());
    EXPECT_EQ(dump_terms(merged, f), dump_terms(fresh, f));
  }
  for (Field f : {kBody, kTag, kPrice}) {
    auto a = merged.inverted_index(f);
    auto b = fresh.inverted_index(f);
    ASSERT_TRUE(a.ok() && b.ok());
    // Rebuilt from the norms, the total is exact while documents are short.
    EXPECT_EQ((*a)->total_num_tokens(), (*b)->total_num_tokens()) << f.field_id();
  }
  auto plain = merged.inverted_index(kPlain);
  ASSERT_TRUE(plain.ok());
  // Here the merged total is compared with the estimate and not with the fresh index, since the
  // field has no norms from which to rebuild it.
  EXPECT_EQ((*plain)->total_num_tokens(), plain_estimate);

  for (Field f : {kBody, kTag}) EXPECT_EQ(fieldnorm_ids(merged, f), fieldnorm_ids(fresh, f)) << f.field_id();
  EXPECT_EQ(stored_docs(merged), stored_docs(fresh));

  const auto merged_fast = fast_values(merged_segment);
  const auto fresh_fast = fast_values(fresh_segment);
  EXPECT_EQ(merged_fast.num_rows, fresh_fast.num_rows);
  // An assertion and not an expectation, because the loop below indexes both vectors by the same
  // position.
  ASSERT_EQ(merged_fast.columns.size(), fresh_fast.columns.size());
  for (size_t c = 0; c < merged_fast.columns.size(); ++c) {
    EXPECT_TRUE(merged_fast.columns[c] == fresh_fast.columns[c]) << merged_fast.columns[c].name;
  }

  // Terms whose every document was deleted are gone; a term deleted in
  // some sources keeps only its live documents.
  auto body = dump_terms(merged, kBody);
  auto has_term = [&](std::string_view t) {
    return std::any_of(body.begin(), body.end(), [&](const TermDump& d) { return d.term == t; });
  };
  // Both "rare" rows, 30 and 33, are multiples of three, so they go by their ids and no delete
  // ever names the word. The term must vanish from the dictionary merely because no live document
  // is left.
  EXPECT_FALSE(has_term("rare"));
  EXPECT_FALSE(has_term("gone"));
  EXPECT_FALSE(has_term("only30"));
  // Row 31 is neither a multiple of three nor within 10 to 13, so its unique word must survive;
  // this shows that the checks above do not pass just because the dump is empty.
  EXPECT_TRUE(has_term("only31"));
}

TEST_F(IndexMergerTest, SourcesWithoutLiveDocumentsTakeNoOrdinalAndStackedIdsFollowEachOther) {
  index::Index index = create_index(merged_dir_);
  std::optional<index::SegmentId> a, c;
  {
    auto w = writer(index);
    a = add_segment(index, *w, {row(1), row(2), row(4), row(5)});
    c = add_segment(index, *w, {row(7), row(8), row(10)});
  }
  // A source whose meta says nothing is alive is never opened: it has no
  // files at all here.
  const index::Segment blank = index.new_segment();
  // Five documents, five of them deleted, leave num_docs() at zero, which is the very value that
  // opening tests before it touches a file.
  const index::Segment empty = blank.with_meta(blank.meta().with_max_doc(5).with_delete_meta(5, 3));
  // The empty source stands in the middle on purpose: if it took an ordinal, the last source would
  // become 2 instead of 1 and the expected addresses below would differ.
  std::vector<index::Segment> sources = {committed_segment(index, *a), empty, committed_segment(index, *c)};

  auto merger = IndexMerger::open_with_custom_alive_set(index.schema(), sources, {});
  ASSERT_TRUE(merger.ok()) << merger.error().to_string();
  EXPECT_EQ(merger->readers().size(), 2u);
  EXPECT_EQ(merger->max_doc(), 7u);
  SegmentDocIdMapping mapping = merger->get_doc_id_mapping();
  // The skipped source must not count as one with deletes. Both opened sources are complete, so
  // the merge keeps the plain stacked kind.
  EXPECT_EQ(mapping.kind, SegmentDocIdMapping::Kind::kStacked);
  const std::vector<DocAddress> expected = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {1, 2}};
  EXPECT_EQ(mapping.new_doc_id_to_old, expected);

  const index::Segment target = index.new_segment();
  auto serializer = segment_writer::SegmentSerializer::for_segment(target);
  ASSERT_TRUE(serializer.ok());
  auto written = std::move(*merger).write(std::move(*serializer));
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  EXPECT_EQ(*written, 7u);
  // write() only returns the document count and does not commit anything, so the test puts the
  // count into the target's meta itself before opening it.
  reader::SegmentReader r = open_reader(target.with_meta(target.meta().with_max_doc(7)));
  // Stacked: source 1's documents follow source 0's, in their old order.
  auto ids = dump_terms(r, kId);
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(ids[4].term, "id007");
  // The id terms sort as 1, 2, 4, 5, 7, 8, 10, so index 4 is row 7. It was document 0 of the
  // second source and comes after the four of the first, hence new id 4.
  EXPECT_EQ(std::get<0>(ids[4].docs.at(0)), 4u);

  // Nothing alive anywhere: an empty segment.
  auto none = IndexMerger::open_with_custom_alive_set(index.schema(), {empty}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->readers().empty());
  const index::Segment empty_target = index.new_segment();
  auto empty_serializer = segment_writer::SegmentSerializer::for_segment(empty_target);
  ASSERT_TRUE(empty_serializer.ok());
  // With no readers each step has nothing to loop over, yet the serializer must still close
  // properly and the count be zero.
  auto zero = std::move(*none).write(std::move(*empty_serializer));
  ASSERT_TRUE(zero.ok()) << zero.error().to_string();
  EXPECT_EQ(*zero, 0u);
}

// Counts one checkpoint per block with no upper stop, unlike the count the merger makes to decide
// about stacking, so the exact numbers can be compared.
size_t store_blocks(const reader::SegmentReader& r) {
  auto store = store::StoreReader::open(r.store_file(), 0);
  EXPECT_TRUE(store.ok());
  store::LayerCursor cursor = store->skip_index().checkpoints();
  size_t n = 0;
  while (cursor.next()) ++n;
  return n;
}

// The three cases change one condition at a time around the threshold. The block count tells which
// path was taken: copied blocks keep their number, rewritten documents are packed together again.
// The documents themselves must come out the same on both paths.
TEST_F(IndexMergerTest, StoresAreStackedOnlyWhenLargeAndFreeOfDeletes) {
  struct Case {
    const char* name;
    int first_docs;        // documents of the first source
    bool delete_in_first;  // delete one of them
    bool stacked;          // the first source's blocks are copied as they are
  };
  // About 3.6 KB stored per document, so a 16 KB block closes after five:
  // 28 documents make six blocks, 23 make five.
  const Case cases[] = {
      {"six blocks, no deletes", 28, false, true},
      {"five blocks", 23, false, false},
      {"six blocks with a delete", 28, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::TempDir dir;
    index::Index index = create_index(dir);
    // Adds a second body value, grown word by word to at least 3500 bytes. The words contain the
    // row number and a counter, so no two documents share their text.
    auto big = [](int i) {
      document::CompactDoc d = row(i);
      std::string text;
      for (int k = 0; text.size() < 3500; ++k) text += fmt::format("w{}x{} ", i, k);
      EXPECT_TRUE(d.add_text(kBody, text).ok());
      return d;
    };
    std::optional<index::SegmentId> first, second;
    {
      auto w = writer(index);
      std::vector<document::CompactDoc> docs;
      for (int i = 0; i < c.first_docs; ++i) docs.push_back(big(100 + i));
      first = add_segment(index, *w, docs);
      // Seven documents make a full block of five and a partial one of two, too few to be stacked,
      // so the second source is rewritten in every case.
      docs.clear();
      for (int i = 0; i < 7; ++i) docs.push_back(big(200 + i));
      second = add_segment(index, *w, docs);
      if (c.delete_in_first) {
        // Rows start at 100, so "id101" is document 1 of the first source. The later erase at
        // begin() + 1 removes this same document from the expected list.
        w->delete_term(Term::from_field_bytes(kId, bytes_of("id101")));
        ASSERT_TRUE(w->commit().ok());
      }
    }
    // Looked up after the delete commit, so that the readers and the merge see the delete.
    reader::SegmentReader r1 = open_reader(committed_segment(index, *first));
    reader::SegmentReader r2 = open_reader(committed_segment(index, *second));
    const size_t blocks1 = store_blocks(r1);
    const size_t blocks2 = store_blocks(r2);
    EXPECT_EQ(blocks1, c.first_docs == 28 ? 6u : 5u);
    EXPECT_EQ(blocks2, 2u);

    const index::Segment target = index.new_segment();
    auto merger = IndexMerger::open_with_custom_alive_set(
        index.schema(), {committed_segment(index, *first), committed_segment(index, *second)}, {});
    ASSERT_TRUE(merger.ok());
    auto serializer = segment_writer::SegmentSerializer::for_segment(target);
    ASSERT_TRUE(serializer.ok());
    auto written = std::move(*merger).write(std::move(*serializer));
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    reader::SegmentReader merged = open_reader(target.with_meta(target.meta().with_max_doc(*written)));

    std::vector<std::string> expected = stored_docs(r1);
    if (c.delete_in_first) expected.erase(expected.begin() + 1);
    for (auto& d : stored_docs(r2)) expected.push_back(d);
    EXPECT_EQ(stored_docs(merged), expected);
    if (c.stacked) {
      // The partial last block of the first store stays a block of its own.
      EXPECT_EQ(store_blocks(merged), blocks1 + blocks2);
    } else {
      // Rewriting fills up the partial blocks. In the five-block case 30 documents fit into six
      // blocks where the sources had seven; with the delete, 34 documents fit into seven where
      // they had eight.
      EXPECT_LT(store_blocks(merged), blocks1 + blocks2);
    }
  }
}

// Whether a term carries frequencies is read from its postings, term by
// term: within a field both kinds merge as they are, but sources that
// disagree on one term cannot be merged.
TEST(MergeTermFrequencies, TakenFromEachTermsPostings) {
  namespace rt = reader::testing;
  vorn::testing::TempDir dir;
  auto index = index::Index::create_in_dir(dir.path(), rt::test_schema());
  ASSERT_TRUE(index.ok());
  rt::SegmentContents with;
  with.max_doc = 2;
  // "counted" is written with frequencies in `with` and without them in `clash`, while "bare"
  // exists only without. Merging a with b therefore mixes the kinds within a field but never
  // within a term, and merging a with c mixes them within one term.
  with.terms = {{"counted", {0, 1}}};
  rt::SegmentContents without = with;
  without.with_freqs = false;
  without.terms = {{"bare", {1}}};
  rt::SegmentContents clash = without;
  clash.terms = {{"counted", {0}}};
  const index::SegmentMeta a = rt::write_segment(*index, with);
  const index::SegmentMeta b = rt::write_segment(*index, without);
  const index::SegmentMeta c = rt::write_segment(*index, clash);

  // Returns a Result so that the macros can pass an error on to the test, which needs to inspect
  // the failure and not just stop at it.
  auto merge = [&](std::vector<index::SegmentMeta> metas) -> Result<index::Segment> {
    std::vector<index::Segment> sources;
    for (const auto& m : metas) sources.push_back(index->segment(m));
    VORN_ASSIGN_OR_RETURN(IndexMerger merger, IndexMerger::open_with_custom_alive_set(index->schema(), sources, {}));
    const index::Segment target = index->new_segment();
    VORN_ASSIGN_OR_RETURN(segment_writer::SegmentSerializer serializer,
                          segment_writer::SegmentSerializer::for_segment(target));
    VORN_ASSIGN_OR_RETURN(uint32_t docs, std::move(merger).write(std::move(serializer)));
    return target.with_meta(target.meta().with_max_doc(docs));
  };

  auto mixed = merge({a, b});
  ASSERT_TRUE(mixed.ok()) << mixed.error().to_string();
  auto r = reader::SegmentReader::open(*mixed);
  ASSERT_TRUE(r.ok());
  auto inverted = r->inverted_index(rt::kBody);
  ASSERT_TRUE(inverted.ok());
  auto frequencies_of = [&](std::string_view term) {
    auto info = (*inverted)->get_term_info(rt::bytes_of(term));
    EXPECT_TRUE(info.has_value()) << term;
    auto p = (*inverted)->postings().read_postings_from_terminfo(*info, IndexRecordOption::kWithFreqsAndPositions);
    EXPECT_TRUE(p.ok());
    // Copied into a vector because the postings object that holds the frequencies ends with this
    // lambda.
    return std::vector<uint32_t>(p->block_postings().freqs().begin(), p->block_postings().freqs().end());
  };
  // "counted" keeps a frequency of 1 for each of its two documents, whereas "bare" must stay
  // without frequencies and not be filled up with ones.
  EXPECT_EQ(frequencies_of("counted"), (std::vector<uint32_t>{1, 1}));
  EXPECT_TRUE(frequencies_of("bare").empty());

  auto clashing = merge({a, c});
  ASSERT_FALSE(clashing.ok());
  // The kind of error matters as much as the text: a disagreement between sources is reported as
  // corrupt data, not as a wrong argument.
  ASSERT_NE(clashing.error().data_corruption(), nullptr) << clashing.error().to_string();
  EXPECT_NE(clashing.error().to_string().find("Term freqs are inconsistent across segments"), std::string::npos)
      << clashing.error().to_string();
}

// A damaged source file ends the merge with an error; it never stops the
// process or reads past its bytes.
TEST(MergeDamagedSource, EveryFileKindGivesAnError) {
  namespace rt = reader::testing;
  using index::SegmentFileKind;
  const SegmentFileKind kinds[] = {SegmentFileKind::kTermFile, SegmentFileKind::kIdxFile,
                                   SegmentFileKind::kPosFile,  SegmentFileKind::kFastFile,
                                   SegmentFileKind::kStoreFile, SegmentFileKind::kFieldNormFile};
  const std::string garbage(40, '\xA5');
  for (SegmentFileKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    vorn::testing::TempDir dir;
    auto index = index::Index::create_in_dir(dir.path(), rt::test_schema());
    ASSERT_TRUE(index.ok());
    rt::SegmentContents contents;
    contents.max_doc = 3;
    contents.terms = {{"apple", {0, 2}}, {"pear", {1}}};
    // The deleted document keeps both sources off the shortcuts: stores are read document by
    // document instead of being stacked, and fast fields follow the shuffled order.
    contents.deleted = {1};
    const index::SegmentMeta good = rt::write_segment(*index, contents);
    // Written from the same contents as the good segment and then changed in a single file, so an
    // error can be put down to that file kind.
    const index::SegmentMeta bad = rt::write_segment(*index, contents);
    rt::replace_file(*index, bad, kind, rt::bytes_of(garbage));

    auto merger = IndexMerger::open_with_custom_alive_set(index->schema(),
                                                          {index->segment(good), index->segment(bad)}, {});
    // A file may be rejected when the reader opens or only once the merge reads it, and either
    // outcome passes. What must not happen is a merge that reports success.
    if (!merger.ok()) continue;  // refused at opening
    const index::Segment target = index->new_segment();
    auto serializer = segment_writer::SegmentSerializer::for_segment(target);
    ASSERT_TRUE(serializer.ok());
    auto written = std::move(*merger).write(std::move(*serializer));
    EXPECT_FALSE(written.ok());
  }
}

// Tests the last accepted count and the first refused one. The message is compared as a whole, so
// a change to its wording in check_merged_doc_count() has to be made here too.
TEST(MergedDocCount, LimitIsTwoToTheThirtyFirst) {
  EXPECT_TRUE(check_merged_doc_count(2147483647).ok());
  auto over = check_merged_doc_count(2147483648);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), FulmexError::Kind::kInvalidArgument);
  EXPECT_EQ(over.error().text(),
            "The segment resulting from this merge would have 2147483648 docs,which exceeds the limit 2147483648.");
}

}  // namespace
}  // namespace fulmex::indexer
