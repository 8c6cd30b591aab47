/*
 * Checks segment opening and access by field against files written to a temporary directory. Most
 * tests describe the contents, write the segment, sometimes remove or replace one of its files,
 * and then open it from its meta without a commit. Where a failure shows is part of what is
 * tested: a damaged file must fail the opening and be named, whereas sections that contradict the
 * schema fail once the field's inverted index is requested. The last test goes further and runs a
 * term query over postings that do not fit the segment's document count.
 */
#include "fulmex/src/reader/segment_reader.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "fulmex/src/directory/composite_write.h"
#include "fulmex/src/query/term_query.h"
#include "fulmex/src/reader/test_segments.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::reader {
namespace {

using index::SegmentFileKind;
using testing::kBody;
using testing::kExtra;
using testing::kNum;
using testing::kTitle;

// Drains the walker, so the result also shows the order in which documents are given.
std::vector<uint32_t> alive_ids(const SegmentReader& r) {
  std::vector<uint32_t> out;
  AliveDocIds ids = r.doc_ids_alive();
  while (auto d = ids.next()) out.push_back(*d);
  return out;
}

// Builds a set in which `deleted` are the documents missing. It is serialised and read back
// through AliveBitSet::open, as the content of a delete file is. With 5 and {0} it holds 1 to 4.
AliveBitSet alive_set_of(uint32_t max_doc, std::vector<uint32_t> deleted) {
  // Starts full because a set bit means alive.
  bitpacker::BitSet bits = bitpacker::BitSet::with_max_value_and_full(max_doc);
  for (uint32_t d : deleted) bits.remove(d);
  common::VecWriter w;
  EXPECT_TRUE(bits.serialize(w).ok());
  return AliveBitSet::open(ownedbytes::OwnedBytes(std::move(w).take())).value();
}

class SegmentReaderTest : public ::testing::Test {
 protected:
  SegmentReaderTest() : index_(index::Index::create_in_dir(dir_.path(), testing::test_schema()).value()) {}

  index::SegmentMeta write(const testing::SegmentContents& contents) { return testing::write_segment(index_, contents); }
  // Opens from the meta it is given, not from meta.json, so a test can pass a meta that was
  // altered after the files were written.
  Result<SegmentReader> open(const index::SegmentMeta& meta, std::optional<AliveBitSet> custom = std::nullopt) {
    return SegmentReader::open_with_custom_alive_set(index_.segment(meta), std::move(custom));
  }

