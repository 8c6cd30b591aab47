// The builder's bytes against the worked examples of the formats, and read
// back by the real readers (row slice, datum decoder, table description).

#include "testing/import_file/import_file_builder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include "vorn_grpc/zedo_types/table_info.h"
#include "zedo_query_datatype/datum.h"
#include "zedo_query_datatype/row_v2.h"

namespace vorn::testing::import_file {
namespace {

namespace zq = zedo_query_datatype;

std::string hex(std::string_view s) {
  std::string out;
  // Taking each byte as unsigned char keeps bytes from 0x80 up at two digits, so 0xFF prints as FF
  // whether or not plain char is signed.
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

zq::Bytes view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ImportFileBuilderTest, RowAndDatumBytesMatchTheWorkedExamples) {
  // In the memory-comparable datums each group of 8 bytes ends in a marker, 0xFF less the number
  // of padding bytes: "abc" needs 5, so FA. "12345678" fills its group exactly, so it is marked FF
  // and a second group of pure padding follows, marked F7. 70000 is 0x11170, too large for two
  // bytes, hence four.
  const std::pair<std::string, std::string> cases[] = {
      // non-null ids 1 and 3, null id 2, offsets 1 and 2, values 2A 07
      {hex(row_v2({{3, "\x07"}, {1, "\x2A"}}, {2})), "800002000100010302010002002A07"},
      {hex(datum_int(-1)), "037FFFFFFFFFFFFFFF"},
      {hex(datum_uint(255)), "0400000000000000FF"},
      {hex(datum_compact_bytes("abc")), "0206616263"},
      {hex(datum_compact_bytes("")), "0200"},
      {hex(datum_bytes("abc")), "016162630000000000FA"},
      {hex(datum_bytes("12345678")), "013132333435363738FF0000000000000000F7"},
      {hex(v2_int(-1)), "FF"},
      {hex(v2_int(1000)), "E803"},
      {hex(v2_uint(70000)), "70110100"},
      {hex(record_key(1, "h")), "7480000000000000015F7268"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ImportFileBuilderTest, FileFramingIsBigEndianLengthsThenBytes) {
  ImportFileBuilder b;
  b.description("{}").doc_version(0x0102030405060708).record("k", "vv");
  EXPECT_EQ(hex(b.bytes()),
            "01" "0000000000000002" "7B7D" "0102030405060708"
            "0000000000000001" "0000000000000002" "6B" "7676");
  // The head takes 1 + 8 + 2 + 8 = 19 bytes. The one record adds 16 bytes of lengths and 3 of key
  // and value, and its end is also the end of the file.
  EXPECT_EQ(b.record_offset(0), 19u);
  EXPECT_EQ(b.record_offset(1), 19u + 16 + 3);
}

TEST(ImportFileBuilderTest, RealReadersTakeTheBuiltPieces) {
  const std::string row = row_v2({{2, "hello"}, {300, v2_int(-5)}});
  auto slice = zq::RowSlice::from_bytes(view(row));
  ASSERT_TRUE(slice.ok());
  EXPECT_TRUE(slice->is_big());
  auto at = slice->search_in_non_null_ids(300);
  ASSERT_TRUE(at.ok() && at->has_value());
  // The id 300 does not fit in one byte, which is what makes this row big. -5 packs into a single
  // byte, so its start and end offsets differ by 1.
  EXPECT_EQ((*at)->second - (*at)->first, 1u);

  for (const std::string& d : {datum_bytes("12345678abc"), datum_compact_bytes("xyz"), datum_int(-7)}) {
    zq::Bytes cursor = view(d);
    auto datum = zq::DatumDecoder::read_datum(cursor);
    ASSERT_TRUE(datum.ok()) << hex(d);
    // read_datum moves the cursor past what it read, so an empty cursor shows that the encoding
    // has no stray tail. The 11-byte string covers a value of more than one group.
    EXPECT_TRUE(cursor.empty());
  }

  auto table = grpc::zedo_types::TableInfo::from_json(table_json(sample_table()));
  ASSERT_TRUE(table.ok()) << table.error().to_string();
  EXPECT_EQ(table->columns.size(), 3u);
  auto index = table->get_grpc_index_info(7);
  ASSERT_TRUE(index.ok() && index->has_value());
  EXPECT_EQ((*index)->columns_size(), 2);
  auto pk = table->get_grpc_pk_index_info();
  ASSERT_TRUE(pk.ok() && pk->has_value());
  EXPECT_EQ((*pk)->index_id(), 1);
}

}  // namespace
}  // namespace vorn::testing::import_file
