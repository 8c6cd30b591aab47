// A segment's postings files written by InvertedIndexSerializer and read
// back through the composite files, the term dictionary and the readers.
#include "fulmex/src/postings/inverted_index_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fulmex/src/directory/composite_file.h"
#include "fulmex/src/postings/inverted_index_reader.h"
#include "fulmex/src/postings/term_postings.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::postings {
namespace {

using O = IndexRecordOption;

// The span borrows the string's memory without copying it, so it is valid only while that string
// lives; the literals passed below live for the whole program.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(InvertedIndexSerializer, WritesSectionsTheReadersFind) {
  vorn::testing::TempDir folder;
  schema::SchemaBuilder builder;
  ASSERT_TRUE(builder.add_u64_field("num", schema::NumericOptions().set_indexed()).ok());
  ASSERT_TRUE(builder
                  .add_text_field("body", schema::TextOptions().set_indexing(schema::TextFieldIndexing().set_record(
                                              O::kWithFreqsAndPositions)))
                  .ok());
  auto index = index::Index::create_in_dir(folder.path(), std::move(builder).build());
  ASSERT_TRUE(index.ok());
  const index::Segment segment = index->new_segment();
  auto ser = InvertedIndexSerializer::open(segment);
  ASSERT_TRUE(ser.ok()) << ser.error().to_string();

  // Field ids follow the order of the builder calls: "num" took 0, so "body" is 1. Swapping the
  // two calls above would break this constant.
  const schema::Field body(1);
  {
    // The 7 is a token total handed in by the caller. The terms below carry 2 + 1 + 130 = 133
    // occurrences, so reading 7 back further down shows that the given number is stored and
    // nothing is counted.
    auto field = ser->new_field(body, 7, fieldnorm::FieldNormReader::constant(200, 3));
    ASSERT_TRUE(field.ok());
    FieldSerializer& fs = (*field)->serializer();
    ASSERT_TRUE(fs.new_term(bytes_of("apple"), 2, true).ok());
    // Positions are written as deltas: 1 and 2 come back as positions 1 and 3.
    const uint32_t d0[] = {1, 2};
    const uint32_t d1[] = {0};
    fs.write_doc(3, 2, d0);
    fs.write_doc(150, 1, d1);
    ASSERT_TRUE(fs.close_term().ok());
    // With 130 documents this term spans one full block of 128 and a tail of two, while "apple" is
    // a tail alone.
    ASSERT_TRUE(fs.new_term(bytes_of("pear"), 130, true).ok());
    std::vector<uint32_t> one = {5};
    for (uint32_t d = 0; d < 130; ++d) fs.write_doc(d, 1, one);
    // "pear" is still open here; closing the field also finishes it, as the reads below show.
    ASSERT_TRUE(fs.close().ok());
  }
  ASSERT_TRUE(std::move(*ser).close().ok());

  // EXPECT is used inside because ASSERT can leave only a void function, and this lambda returns a
  // slice.
  auto open_section = [&](index::SegmentFileKind kind) {
    auto file = segment.open_read(kind);
    EXPECT_TRUE(file.ok());
    auto composite = directory::CompositeFile::open(*file);
    EXPECT_TRUE(composite.ok());
    auto section = composite->open_read(body.field_id());
    EXPECT_TRUE(section.has_value());
    return section.value_or(ownedbytes::FileSlice::empty());
  };
  auto dict = termdict::TermDictionary::open(open_section(index::SegmentFileKind::kTermFile));
  ASSERT_TRUE(dict.ok()) << dict.error().to_string();
  EXPECT_EQ(dict->num_terms(), 2u);
  auto reader = InvertedIndexReader::open(open_section(index::SegmentFileKind::kIdxFile),
                                          open_section(index::SegmentFileKind::kPosFile), O::kWithFreqsAndPositions);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->total_num_tokens(), 7u);

  auto apple = dict->get(bytes_of("apple"));
  ASSERT_TRUE(apple.has_value());
  auto p = reader->read_postings_from_terminfo(*apple, O::kWithFreqsAndPositions);
  ASSERT_TRUE(p.ok());
  // Freshly opened postings already stand on their first document.
  EXPECT_EQ(p->doc(), 3u);
  std::vector<uint32_t> pos;
  ASSERT_TRUE(p->append_positions_with_offset(0, pos).ok());
  EXPECT_EQ(pos, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(p->advance(), 150u);
  EXPECT_EQ(p->advance(), END_OF_DOCS);

  // Through the dictionary by term: a missing term gives no postings.
  auto by_term = read_postings(*reader, *dict, schema::Term::from_field_text(body, "pear"), O::kBasic);
  ASSERT_TRUE(by_term.ok());
  // The outer result reports read failures, the inner optional an absent term.
  ASSERT_TRUE(by_term->has_value());
  EXPECT_EQ((*by_term)->doc_freq(), 130u);
  auto missing = read_postings(*reader, *dict, schema::Term::from_field_text(body, "plum"), O::kBasic);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  auto pear = dict->get(bytes_of("pear"));
  ASSERT_TRUE(pear.has_value());
  EXPECT_EQ(pear->doc_freq, 130u);
  auto q = reader->read_postings_from_terminfo(*pear, O::kWithFreqsAndPositions);
  ASSERT_TRUE(q.ok());
  // The target is the second document of the tail, so the reader must account for the 129
  // positions of the documents it passed over.
  EXPECT_EQ(q->seek(129), 129u);
  pos.clear();
  // The single delta 5 plus the offset 10 gives 15.
  ASSERT_TRUE(q->append_positions_with_offset(10, pos).ok());
  EXPECT_EQ(pos, (std::vector<uint32_t>{15}));
}

}  // namespace
}  // namespace fulmex::postings
