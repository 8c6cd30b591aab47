// Row decoding: one table of records through `KVPair::to_doc` (column kinds,
// nulls, the key's checks and primary-key texts), then its properties.

#include "vorn_import/kvpair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_wrappers/value.h"
#include "testing/import_file/import_file_builder.h"

namespace vorn::importing {
namespace {

namespace tf = vorn::testing::import_file;
using zedopb::protos::schema::ColumnInfo;
using zedopb::protos::schema::IndexInfo;

// `pk` sets `pk_handle`, which makes `to_doc` list a value stored in the row among the primary-key
// values too.
ColumnInfo column(int64_t id, int32_t tp, uint32_t flag = 0, bool pk = false) {
  ColumnInfo c;
  c.column_id = id;
  c.tp = tp;
  c.flag = flag;
  c.decimal = 0;
  c.pk_handle = pk;
  return c;
}

// `to_doc` reads only `columns`, so the fixed table and index ids do not affect any result here.
IndexInfo index_of(std::vector<ColumnInfo> cols) {
  IndexInfo i;
  i.table_id = 42;
  i.index_id = 7;
  i.columns = std::move(cols);
  return i;
}

// "index: (id, text)... | pk: (id, text)... | handle-hex", or "error: ...".
std::string decode(const std::string& key, const std::string& value, const IndexInfo& index,
                   const std::optional<IndexInfo>& pk, uint64_t version = 5) {
  // A fresh context for each call keeps one record's warnings from reaching the next.
  zedo_query_datatype::EvalContext ctx;
  auto doc = KVPair{key, value}.to_doc(ctx, version, index, pk);
  if (!doc.ok()) return "error: " + doc.error().to_string();
  std::string out = "index:";
  for (const auto& [id, text] : doc->index_column_values) out += fmt::format(" {}={}", id, text);
  out += " | pk:";
  for (const auto& [id, text] : doc->pk_column_values) out += fmt::format(" {}={}", id, text);
  // Handle, version and operation are checked here for every record that decodes, so the expected
  // strings need to cover only the texts.
  EXPECT_EQ(doc->handle, key);
  EXPECT_EQ(doc->version, version);
  EXPECT_EQ(doc->op_type, shard::writer::OperationType::kInsert);
  return out;
}

// Builds the order-preserving form of a double: a number from zero up gets its top bit set, a
// negative one has all bits inverted, so unsigned big-endian bytes sort like the numbers. For 1.5,
// 0x3FF8000000000000 becomes 0xBFF8000000000000.
std::string float_payload(double d) {
  uint64_t bits;
  // Copying the bytes reads the bit pattern without breaking the aliasing rules.
  std::memcpy(&bits, &d, 8);
  bits = d >= 0 ? bits | 0x8000000000000000ull : ~bits;
  std::string out;
  tf::put_be64(out, bits);
  return out;
}

// One record with the columns to decode it by. `name` shows up only in failure messages, and
// `index` also sets the order of the texts in `want`.
struct Case {
  const char* name;
  std::vector<ColumnInfo> index;
  std::string value;
  std::string key;
  std::optional<std::vector<ColumnInfo>> pk;  // the primary-key index, when the table has one
  std::string want;                           // exact, or a substring when it starts with "~"
};

TEST(KVPairTest, DecodesTheTableOfRecords) {
  // The expected errors spell out key bytes in hex, such as 78313233 for "x123", so redaction has
  // to be off.
  log_wrappers::set_redact_info_log(0);
  // Marked as primary key: when the row stores it, its text lands in both lists.
  const ColumnInfo id_pk = column(1, tf::kTpLongLong, 0, true);
  const ColumnInfo body = column(2, tf::kTpVarchar);
  // The key says -3 while the one row that stores column 1 says 9, so the expected text shows
  // which source was used.
  const std::string key1 = tf::record_key(42, tf::datum_int(-3));
  // Stores column 2 only, which forces the text of column 1 to come from the key.
  const std::string row = tf::row_v2({{2, "hello"}});
  // A full prefix with no datum, 1 + 8 + 2 = 11 bytes: it passes the length check and fails at the
  // first primary-key column, with "too short" instead of the end-of-input error.
  const std::string eleven = tf::record_key(42, "");
  const Case cases[] = {
      {"texts of several kinds",
       {body, column(4, tf::kTpTiny), column(5, tf::kTpTiny, tf::kFlagUnsigned), column(6, tf::kTpDouble),
        column(8, tf::kTpLongLong)},
       tf::row_v2({{2, "héllo"}, {4, "\xFF"}, {5, "\xFF"}, {6, float_payload(1.5)}, {8, tf::v2_int(-70000)}}),
       "any", std::nullopt, "index: 2=héllo 4=-1 5=255 6=1.5 8=-70000 | pk:"},
      {"null and absent columns give empty texts", {body, column(3, tf::kTpVarchar)}, tf::row_v2({}, {2}), "any",
       std::nullopt, "index: 2= 3= | pk:"},
      {"pk column stored in the row keeps its text and is a pk value", {body, id_pk},
       tf::row_v2({{2, "b"}, {1, tf::v2_int(9)}}), key1, std::vector{id_pk}, "index: 2=b 1=9 | pk: 1=9"},
      {"pk column not stored takes its text from the key", {body, id_pk}, row, key1, std::vector{id_pk},
       "index: 2=hello 1=-3 | pk: 1=-3"},
      {"pk column outside the index comes from the key", {body}, row, key1, std::vector{id_pk},
       "index: 2=hello | pk: 1=-3"},
      {"string pk from a memory-comparable datum", {body}, row,
       tf::record_key(42, tf::datum_bytes("key-0001")), std::vector{column(9, tf::kTpVarchar, 0, true)},
       "index: 2=hello | pk: 9=key-0001"},
      {"without a pk index any key is the handle", {body}, row, "not a record key", std::nullopt,
       "index: 2=hello | pk:"},
      {"key of another kind", {body}, row, "x123", std::vector{id_pk},
       "error: invalid data type: record or index key expected, but got 78313233"},
      {"key with an index separator", {body}, row, std::string("t12345678_i") + tf::datum_int(1), std::vector{id_pk},
       "error: invalid data type: expected key sep type 5F72, but got key 7431323334353637385F69038000000000000001"},
      {"key of 11 bytes", {body}, row, eleven, std::vector{id_pk},
       "error: Key=[116, 128, 0, 0, 0, 0, 0, 0, 42, 95, 114] is too short"},
      {"empty key", {body}, row, "", std::vector{id_pk}, "~Codec: Io error: Unexpected EOF"},
      {"key ending inside the table id", {body}, row, "t1234", std::vector{id_pk}, "~Codec: Io error: Unexpected EOF"},
      {"key whose datum is cut", {body}, row, tf::record_key(42, tf::datum_int(5).substr(0, 4)), std::vector{id_pk},
       "~Unexpected EOF"},
      {"bad UTF-8", {body}, tf::row_v2({{2, "\xC3\x28"}}), "k", std::nullopt, "error: encoding failed"},
      {"enum", {column(2, 247)}, tf::row_v2({{2, "\x01"}}), "k", std::nullopt,
       "~unflatten field type Enum is not supported yet."},
      {"set", {column(2, 248)}, tf::row_v2({{2, "\x01"}}), "k", std::nullopt,
       "~unflatten field type Set is not supported yet."},
      {"bit", {column(2, 16)}, tf::row_v2({{2, "\x01"}}), "k", std::nullopt,
       "~unflatten field type Bit is not supported yet."},
      {"vector", {column(2, 225)}, tf::row_v2({{2, std::string("\x00\x00\x00\x00", 4)}}), "k", std::nullopt,
       "error: invalid data type: can't convert VectorFloat32([]) to string"},
      {"null enum is only empty", {column(2, 247)}, tf::row_v2({}, {2}), "k", std::nullopt, "index: 2= | pk:"},
      {"column of no type", {column(2, 14)}, tf::row_v2({{2, "a"}}), "k", std::nullopt,
       "error: invalid data type: Unsupported FieldType NewDate"},
      {"empty value", {body}, "", "k", std::nullopt, "~Unexpected EOF"},
  };
  for (const Case& c : cases) {
    // Left empty, this makes `to_doc` take the key as the handle without parsing it, so those
    // cases can use keys like "any".
    std::optional<IndexInfo> pk;
    if (c.pk) pk = index_of(*c.pk);
    const std::string got = decode(c.key, c.value, index_of(c.index), pk);
    if (c.want.starts_with("~")) {
      EXPECT_THAT(got, ::testing::HasSubstr(c.want.substr(1))) << c.name;
      // A substring could also turn up in a decoded text, so the result must be an error as well.
      EXPECT_TRUE(got.starts_with("error: ")) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Both rows have a readable header and break only at the offsets, so the range check in
// `column_text` is what rejects them.
TEST(KVPairTest, OffsetsOutsideTheValuesAreCorruption) {
  log_wrappers::set_redact_info_log(0);
  // Two columns whose end offsets go backwards (3 then 1), and one whose end
  // lies past the two value bytes.
  const std::string backwards("\x80\x00\x02\x00\x00\x00\x02\x03\x03\x00\x01\x00" "abc", 15);
  // The single end offset is 0x0A, which asks for bytes 0 to 10 of a value area that holds 2.
  const std::string beyond("\x80\x00\x01\x00\x00\x00\x02\x0A\x00" "ab", 11);
  // In the first row column 2 spans 0 to 3 and is valid; column 3 starts at 3 and ends at 1, so it
  // is the one that fails.
  const IndexInfo index = index_of({column(3, tf::kTpVarchar), column(2, tf::kTpVarchar)});
  // The error carries the whole row value, not just the bad column's bytes, hence the hex of the
  // full string.
  auto hex = [](std::string_view s) { return log_wrappers::to_string(log_wrappers::Value(s)); };
  EXPECT_EQ(decode("k", backwards, index, std::nullopt), "error: corrupted data: " + hex(backwards));
  EXPECT_EQ(decode("k", beyond, index_of({column(2, tf::kTpVarchar)}), std::nullopt),
            "error: corrupted data: " + hex(beyond));
}

TEST(KVPairTest, RedactionHidesKeysInErrors) {
  log_wrappers::set_redact_info_log(1);
  // With no index columns the row pass adds nothing, and the key fails on its first byte before
  // any primary-key column is read.
  const std::string got = decode("x-secret", tf::row_v2({}), index_of({}), index_of({column(1, 8, 0, true)}));
  // The setting outlives this test, so it is put back before the check; otherwise later tests that
  // expect hex would see "?".
  log_wrappers::set_redact_info_log(0);
  EXPECT_EQ(got, "error: invalid data type: record or index key expected, but got ?");
}

TEST(KVPairTest, SameRecordTwiceGivesEqualRowsWithTheFileVersion) {
  const std::string key = tf::record_key(1, tf::datum_int(4));
  // The row leaves out column 1, so the 4 in the expected text can only come from the key.
  const std::string value = tf::row_v2({{2, "same"}});
  const IndexInfo index = index_of({column(2, tf::kTpVarchar)});
  const std::optional<IndexInfo> pk = index_of({column(1, tf::kTpLongLong, 0, true)});
  // Versions 0 and, below, the largest 64-bit value go through the check inside `decode`, which
  // shows that both ends of the range pass unchanged.
  EXPECT_EQ(decode(key, value, index, pk, 0), decode(key, value, index, pk, 0));
  EXPECT_EQ(decode(key, value, index, pk, ~0ull), "index: 2=same | pk: 1=4");
}

}  // namespace
}  // namespace vorn::importing