  // Declared before index_, which is created inside it.
  vorn::testing::TempDir dir_;
  index::Index index_;
};

// Each of the 5 documents holds exactly one of the two terms. The 11 tokens do not follow from
// those 5 postings, so finding 11 later shows that the number was read from the file.
testing::SegmentContents five_docs() {
  testing::SegmentContents contents;
  contents.max_doc = 5;
  contents.terms = {{"apple", {0, 2, 4}}, {"pear", {1, 3}}};
  contents.total_tokens = 11;
  return contents;
}

TEST_F(SegmentReaderTest, SegmentWithoutDeletesServesEveryComponent) {
  auto reader = open(write(five_docs()));
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_EQ(reader->max_doc(), 5u);
  EXPECT_EQ(reader->num_docs(), 5u);
  EXPECT_EQ(reader->num_deleted_docs(), 0u);
  // No deletes means no set at all, not a full one.
  EXPECT_EQ(reader->alive_bitset(), nullptr);
  EXPECT_EQ(reader->delete_opstamp(), std::nullopt);
  EXPECT_EQ(alive_ids(*reader), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(reader->fast_fields().columnar().num_rows(), 5u);
  EXPECT_GT(reader->store_file().len(), 0u);

  auto body = reader->inverted_index(kBody);
  ASSERT_TRUE(body.ok()) << body.error().to_string();
  EXPECT_EQ((*body)->total_num_tokens(), 11u);
  EXPECT_EQ((*body)->record_option(), schema::IndexRecordOption::kWithFreqsAndPositions);
  auto apple = (*body)->read_postings(testing::body_term("apple"), schema::IndexRecordOption::kBasic);
  ASSERT_TRUE(apple.ok() && apple->has_value());
  EXPECT_EQ((*apple)->doc(), 0u);
  // "apple" is in documents 0, 2 and 4, so the step from 0 lands on 2.
  EXPECT_EQ((*apple)->advance(), 2u);
  // Served from the cache afterwards, by copies of the reader too.
  const SegmentReader copy = *reader;
  // Compares addresses: the copy, made after the index was built, must return the very same
  // object.
  EXPECT_EQ(copy.inverted_index(kBody)->get(), body->get());

  auto norms = reader->get_fieldnorms_reader(kBody);
  ASSERT_TRUE(norms.ok());
  EXPECT_EQ(norms->num_docs(), 5u);
}

TEST_F(SegmentReaderTest, DeleteFileGivesTheAliveSet) {
  testing::SegmentContents contents = five_docs();
  contents.deleted = {1, 3};
  contents.delete_opstamp = 12;
  auto reader = open(write(contents));
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  // 5 documents less the 2 deleted.
  EXPECT_EQ(reader->num_docs(), 3u);
  EXPECT_EQ(reader->num_deleted_docs(), 2u);
  EXPECT_EQ(reader->delete_opstamp(), std::optional<uint64_t>(12));
  ASSERT_NE(reader->alive_bitset(), nullptr);
  EXPECT_TRUE(reader->is_deleted(1));
  EXPECT_FALSE(reader->is_deleted(2));
  EXPECT_EQ(alive_ids(*reader), (std::vector<uint32_t>{0, 2, 4}));
}

TEST_F(SegmentReaderTest, DeleteRecordWithoutDeletedDocsReadsNoDeleteFile) {
  // No ".0.del"/".9.del" exists: opening must not look for one.
  index::SegmentMeta meta = write(five_docs()).with_delete_meta(0, 9);
  auto reader = open(meta);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_EQ(reader->alive_bitset(), nullptr);
  EXPECT_EQ(reader->num_docs(), 5u);
}

TEST_F(SegmentReaderTest, CustomAliveSetAloneOrIntersected) {
  // The segment has no deletes of its own, so the custom set is used as it is: 5 - 1 = 4.
  auto only_custom = open(write(five_docs()), alive_set_of(5, {0}));
  ASSERT_TRUE(only_custom.ok());
  EXPECT_EQ(only_custom->num_docs(), 4u);
  EXPECT_EQ(alive_ids(*only_custom), (std::vector<uint32_t>{1, 2, 3, 4}));

  testing::SegmentContents contents = five_docs();
  contents.deleted = {1, 3};
  // The segment drops 1 and 3, the custom set 0 and 1. Document 1 is in both lists but goes once,
  // so 2 documents remain and not 5 - 4 = 1.
  auto both = open(write(contents), alive_set_of(5, {0, 1}));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->num_docs(), 2u);
  EXPECT_EQ(alive_ids(*both), (std::vector<uint32_t>{2, 4}));
}

TEST(AliveBitSetTest, SpareBitsOfTheLastWordNeverCountOrIterate) {
  // 3 documents, but every bit of the word is set.
  std::vector<uint8_t> bytes = {3, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto set = AliveBitSet::open(ownedbytes::OwnedBytes(std::move(bytes)));
  ASSERT_TRUE(set.ok());
  // 3 and not 64: the bits past the document count are masked out of the count, and out of the
  // iteration below.
  EXPECT_EQ(set->num_alive_docs(), 3u);
  std::vector<uint32_t> ids(set->bitset().begin(), set->bitset().end());
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(SegmentReaderTest, MissingPositionsFileOpensButItsFieldsFail) {
  index::SegmentMeta meta = write(five_docs());
  // The deletion leaves the field's postings and dictionary intact, so the positions lookup is the
  // one step left that can fail.
  ASSERT_TRUE(index_.directory().delete_file(meta.relative_path(SegmentFileKind::kPosFile)).ok());
  auto reader = open(meta);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  auto body = reader->inverted_index(kBody);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind(), FulmexError::Kind::kDataCorruption);
  EXPECT_EQ(body.error().data_corruption()->comment,
            "Failed to open field \"body\"'s positions in the composite file. Has the schema been modified?");
}

// Collects the log in `out` while it lives. The destructor body removes the sink before `out` is
// destroyed, as the sink refers to that stream.
struct CapturedLog {
  CapturedLog() { vorn::base::log::set_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out)); }
  ~CapturedLog() { vorn::base::log::set_sink(nullptr); }
  size_t count(std::string_view needle) const {
    const std::string s = out.str();
    size_t n = 0;
    // Searching resumes one character after the last match, so overlapping matches would count
    // too.
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }
  std::ostringstream out;
};

