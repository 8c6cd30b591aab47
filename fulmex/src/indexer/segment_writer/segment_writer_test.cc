/*
 * Writes small segments with `SegmentWriter` and reads the files back to check what went in. The
 * `WrittenSegment` fixture creates an index, a segment and a writer; a test adds documents, calls
 * `finalize`, and then looks into the sections through `section`, `postings_of` and `num_terms`.
 * The JSON fixture changes only the schema. Plain tests cover what happens before or around that
 * path: sizing the term table, refusing unknown tokenizers, and finalizing with a helper thread.
 */
#include "fulmex/src/indexer/segment_writer/segment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fulmex/common/worker_pool.h"
#include "fulmex/src/directory/composite_file.h"
#include "fulmex/src/fastfield/column_dump.h"
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/postings/inverted_index_reader.h"
#include "fulmex/src/postings/term_postings.h"
#include "fulmex/src/store/store_reader.h"
#include "fulmex/src/termdict/term_dictionary.h"
#include "fulmex/src/termdict/term_streamer.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::indexer::segment_writer {
namespace {

using index::SegmentFileKind;
using schema::Field;
using schema::IndexRecordOption;
using schema::Term;

// A third of this is 16,666,666 bytes, above 8 * 2^19, so the writers here start with the largest
// table of 524,288 slots.
constexpr uint64_t kBudget = 50'000'000;

TEST(SegmentWriter, TermTableSizeFollowsTheBudget) {
  struct Case {
    uint64_t budget;
    std::optional<size_t> slots;
  };
  // The pairs sit on both sides of a step. 12,582,914 / 3 rounds down to 4,194,304, which equals 8
  // * 524,288 and so falls back to 262,144 slots; one byte more gives 4,194,305 and the larger
  // table. The largest budget shows that nothing overflows.
  const Case cases[] = {
      {0, std::nullopt},           {24'578, std::nullopt},      {24'579, 1'024},    {49'154, 1'024},
      {49'155, 2'048},             {393'219, 16'384},           {6'291'458, 131'072},
      {12'582'914, 262'144},       {12'582'915, 524'288},       {15'000'000, 524'288},
      {UINT64_MAX, 524'288},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_initial_table_size(c.budget), c.slots) << c.budget;

  vorn::testing::TempDir folder;
  // A schema without fields is enough, since the budget is checked before any field is looked at.
  auto index = index::Index::create_in_dir(folder.path(), schema::Schema());
  ASSERT_TRUE(index.ok());
  auto small = SegmentWriter::for_segment(24'578, index->new_segment());
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().to_string(),
            "An invalid argument was passed: 'per thread memory budget (=24578) is too small. Raise the memory "
            "budget or lower the number of threads.'");
  auto fits = SegmentWriter::for_segment(24'579, index->new_segment());
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  // 1,024 slots of 8 bytes plus the first pages of the two arenas at least.
  EXPECT_GE(fits->mem_usage(), 1'024u * 8 + 2u * 1'048'576);
}

TEST(SegmentWriter, UnknownTokenizersStopTheStart) {
  struct Case {
    schema::TextOptions options;
    const char* text;
  };
  // The two names fail at different steps. The first belongs to the inverted index and is looked
  // up by `for_segment` itself. The second field is not indexed, so its analyzer is "default" and
  // is found; the error comes from the fast-field writer and is passed on unchanged.
  const Case cases[] = {
      {schema::TextOptions().set_indexing(schema::TextFieldIndexing().set_tokenizer("nope")),
       "Schema error: 'Error getting tokenizer for field: body'"},
      {schema::TextOptions().set_fast(schema::FastFieldTextOptions::with_tokenizer("nope")),
       "An invalid argument was passed: 'Tokenizer \"nope\" not found'"},
  };
  for (const Case& c : cases) {
    vorn::testing::TempDir folder;
    schema::SchemaBuilder b;
    ASSERT_TRUE(b.add_text_field("body", c.options).ok());
    auto index = index::Index::create_in_dir(folder.path(), std::move(b).build());
    ASSERT_TRUE(index.ok());
    auto w = SegmentWriter::for_segment(kBudget, index->new_segment());
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().to_string(), c.text);
  }
}

// A segment written by a SegmentWriter, and its files read back.
class WrittenSegment : public ::testing::Test {
 protected:
  // The schema is made here and not in a constructor, because a virtual call from the base
  // constructor would not reach the override in `WrittenJsonSegment`.
  void SetUp() override {
    auto index = index::Index::create_in_dir(folder_.path(), make_schema());
    ASSERT_TRUE(index.ok());
    index_.emplace(std::move(*index));
    // Kept beside the writer, which gets its own segment object, so that the files can be opened
    // through it after `finalize`.
    segment_.emplace(index_->new_segment());
    auto w = SegmentWriter::for_segment(kBudget, *segment_);
    ASSERT_TRUE(w.ok()) << w.error().to_string();
    writer_.emplace(std::move(*w));
  }

  // Field ids follow the order of the add calls, and the tests refer to fields by number, so a new
  // field belongs at the end.
  virtual schema::Schema make_schema() {
    schema::SchemaBuilder b;
    auto text = schema::TextOptions().set_stored().set_indexing(
        schema::TextFieldIndexing().set_record(IndexRecordOption::kWithFreqsAndPositions));
    auto num = schema::NumericOptions().set_indexed().set_stored();
    EXPECT_TRUE(b.add_text_field("body", text).ok());                                          // 0
    // `num` is copied before the extra options are set, so `score` below gets neither a fast
    // column nor norms.
    EXPECT_TRUE(b.add_u64_field("price", schema::NumericOptions(num).set_fast().set_fieldnorms()).ok());  // 1
    EXPECT_TRUE(b.add_field(schema::FieldEntry::new_f64("score", num)).ok());                  // 2
    EXPECT_TRUE(b.add_field(schema::FieldEntry::new_date("at", schema::DateOptions().set_indexed())).ok());  // 3
    EXPECT_TRUE(b.add_field(schema::FieldEntry::new_facet("cat", schema::FacetOptions())).ok());  // 4
    EXPECT_TRUE(b.add_bytes_field("blob", schema::BytesOptions().set_indexed()).ok());         // 5
    EXPECT_TRUE(b.add_text_field("note", schema::TextOptions().set_stored()).ok());            // 6
    return std::move(b).build();
  }

  // A failed ASSERT leaves only this helper and not the calling test, which goes on with the next
  // statement.
  void add(uint64_t opstamp, document::CompactDoc doc) {
    auto r = writer_->add_document(AddOperation{opstamp, std::move(doc)});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  // Uses up `writer_`, so a test calls this once, after its last `add`.
  void finalize() {
    auto opstamps = std::move(*writer_).finalize();
    ASSERT_TRUE(opstamps.ok()) << opstamps.error().to_string();
    // Copied element by element because the returned vector has a different allocator and
    // therefore a different type.
    opstamps_.assign(opstamps->begin(), opstamps->end());
  }

  ownedbytes::FileSlice section(SegmentFileKind kind, Field field) {
    auto file = segment_->open_read(kind);
    EXPECT_TRUE(file.ok());
    if (!file.ok()) return ownedbytes::FileSlice::empty();
    auto composite = directory::CompositeFile::open(*file);
    EXPECT_TRUE(composite.ok());
    if (!composite.ok()) return ownedbytes::FileSlice::empty();
    // A field without a section gives an empty slice, the same as a file that cannot be opened;
    // only the latter also records a test failure.
    return composite->open_read(field.field_id()).value_or(ownedbytes::FileSlice::empty());
  }

  // (doc, positions) of every document holding `term`; empty when absent.
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> postings_of(const Term& term, IndexRecordOption option) {
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
    auto dict = termdict::TermDictionary::open(section(SegmentFileKind::kTermFile, term.field()));
    auto reader = postings::InvertedIndexReader::open(section(SegmentFileKind::kIdxFile, term.field()),
                                                      section(SegmentFileKind::kPosFile, term.field()), option);
    if (!dict.ok() || !reader.ok()) {
      ADD_FAILURE() << "cannot open the field's dictionary or postings";
      return out;
    }
    auto p = postings::read_postings(*reader, *dict, term, option);
    EXPECT_TRUE(p.ok());
    // A term missing from the dictionary is no failure here: the result is just empty.
    if (!p.ok() || !p->has_value()) return out;
    // The loop takes 2,147,483,647 as the end of the list, so an exhausted list must report that
    // document id.
    for (uint32_t d = (*p)->doc(); d != 2'147'483'647u; d = (*p)->advance()) {
      std::vector<uint32_t> pos;
      // With other options the position list stays empty, which is why the expected values of such
      // lookups look like `{0, {}}`.
      if (option == IndexRecordOption::kWithFreqsAndPositions) {
        EXPECT_TRUE((*p)->append_positions_with_offset(0, pos).ok());
        // The stored frequency and the number of decoded positions come from separate data and
        // must agree.
        EXPECT_EQ((*p)->term_freq(), pos.size());
      }
      out.emplace_back(d, pos);
    }
    return out;
  }

  uint64_t num_terms(Field field) {
    auto dict = termdict::TermDictionary::open(section(SegmentFileKind::kTermFile, field));
    // Gives 0 when the dictionary cannot be opened, so a comparison with a positive count fails in
    // that case too.
    return dict.ok() ? dict->num_terms() : 0;
  }

  // Members are destroyed in reverse order, so the writer, the segment and the index are gone
  // before the folder is removed.
  vorn::testing::TempDir folder_;
  std::optional<index::Index> index_;
  std::optional<index::Segment> segment_;
  std::optional<SegmentWriter> writer_;
  std::vector<uint64_t> opstamps_;
};

using Postings = std::vector<std::pair<uint32_t, std::vector<uint32_t>>>;

TEST_F(WrittenSegment, IndexesStoresAndReadsBack) {
  document::CompactDoc d0;  // fields listed 1, 0, 1, 0: stored in that order
  ASSERT_TRUE(d0.add_u64(Field(1), 7).ok());
  ASSERT_TRUE(d0.add_text(Field(0), "a b").ok());
  ASSERT_TRUE(d0.add_u64(Field(1), 9).ok());
  ASSERT_TRUE(d0.add_text(Field(0), "c").ok());
  ASSERT_TRUE(d0.add_f64(Field(2), 0.0).ok());
  ASSERT_TRUE(d0.add_date(Field(3), schema::DateTime::from_timestamp_nanos(-1'500'000'000)).ok());
  // The length is given because the path separator is a zero byte, at which a plain C string would
  // end.
  ASSERT_TRUE(d0.add_facet(Field(4), std::string("x\0y", 3)).ok());
  add(10, std::move(d0));
  document::CompactDoc d1;
  ASSERT_TRUE(d1.add_u64(Field(0), 42).ok());  // a number on a text field: no term, no error
  ASSERT_TRUE(d1.add_f64(Field(2), -0.0).ok());
  ASSERT_TRUE(d1.add_date(Field(3), schema::DateTime::from_timestamp_nanos(1'900'000'000)).ok());
  ASSERT_TRUE(d1.add_text(Field(6), "unindexed").ok());
  add(11, std::move(d1));
  // Still takes a document id, 2, and an opstamp, and must show up in norms, store and fast
  // fields.
  add(15, document::CompactDoc());  // no value at all
  EXPECT_EQ(writer_->max_doc(), 3u);
  finalize();
  // Opstamps are returned as given; the gap between 11 and 15 is kept.
  EXPECT_EQ(opstamps_, (std::vector<uint64_t>{10, 11, 15}));

  const auto P = IndexRecordOption::kWithFreqsAndPositions;
  const auto B = IndexRecordOption::kBasic;
  // Positions run across the values of the field with one free position.
  EXPECT_EQ(postings_of(Term::from_field_text(Field(0), "a"), P), (Postings{{0, {0}}}));
  EXPECT_EQ(postings_of(Term::from_field_text(Field(0), "b"), P), (Postings{{0, {1}}}));
  // "b" is at 1, so "c" would be at 2 without the gap. With it, "b" and "c" are not neighbours
  // although their values follow each other.
  EXPECT_EQ(postings_of(Term::from_field_text(Field(0), "c"), P), (Postings{{0, {3}}}));
  // The 42 given to this field in document 1 must not appear as a fourth term.
  EXPECT_EQ(num_terms(Field(0)), 3u);
  // The second value of the field in the same document has its own term.
  EXPECT_EQ(postings_of(Term::from_field_u64(Field(1), 9), B), (Postings{{0, {}}}));
  EXPECT_EQ(postings_of(Term::from_field_f64(Field(2), 0.0), B), (Postings{{0, {}}}));
  EXPECT_EQ(postings_of(Term::from_field_f64(Field(2), -0.0), B), (Postings{{1, {}}}));
  // Dates are indexed at whole seconds, rounding toward zero.
  EXPECT_EQ(postings_of(Term::from_field_date(Field(3), schema::DateTime::from_timestamp_secs(-1)), B),
            (Postings{{0, {}}}));
  EXPECT_EQ(postings_of(Term::from_field_date(Field(3), schema::DateTime::from_timestamp_secs(1)), B),
            (Postings{{1, {}}}));
  // Every prefix of the facet path is a term.
  EXPECT_EQ(postings_of(Term::from_field_facet(Field(4), "x"), B), (Postings{{0, {}}}));
  EXPECT_EQ(postings_of(Term::from_field_facet(Field(4), std::string("x\0y", 3)), B), (Postings{{0, {}}}));
  // The root, "x" and "x" followed by "y".
  EXPECT_EQ(num_terms(Field(4)), 3u);
  {
    // -0.0 sorts before 0.0 in the dictionary.
    auto dict = termdict::TermDictionary::open(section(SegmentFileKind::kTermFile, Field(2)));
    ASSERT_TRUE(dict.ok());
    // The dictionary belongs to one field and holds only the value part of a term, so the lookup
    // uses `value_bytes` without the header.
    auto neg = dict->term_ord(Term::from_field_f64(Field(2), -0.0).value_bytes());
    auto pos = dict->term_ord(Term::from_field_f64(Field(2), 0.0).value_bytes());
    ASSERT_TRUE(neg && pos);
    EXPECT_LT(*neg, *pos);
  }

  // Field norms: body counts its 3 tokens, price its 2 values; facets none.
  auto norms_file = segment_->open_read(SegmentFileKind::kFieldNormFile);
  ASSERT_TRUE(norms_file.ok());
  auto norms = fieldnorm::FieldNormReaders::open(*norms_file);
  ASSERT_TRUE(norms.ok());
  struct Norm {
    uint32_t field;
    std::vector<uint32_t> per_doc;  // empty: the field has no section
  };
  // `score` and `cat` have no norms, so the reader for them must be absent and not a row of zeros.
  // For `body`, document 1 gets 0 because its number gave no token.
  for (const Norm& n : {Norm{0, {3, 0, 0}}, Norm{1, {2, 0, 0}}, Norm{2, {}}, Norm{4, {}}}) {
    auto reader = norms->get_field(Field(n.field));
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(reader->has_value(), !n.per_doc.empty()) << n.field;
    if (!reader->has_value()) continue;
    std::vector<uint32_t> got;
    for (uint32_t d = 0; d < 3; ++d) got.push_back((*reader)->fieldnorm(d));
    EXPECT_EQ(got, n.per_doc) << n.field;
  }

  // Stored records keep the document's order; an empty document is the
  // single byte 0x80 (a VInt count of 0).
  auto store_file = segment_->open_read(SegmentFileKind::kStoreFile);
  ASSERT_TRUE(store_file.ok());
  auto store = store::StoreReader::open(*store_file, 0);
  ASSERT_TRUE(store.ok());
  auto r0 = store->get(0);
  ASSERT_TRUE(r0.ok());
  ASSERT_GE(r0->as_span().size(), 5u);
  // Two prices, two texts and the score; the date and the facet are not stored. The count 5 is
  // written as 0x80 + 5, with the high bit marking the last byte of the VInt.
  EXPECT_EQ(r0->as_span()[0], 0x85) << "five stored values";
  EXPECT_EQ(r0->as_span()[1], 1) << "the first stored value is of field 1";
  auto r2 = store->get(2);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(std::vector<uint8_t>(r2->as_span().begin(), r2->as_span().end()), std::vector<uint8_t>{0x80});

  // Fast fields: one row per document, the u64 column named like the field.
  auto fast_file = segment_->open_read(SegmentFileKind::kFastFile);
  ASSERT_TRUE(fast_file.ok());
  auto columns = fastfield::testing::dump_columns(*fast_file);
  EXPECT_EQ(columns.num_rows, 3u);
  const auto* price = fastfield::testing::find_column(columns, "price", "U64");
  ASSERT_NE(price, nullptr);
  // Both values of document 0 are in one row, in document order, and the documents without a price
  // have empty rows.
  EXPECT_EQ(price->rows, (std::vector<std::vector<std::string>>{{"7", "9"}, {}, {}}));
}

// A JSON field's terms carry a path id in the term table; the postings must
// come out under the path and the leaf's typed value.
class WrittenJsonSegment : public WrittenSegment {
 protected:
  schema::Schema make_schema() override {
    schema::SchemaBuilder b;
    EXPECT_TRUE(b.add_field(schema::FieldEntry::new_json(
                                "attrs", schema::JsonObjectOptions().set_indexing(schema::TextFieldIndexing().set_record(
                                             IndexRecordOption::kWithFreqsAndPositions))))
                    .ok());
    return std::move(b).build();
  }

  // Builds the key for a string that is itself the field's value, under the empty path, as opposed
  // to a string inside an object.
  static Term root_text(std::string_view token) {
    Term t = Term::from_field_json_path(Field(0), "");
    t.append_json_value(schema::Type::kStr, text_bytes(token));
    return t;
  }
  // Only a view: the characters behind `s` must outlive the span.
  static std::span<const uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
};

TEST_F(WrittenJsonSegment, LeavesAreFoundUnderTheirPath) {
  document::CompactDoc d0;
  ASSERT_TRUE(d0.add_text(Field(0), "hello world").ok());
  add(1, std::move(d0));
  document::CompactDoc d1;
  ASSERT_TRUE(d1.add_text(Field(0), "world").ok());
  add(2, std::move(d1));
  finalize();

  const auto P = IndexRecordOption::kWithFreqsAndPositions;
  EXPECT_EQ(postings_of(root_text("hello"), P), (Postings{{0, {0}}}));
  // One term for both documents. Its position is 1 in the first and 0 in the second, since
  // positions start again with each document.
  EXPECT_EQ(postings_of(root_text("world"), P), (Postings{{0, {1}}, {1, {0}}}));
  EXPECT_EQ(num_terms(Field(0)), 2u);
}

TEST_F(WrittenSegment, DocumentsWithoutNormedValuesGetNormZero) {
  // Only document 3 has text. The documents before it and after it never reach the norm writer
  // with a value, so both kinds of gap have to be filled.
  for (uint64_t d = 0; d < 10; ++d) {
    document::CompactDoc doc;
    if (d == 3) {
      ASSERT_TRUE(doc.add_text(Field(0), "x y").ok());
    }
    add(d, std::move(doc));
  }
  finalize();
  auto norms_file = segment_->open_read(SegmentFileKind::kFieldNormFile);
  ASSERT_TRUE(norms_file.ok());
  auto body = section(SegmentFileKind::kFieldNormFile, Field(0));
  auto bytes = body.read_bytes();
  ASSERT_TRUE(bytes.ok());
  // The section holds one byte per document. A norm as small as 2 is stored as the byte 2.
  std::vector<uint8_t> expected(10, 0);
  expected[3] = 2;
  EXPECT_EQ(std::vector<uint8_t>(bytes->as_span().begin(), bytes->as_span().end()), expected);
}

TEST_F(WrittenSegment, LongByteValuesShareTheirKeptPrefix) {
  std::vector<uint8_t> v1(70'000, 'q');
  std::vector<uint8_t> v2 = v1;
  v2.back() = 'z';  // differs only past the 65,530 bytes a term keeps
  // Both documents carry the opstamp 0: opstamps need not differ, since document ids come from the
  // order of the calls.
  for (const auto* v : {&v1, &v2}) {
    document::CompactDoc doc;
    ASSERT_TRUE(doc.add_bytes(Field(5), *v).ok());
    add(0, std::move(doc));
  }
  finalize();
  // Cut to the same 65,530 bytes, the two values become one term.
  EXPECT_EQ(num_terms(Field(5)), 1u);
  // The lookup uses the kept prefix and must find both documents.
  std::vector<uint8_t> prefix(v1.begin(), v1.begin() + 65'530);
  EXPECT_EQ(postings_of(Term::from_field_bytes(Field(5), prefix), IndexRecordOption::kBasic),
            (Postings{{0, {}}, {1, {}}}));
}

// Terms are sorted by a short key of their first eight bytes and only then
// by all their bytes: terms that share those eight bytes, that are shorter
// than eight, or that hold 0x00 and 0xFF bytes must still come out in byte
// order, each with its own postings.
TEST_F(WrittenSegment, TermsAreWrittenInByteOrder) {
  // Goes through a `string_view` so that a zero byte inside the value survives, provided the
  // caller gives the length, as the 9-byte value below does.
  auto b = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // The values are all different and deliberately out of order, so each term belongs to exactly
  // one document, the one with the same index. The empty value is among them and is a term as
  // well.
  const std::vector<std::vector<uint8_t>> values = {
      b("abcdefghz"), b("abcdefg"), {0xFF}, b("abcdefgh"), {0}, b(std::string_view("abcdefgh\0", 9)),
      b("b"), {0, 0}, b("abcdefgha"), b("abcdefgh\xff"), b("abcdefgi"), {}, b("abcdefghaa"),
  };
  for (const auto& v : values) {
    document::CompactDoc doc;
    ASSERT_TRUE(doc.add_bytes(Field(5), v).ok());
    add(0, std::move(doc));
  }
  finalize();
  auto dict = termdict::TermDictionary::open(section(SegmentFileKind::kTermFile, Field(5)));
  ASSERT_TRUE(dict.ok());
  std::vector<std::vector<uint8_t>> written;
  auto stream = dict->stream();
  while (stream.advance()) written.emplace_back(stream.key().begin(), stream.key().end());
  std::vector<std::vector<uint8_t>> expected = values;
  // Vectors of unsigned bytes compare byte by byte with a shorter prefix first, which is the order
  // expected of the dictionary: "abcdefgh", then the same with 0x00, "a", "aa", "z" and 0xFF
  // added, then "abcdefgi".
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
  // A sort that mixed up addresses could still list the terms in order, so the postings of each
  // one are checked as well.
  for (uint32_t doc = 0; doc < values.size(); ++doc) {
    EXPECT_EQ(postings_of(Term::from_field_bytes(Field(5), values[doc]), IndexRecordOption::kBasic),
              (Postings{{doc, {}}}))
        << "term of document " << doc;
  }
}

TEST_F(WrittenSegment, WrongValueKindIsASchemaError) {
  struct Case {
    uint32_t field;
    const char* text;
  };
  // `price` is also a fast field, and its column is offered the text before indexing starts; the
  // error expected is still the one from the indexing step.
  const Case cases[] = {
      {1, "Schema error: 'Expected a U64 for field \"price\"'"},
      {2, "Schema error: 'Expected a F64 for field \"score\"'"},
      {3, "Schema error: 'Expected a Date for field \"at\"'"},
      {5, "Schema error: 'Expected a Bytes for field \"blob\"'"},
  };
  for (const Case& c : cases) {
    document::CompactDoc doc;
    // The document itself accepts the text for any of these fields: the kind is compared with the
    // schema only when the writer indexes the value.
    ASSERT_TRUE(doc.add_text(Field(c.field), "oops").ok());
    auto r = writer_->add_document(AddOperation{1, std::move(doc)});
    ASSERT_FALSE(r.ok()) << c.field;
    EXPECT_EQ(r.error().kind(), FulmexError::Kind::kSchemaError);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// The fast fields may be serialized on a helper thread while the postings
// are written, or by the finalizing thread itself when the helper is busy:
// the segment's files come out the same byte for byte either way.
TEST(SegmentWriter, FinalizeWritesTheSameFilesWithOrWithoutAHelper) {
  // Builds the same segment from scratch in a folder of its own and returns the bytes of its files
  // by kind. An early failure returns a map with files missing, which cannot equal a full one.
  auto write_segment = [](common::WorkerPool* helper) {
    std::map<SegmentFileKind, std::string> files;
    vorn::testing::TempDir folder;
    schema::SchemaBuilder b;
    auto body = b.add_text_field("body", schema::TextOptions().set_stored().set_indexing(
                                             schema::TextFieldIndexing().set_record(
                                                 IndexRecordOption::kWithFreqsAndPositions)));
    auto id = b.add_bytes_field("id", schema::BytesOptions().set_indexed().set_fast());
    auto n = b.add_u64_field("n", schema::NumericOptions().set_fast());
    EXPECT_TRUE(body.ok() && id.ok() && n.ok());
    auto index = index::Index::create_in_dir(folder.path(), std::move(b).build());
    EXPECT_TRUE(index.ok());
    if (!index.ok()) return files;
    index::Segment segment = index->new_segment();
    auto w = SegmentWriter::for_segment(kBudget, segment);
    EXPECT_TRUE(w.ok());
    if (!w.ok()) return files;
    for (uint64_t i = 0; i < 3'000; ++i) {
      document::CompactDoc doc;
      // 7,919 and 3,001 have no common factor, so the 3,000 keys are all different but arrive out
      // of order: i = 1 gives "doc-1917" and i = 2 gives "doc-833".
      const std::string key = "doc-" + std::to_string(i * 7919 % 3'001);
      // Few distinct words over many documents give long posting lists, while `id` gives as many
      // terms as documents.
      EXPECT_TRUE(doc.add_text(*body, "word" + std::to_string(i % 97) + " and w" + std::to_string(i % 13)).ok());
      EXPECT_TRUE(doc.add_bytes(*id, {reinterpret_cast<const uint8_t*>(key.data()), key.size()}).ok());
      EXPECT_TRUE(doc.add_u64(*n, i * i).ok());
      EXPECT_TRUE(w->add_document(AddOperation{i, std::move(doc)}).ok());
    }
    auto opstamps = std::move(*w).finalize(helper);
    EXPECT_TRUE(opstamps.ok()) << opstamps.error().to_string();
    for (SegmentFileKind kind : {SegmentFileKind::kIdxFile, SegmentFileKind::kPosFile, SegmentFileKind::kFastFile,
                                 SegmentFileKind::kFieldNormFile, SegmentFileKind::kTermFile,
                                 SegmentFileKind::kStoreFile}) {
      auto file = segment.open_read(kind);
      EXPECT_TRUE(file.ok());
      if (!file.ok()) continue;
      auto bytes = file->read_bytes();
      EXPECT_TRUE(bytes.ok());
      if (bytes.ok()) files[kind] = std::string(reinterpret_cast<const char*>(bytes->data()), bytes->len());
    }
    return files;
  };
  const auto alone = write_segment(nullptr);
  // Makes sure that the comparisons below are between full sets of files and not between two empty
  // maps.
  ASSERT_EQ(alone.size(), 6u);
  EXPECT_GT(alone.at(SegmentFileKind::kFastFile).size(), 3'000u);

  // A single thread, so one blocked task is enough to keep the whole pool busy.
  auto pool = common::WorkerPool::start(1, [](size_t) { return std::string("helper"); });
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(write_segment(pool->get()), alone);
  // A helper that stays busy: the finalizing thread takes the work back.
  std::promise<void> release;
  // A shared future can be copied into the task, which a plain one cannot.
  std::shared_future<void> released = release.get_future().share();
  (*pool)->spawn([released] { released.wait(); });
  // The worker is released only after this line, so a `finalize` that waited for it to take the
  // job would hang the test here.
  EXPECT_EQ(write_segment(pool->get()), alone);
  // Lets the blocked task end before `pool` goes out of scope.
  release.set_value();
}

}  // namespace
}  // namespace fulmex::indexer::segment_writer
