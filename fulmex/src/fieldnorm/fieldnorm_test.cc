/*
 * Follows fieldnorms from token count to file and back. Counts are encoded to one-byte ids,
 * FieldNormsWriter collects the ids per field and document, the serializer sends them to an
 * in-memory sink, and the readers open the bytes the sink recorded. The writer is padded to the
 * segment's document count before it is serialized, so that documents without a recorded norm also
 * have a byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/directory/test_sink.h"
#include "fulmex/src/fieldnorm/fieldnorm_code.h"
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/fieldnorm/fieldnorms_serializer.h"
#include "fulmex/src/fieldnorm/fieldnorms_writer.h"
#include "fulmex/src/schema/schema.h"

namespace fulmex::fieldnorm {
namespace {

using Bytes = std::vector<uint8_t>;
using directory::testing::ScriptedSink;
using directory::testing::SinkRecord;
using schema::Field;
using schema::FieldEntry;

TEST(FieldNormCodeTest, EncodeCounts) {
  struct Case {
    uint32_t count;
    uint8_t id;
  };
  // Counts between two table entries take the lower one: entries 57 and 58 are 96 and 104, so 100
  // gives 57. The last rows check that counts beyond the table's end stay at 255.
  const Case cases[] = {{41, 40},        {42, 41},          {43, 41},         {56, 48},
                        {57, 48},        {60, 49},          {100, 57},        {1000, 87},
                        {32791, 127},    {32792, 128},      {1000000, 167},   {2013265943u, 254},
                        {2013265944u, 255}, {4294967295u, 255}};
  for (uint32_t c = 0; c <= 40; ++c) EXPECT_EQ(encode_fieldnorm(c), c);
  for (const Case& c : cases) EXPECT_EQ(encode_fieldnorm(c.count), c.id) << c.count;
}

TEST(FieldNormCodeTest, DecodeSampleRowsAndRoundTrips) {
  struct Case {
    uint8_t id;
    uint32_t value;
  };
  const Case rows[] = {{41, 42},    {48, 56},         {49, 60},           {56, 88},
                       {57, 96},    {64, 152},        {65, 168},          {72, 280},
                       {73, 312},   {80, 536},        {81, 600},          {88, 1048},
                       {89, 1176},  {128, 32792},     {200, 16777240},    {254, 1879048216u},
                       {255, 2013265944u}};
  // The cast to int makes a failure print the id as a number; a uint8_t would be printed as a
  // character.
  for (const Case& r : rows) EXPECT_EQ(decode_fieldnorm(r.id), r.value) << int(r.id);
  for (int id = 0; id < 256; ++id) {
    const uint32_t v = FIELDNORM_TABLE[id];
    EXPECT_EQ(encode_fieldnorm(v), id);
    if (id > 0) {
      // The binary search in encode_fieldnorm relies on this strictly ascending order.
      EXPECT_LT(FIELDNORM_TABLE[id - 1], v);
      // One below a table value falls back to the id before it.
      EXPECT_EQ(encode_fieldnorm(v - 1), id - 1);
    }
    EXPECT_EQ(id_to_fieldnorm(fieldnorm_to_id(v)), v);
  }
}

// Field ids follow the order of these calls, as the trailing numbers show. Norms need both
// indexing and the norms option: field 1 turns the option off, and field 3 sets it without being
// indexed. The facet and JSON fields get none.
schema::Schema mixed_schema() {
  schema::SchemaBuilder b;
  schema::TextFieldIndexing no_norms;
  no_norms.set_fieldnorms(false);
  EXPECT_TRUE(b.add_text_field("title", schema::TextOptions().set_indexing({})).ok());                // 0: norms
  EXPECT_TRUE(b.add_text_field("raw", schema::TextOptions().set_indexing(no_norms)).ok());            // 1
  EXPECT_TRUE(b.add_u64_field("n", schema::NumericOptions().set_indexed().set_fieldnorms()).ok());    // 2: norms
  EXPECT_TRUE(b.add_u64_field("unindexed", schema::NumericOptions().set_fieldnorms()).ok());          // 3
  EXPECT_TRUE(b.add_field(FieldEntry::new_facet("f", schema::FacetOptions())).ok());                  // 4
  EXPECT_TRUE(b.add_field(FieldEntry::new_json("j", schema::JsonObjectOptions().set_indexing({}))).ok());  // 5
  EXPECT_TRUE(b.add_field(FieldEntry::new_ip_addr("ip", schema::IpAddrOptions().set_indexed().set_fieldnorms())).ok());  // 6: norms
  EXPECT_TRUE(b.add_text_field("stored", schema::TextOptions().set_stored()).ok());                  // 7
  return std::move(b).build();
}

TEST(FieldNormsWriterTest, FieldsWithNormsFollowTheirOptions) {
  EXPECT_EQ(FieldNormsWriter::fields_with_fieldnorm(mixed_schema()),
            (std::vector<Field>{Field(0), Field(2), Field(6)}));
}

// Documents are recorded in ascending order with gaps. 42 tokens encode to id 41 and 1000 to 87;
// documents 1 and 2 are skipped and read as 0, and padding adds document 4.
TEST(FieldNormsWriterTest, SkippedDocumentsGetIdZero) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(mixed_schema());
  EXPECT_GE(writer.mem_usage(), 3000u);
  writer.record(0, Field(0), 42);
  writer.record(3, Field(0), 1000);
  writer.record(1, Field(1), 7);    // no norms: ignored
  writer.record(1, Field(99), 7);   // not in the schema: ignored
  writer.pad_to_max_doc(5);
  EXPECT_EQ(*writer.fieldnorm_ids(Field(0)), (Bytes{41, 0, 0, 87, 0}));
  // No document was recorded for field 2, so padding alone fills all five entries.
  EXPECT_EQ(*writer.fieldnorm_ids(Field(2)), Bytes(5, 0));
  EXPECT_EQ(writer.fieldnorm_ids(Field(1)), nullptr);
}

// A second norm for the same document and field ends the process instead of returning an error,
// hence a death test.
TEST(FieldNormsWriterDeathTest, RecordingTwiceStops) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(mixed_schema());
  writer.record(2, Field(0), 1);
  EXPECT_DEATH(writer.record(2, Field(0), 1), "Cannot register a given fieldnorm twice");
}

TEST(FieldNormsSerializerTest, OnlyNormedFieldGetsASection) {
  schema::SchemaBuilder b;
  ASSERT_TRUE(b.add_u64_field("a", schema::NumericOptions().set_indexed()).ok());
  ASSERT_TRUE(b.add_field(FieldEntry::new_facet("f", schema::FacetOptions())).ok());
  ASSERT_TRUE(b.add_u64_field("c", schema::NumericOptions().set_indexed().set_fieldnorms()).ok());
  ASSERT_TRUE(b.add_field(FieldEntry::new_json("j", schema::JsonObjectOptions().set_indexing({}))).ok());
  const schema::Schema schema = std::move(b).build();

  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  // Only document 1 is recorded, so the section also shows the zero filled in before it and the
  // one padded after it.
  writer.record(1, Field(2), 3);
  writer.pad_to_max_doc(3);
  auto record = std::make_shared<SinkRecord>();
  ASSERT_TRUE(writer.serialize(FieldNormsSerializer(std::make_unique<ScriptedSink>(record))).ok());
  // Ids 0, 3, 0; then the table: 1 section, offset 0, field 2, idx 0; its
  // length, 7.
  EXPECT_EQ(record->bytes, (Bytes{0, 3, 0, 0x81, 0x80, 2, 0, 0, 0, 0x80, 7, 0, 0, 0}));
  // The sink must also be terminated, not only written to.
  EXPECT_NE(std::find(record->log.begin(), record->log.end(), "terminate"), record->log.end());

  // Reopens the very bytes checked above, so writer and reader must agree on the layout.
  auto readers = FieldNormReaders::open(ownedbytes::FileSlice::from(record->bytes));
  ASSERT_TRUE(readers.ok());
  auto c = readers->get_field(Field(2));
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((*c)->num_docs(), 3u);
  EXPECT_EQ((*c)->fieldnorm_id(1), 3);
  EXPECT_EQ((*c)->fieldnorm(1), 3u);
  EXPECT_EQ((*c)->fieldnorm_id(7), 0);  // past the section
  // Fields without norms are no error: the result is ok and holds no reader.
  for (uint32_t f : {0u, 1u, 3u}) {
    auto none = readers->get_field(Field(f));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(FieldNormsSerializerTest, FirstWriteErrorStopsTheFile) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(mixed_schema());
  // Padding gives the normed fields ten zero ids each, so there is data to write when the sink
  // fails.
  writer.pad_to_max_doc(10);
  auto record = std::make_shared<SinkRecord>();
  auto sink = std::make_unique<ScriptedSink>(record);
  // Makes the sink's first call fail; its error must reach the caller unchanged and no bytes may
  // be recorded.
  sink->failing_calls = {0};
  auto result = writer.serialize(FieldNormsSerializer(std::move(sink)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "disk full");
  EXPECT_TRUE(record->bytes.empty());
}

TEST(FieldNormReaderTest, ConstantReader) {
  // Id 41 stands for 42 tokens. Up to 40 the id and the count are equal, so a smaller id could not
  // show whether fieldnorm() decodes.
  const FieldNormReader r = FieldNormReader::constant(4, 41);
  EXPECT_EQ(r.num_docs(), 4u);
  EXPECT_EQ(r.fieldnorm_id(3), 41);
  EXPECT_EQ(r.fieldnorm(0), 42u);
}

}  // namespace
}  // namespace fulmex::fieldnorm