TEST_F(SegmentReaderTest, FieldsWithoutPostingsGiveEmptyUncachedReaders) {
  auto reader = open(write(five_docs()));
  ASSERT_TRUE(reader.ok());
  // `option` is what the empty index must report: the basic one for a field that is not indexed,
  // the field's own for an indexed one without postings.
  struct Case {
    schema::Field field;
    schema::IndexRecordOption option;
    size_t warnings;  // per call
  };
  const Case cases[] = {
      {kTitle, schema::IndexRecordOption::kBasic, 1},      // not indexed
      {kNum, schema::IndexRecordOption::kBasic, 0},        // indexed, no section
      {kExtra, schema::IndexRecordOption::kWithFreqs, 0},  // keeps its own option
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.debug_string());
    // Made anew for each case, so the warnings of one do not count in the next.
    CapturedLog log;
    auto first = reader->inverted_index(c.field);
    // `first` is still held, so the two addresses compared below cannot coincide through reuse of
    // freed memory.
    auto second = reader->inverted_index(c.field);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->get(), second->get());  // never cached
    EXPECT_EQ((*first)->record_option(), c.option);
    EXPECT_EQ((*first)->total_num_tokens(), 0u);
    EXPECT_EQ((*first)->terms().num_terms(), 0u);
    // Two calls were made: 2 warnings for the title field and 0 for the others.
    EXPECT_EQ(log.count("Field \"title\" does not seem indexed."), 2 * c.warnings);
  }
}

TEST_F(SegmentReaderTest, FieldWithoutNormsIsASchemaError) {
  auto reader = open(write(five_docs()));
  ASSERT_TRUE(reader.ok());
  // The same missing norms asked for in two ways: here they are an error, through
  // fieldnorm_reader() below a success without a value.
  auto norms = reader->get_fieldnorms_reader(kNum);
  ASSERT_FALSE(norms.ok());
  EXPECT_EQ(norms.error().to_string(),
            "Schema error: 'Field norm not found for field \"num\". Was the field set to record norm during "
            "indexing?'");
  auto optional_norms = reader->fieldnorm_reader(kNum);
  ASSERT_TRUE(optional_norms.ok());
  EXPECT_FALSE(optional_norms->has_value());
}

// A composite file whose only section is `field`'s, holding `section`.
std::vector<uint8_t> composite_body(uint32_t field, std::span<const uint8_t> section) {
  // The buffer stays owned here while the composite writer owns a thin Sink that forwards to it.
  // The writer is used up by close(), and the bytes must still be reachable afterwards.
  auto out = std::make_unique<common::VecWriter>();
  common::VecWriter* raw = out.get();
  // Keeps a plain pointer to the buffer, which lives until this function returns. Flushing and
  // terminating have nothing to do for memory.
  struct Sink final : common::TerminatingWrite {
    explicit Sink(common::VecWriter* w) : w(w) {}
    common::IoResult<size_t> write(std::span<const uint8_t> b) override { return w->write(b); }
    common::IoResult<void> flush() override { return {}; }
    common::IoResult<void> terminate_ref() override { return {}; }
    common::VecWriter* w;
  };
  directory::CompositeWrite composite(std::make_unique<Sink>(raw));
  EXPECT_TRUE(composite.begin_section(field).write_all(section).ok());
  // Must come before the bytes are taken, so that what the writer adds on closing is part of them.
  EXPECT_TRUE(std::move(composite).close().ok());
  return std::move(*raw).take();
}

TEST_F(SegmentReaderTest, SectionsThatContradictTheSchema) {
  const uint8_t three[] = {1, 2, 3};
  struct Case {
    const char* name;
    SegmentFileKind kind;
    uint32_t section_field;
    FulmexError::Kind error;
    std::string text;
  };
  // In the first case the term file has a section for another field alone, so "body" has postings
  // but no dictionary. In the second the postings section of "body" is 3 bytes long, too short for
  // its 8-byte token count.
  const Case cases[] = {
      {"no term dictionary", SegmentFileKind::kTermFile, kExtra.field_id(), FulmexError::Kind::kDataCorruption,
       "Failed to open field \"body\"'s term dictionary in the composite file. Has the schema been modified?"},
      {"short token count", SegmentFileKind::kIdxFile, kBody.field_id(), FulmexError::Kind::kIoError,
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    index::SegmentMeta meta = write(five_docs());
    testing::replace_file(index_, meta, c.kind, composite_body(c.section_field, three));
    // Opening succeeds because the replaced file is a well-formed composite; what its sections
    // mean is not looked at until the field is used.
    auto reader = open(meta);
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    auto body = reader->inverted_index(kBody);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().kind(), c.error);
    // The error kind decides which accessor applies, and the text is compared in full.
    if (c.error == FulmexError::Kind::kDataCorruption) {
      EXPECT_EQ(body.error().data_corruption()->comment, c.text);
    } else {
      EXPECT_EQ(body.error().io_error()->to_string(), c.text);
      EXPECT_EQ(body.error().io_error()->kind(), common::IoError::Kind::kUnexpectedEof);
    }
  }
}

// Files come from object storage: any damaged one fails the opening with
// an error that names it, and nothing crashes.
TEST_F(SegmentReaderTest, DamagedFilesFailNamingTheFile) {
  const std::vector<uint8_t> garbage = {0xff, 0xfe, 0x00, 0x13, 0x37, 0xff, 0xff, 0xff, 0xff};
  // 3 bytes, one fewer than the 4 of the document count at the start.
  const std::vector<uint8_t> short_del = {5, 0, 0};
  // After the count come 3 bytes, which do not make up a whole 8-byte word.
  const std::vector<uint8_t> ragged_del = {5, 0, 0, 0, 0x1f, 0, 0};
  // Well formed, but for 9 documents where the segment has 5: the comparison with max_doc has to
  // refuse it.
  const std::vector<uint8_t> other_size_del = {9, 0, 0, 0, 0xff, 0x01, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    SegmentFileKind kind;
    const std::vector<uint8_t>* body;  // null: file removed
    FulmexError::Kind error;
  };
  // There is no case for a missing positions file or a garbage store file, because opening accepts
  // both: positions are optional and the store is only sliced.
  const Case cases[] = {
      {"term garbage", SegmentFileKind::kTermFile, &garbage, FulmexError::Kind::kIoError},
      {"idx garbage", SegmentFileKind::kIdxFile, &garbage, FulmexError::Kind::kIoError},
      {"pos garbage", SegmentFileKind::kPosFile, &garbage, FulmexError::Kind::kIoError},
      {"fast garbage", SegmentFileKind::kFastFile, &garbage, FulmexError::Kind::kIoError},
      {"fieldnorm garbage", SegmentFileKind::kFieldNormFile, &garbage, FulmexError::Kind::kIoError},
      {"del shorter than its header", SegmentFileKind::kDelFile, &short_del, FulmexError::Kind::kIoError},
      {"del with a partial word", SegmentFileKind::kDelFile, &ragged_del, FulmexError::Kind::kIoError},
      {"del of another segment size", SegmentFileKind::kDelFile, &other_size_del, FulmexError::Kind::kIoError},
      {"term missing", SegmentFileKind::kTermFile, nullptr, FulmexError::Kind::kOpenReadError},
      {"store missing", SegmentFileKind::kStoreFile, nullptr, FulmexError::Kind::kOpenReadError},
      {"fast missing", SegmentFileKind::kFastFile, nullptr, FulmexError::Kind::kOpenReadError},
      {"del missing", SegmentFileKind::kDelFile, nullptr, FulmexError::Kind::kOpenReadError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SegmentContents contents = five_docs();
    // One deleted document makes opening read the delete file; without it the "del" cases would
    // open without an error.
    contents.deleted = {2};
    index::SegmentMeta meta = write(contents);
    if (c.body != nullptr) {
      testing::replace_file(index_, meta, c.kind, *c.body);
    } else {
      ASSERT_TRUE(index_.directory().delete_file(meta.relative_path(c.kind)).ok());
    }
    auto reader = open(meta);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().kind(), c.error) << reader.error().to_string();
    // Checked for removed and for damaged files alike: whoever reads the error must learn which
    // file it was.
    EXPECT_NE(reader.error().to_string().find(meta.relative_path(c.kind)), std::string::npos)
        << reader.error().to_string();
  }
}

TEST_F(SegmentReaderTest, TruncatedFileFailsNamingTheFile) {
  index::SegmentMeta meta = write(five_docs());
  const std::string name = meta.relative_path(SegmentFileKind::kIdxFile);
  const std::filesystem::path path = dir_.path() / name;
  // Cut to half its length on disk, behind the index's back.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  auto reader = open(meta);
  ASSERT_FALSE(reader.ok());
  // Not the IoError of the garbage cases: the cut is noticed on opening the file, before its
  // content is parsed as a composite.
  EXPECT_EQ(reader.error().kind(), FulmexError::Kind::kOpenReadError);
  EXPECT_NE(reader.error().to_string().find(name), std::string::npos) << reader.error().to_string();
}

// A meta.json whose max_doc was lowered below what the postings name: the
// query fails instead of giving documents the segment does not have, while
// terms that stay inside it still work.
TEST_F(SegmentReaderTest, PostingsPastMaxDocFailTheQuery) {
  // "apple" is in all 300 documents, enough for two full blocks of 128 and a tail of 44, while
  // "pear" stays within the first few. The 302 tokens are 300 + 2.
  testing::SegmentContents contents;
  contents.max_doc = 300;
  std::vector<uint32_t> every_doc(300);
  std::iota(every_doc.begin(), every_doc.end(), 0u);
  contents.terms = {{"apple", every_doc}, {"pear", {1, 3}}};
  contents.total_tokens = 302;
  const index::SegmentMeta written = write(contents);

  struct Case {
    uint32_t max_doc;  // as meta.json says
    const char* term;
    size_t hits;          // when it succeeds
    const char* message;  // empty: succeeds
  };
  // With 200 documents the first entry that is too high is 255, as 127 still fits. With 290 both
  // block entries fit and only the tail's 299 gives the mismatch away. "pear" ends at document 3,
  // so the lowered count does not affect it.
  const Case cases[] = {
      {300, "apple", 300, ""},
      {300, "pear", 2, ""},
      // Block skip entries name 127, 255; the tail ends on 299.
      {200, "apple", 0, "postings name document 255 of a segment of 200 documents"},
      {290, "apple", 0, "postings name document 299 of a segment of 290 documents"},
      {200, "pear", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_doc) + " " + c.term);
    // The same files under a record with another count, as meta.json would give it.
    auto reader = open(index_.segment_registry().new_segment_meta(written.id(), c.max_doc));
    // Opening does not compare the postings with max_doc; the mismatch comes out in the query.
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    query::TermQuery q(testing::body_term(c.term), schema::IndexRecordOption::kWithFreqs);
    auto weight = q.specialized_weight(query::scoring_disabled(index_.schema()));
    ASSERT_TRUE(weight.ok());
    std::vector<uint32_t> docs;
    // The same term is run in three ways, collecting documents, scoring them and counting them,
    // since each has to notice the mismatch by itself.
    auto walked = weight->for_each_no_score(
        *reader, [&](std::span<const query::DocId> ids) { docs.insert(docs.end(), ids.begin(), ids.end()); });
    auto scored = weight->for_each(*reader, [](query::DocId, query::Score) {});
    auto counted = weight->count(*reader);
    // An empty message marks the cases that must succeed, where walking and counting must agree on
    // the number.
    if (*c.message == '\0') {
      ASSERT_TRUE(walked.ok()) << walked.error().to_string();
      EXPECT_EQ(docs.size(), c.hits);
      EXPECT_TRUE(scored.ok());
      ASSERT_TRUE(counted.ok());
      EXPECT_EQ(*counted, c.hits);
      continue;
    }
    // Not even the first block, documents 0 to 127, may have been handed out before the failure.
    EXPECT_TRUE(docs.empty());
    // Walking and scoring fail with the same text, so one loop covers both; the count fails for
    // another reason and is checked apart.
    for (const auto* failed : {&walked, &scored}) {
      ASSERT_FALSE(failed->ok());
      EXPECT_EQ(failed->error().kind(), FulmexError::Kind::kIoError);
      EXPECT_NE(failed->error().to_string().find(c.message), std::string::npos) << failed->error().to_string();
    }
    // Counting reads only the dictionary, whose document count alone
    // already exceeds the segment.
    ASSERT_FALSE(counted.ok());
    // The dictionary says 300 documents for "apple", more than the 200 or 290 the segment claims.
    EXPECT_NE(counted.error().to_string().find("300 documents"), std::string::npos) << counted.error().to_string();
  }
}

}  // namespace
}  // namespace fulmex::reader
