/*
 * Checks how a TableInfo, built by hand or read from JSON, turns into the API messages
 * vorn::TableInfo and vorn::IndexInfo. The helpers build a three-column table without indexes, and
 * a test changes its own copy before converting it. Index columns point at table columns by
 * position in the table's column list, so an index converts only together with a table that has
 * those positions. The lookups by id and by primary flag have three outcomes: an error, a success
 * holding an empty optional when nothing matches, or a converted index.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_grpc/zedo_types/table_info.h"

namespace vorn::grpc::zedo_types {
namespace {

// The elements default to nullopt, so a test can tell a column without an element list from one
// with an empty list. The charset, collation and lengths are the same for each column built here.
ColumnInfo column(std::int64_t id, std::string original, std::string lower, std::uint32_t flag,
                  std::optional<std::vector<std::string>> elems = std::nullopt) {
  ColumnInfo c;
  c.id = id;
  c.name = {std::move(original), std::move(lower)};
  // The fixture has positions 0 to 2, so code that used this 99 to find a column would hit
  // nothing.
  c.offset = 99;  // stored only: must not leak anywhere
  c.field_type = FieldType{15, flag, 255, 2, "utf8mb4", "utf8mb4_bin", std::move(elems),
                           std::vector<bool>{true}, false};
  return c;
}

// Unique follows primary, and a parser is attached whatever the kind, so a Btree index built here
// carries full-text info too. The two spellings of the name differ in case ("Idx5", "idx5"), which
// shows which one a conversion picks.
IndexInfo index(std::int64_t id, std::vector<IndexColumn> columns, bool primary = false,
                IndexType tp = IndexType::Fulltext) {
  IndexInfo i;
  i.id = id;
  i.name = {"Idx" + std::to_string(id), "idx" + std::to_string(id)};
  i.table = CIStr{"T", "t"};
  i.columns = std::move(columns);
  i.tp = tp;
  i.primary = primary;
  i.unique = primary;
  i.full_text_info = FullTextIndexInfo{ParserType::NgramV1};
  return i;
}

// The original spelling stays "IC" while the lower-case one is the caller's, so a result named
// "renamed" can only come from the lower-case member.
IndexColumn at(std::int32_t offset, std::string lower = "ic") { return IndexColumn{{"IC", lower}, offset, -1}; }

// Positions 0, 1 and 2 hold the ids 1, 2 and 3. Since no id equals its own position, a mix-up of
// the two changes the result.
TableInfo table() {
  TableInfo t;
  t.id = 41;
  t.name = {"MyTable", "mytable"};
  t.charset = "utf8mb4";
  // The largest 16-bit unsigned value; a conversion that went through a signed 16-bit type would
  // no longer give 65535.
  t.version = 65535;
  // The first column has no element list, the second has two elements and the third has an empty
  // list, which covers the three forms elems can take.
  t.columns = {column(1, "Pk", "pk", 3), column(2, "MyCol", "mycol", 1, std::vector<std::string>{"a", "b"}),
               column(3, "Arr", "arr", 0, std::vector<std::string>{})};
  // Set afterwards because column() passes false for the array flag.
  t.columns[2].field_type.array = true;
  return t;
}

TEST(ZedoConvertTest, TableConversionMapsEveryField) {
  TableInfo t = table();
  t.pk_is_handle = true;
  vorn::TableInfo api = t.get_grpc_table_info();
  EXPECT_EQ(api.table_id(), 41);
  EXPECT_EQ(api.table_name(), "mytable");
  EXPECT_EQ(api.database_name(), "");
  EXPECT_EQ(api.version(), 65535u);
  EXPECT_TRUE(api.is_clustered());
  ASSERT_EQ(api.columns_size(), 3);

  const vorn::ColumnInfo& c = api.columns(1);
  EXPECT_EQ(c.column_id(), 2);
  EXPECT_EQ(c.column_name(), "mycol");
  EXPECT_EQ(c.type(), 15);
  // The collation name utf8mb4_bin from the fixture is not turned into a number; the message field
  // is expected to stay 0.
  EXPECT_EQ(c.collation(), 0);
  EXPECT_EQ(c.column_length(), 255);
  EXPECT_EQ(c.decimal(), 2);
  EXPECT_EQ(c.flag(), 1u);
  EXPECT_EQ(std::vector<std::string>(c.elems().begin(), c.elems().end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.default_val(), "");
  // Flag 1 is binary 01, so the bit of value 2 that marks a key column is clear. Flag 3 is binary
  // 11 and has it set.
  EXPECT_FALSE(c.is_primary_key());
  EXPECT_FALSE(c.is_array());

  // Flag 3 has bit 1 set; the whole flag value is kept.
  EXPECT_TRUE(api.columns(0).is_primary_key());
  EXPECT_EQ(api.columns(0).flag(), 3u);
  // Missing and empty elements both give none.
  EXPECT_EQ(api.columns(0).elems_size(), 0);
  EXPECT_EQ(api.columns(2).elems_size(), 0);
  EXPECT_TRUE(api.columns(2).is_array());
}

// The result is the OR of the two flags. All four combinations are listed, so an exclusive or
// would fail on the last one.
TEST(ZedoConvertTest, ClusteredWhenEitherHandleFormIsTheKey) {
  struct Case {
    bool pk_is_handle;
    bool is_common_handle;
    bool clustered;
  };
  for (const Case& c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true},
                        Case{true, true, true}}) {
    TableInfo t = table();
    t.pk_is_handle = c.pk_is_handle;
    t.is_common_handle = c.is_common_handle;
    EXPECT_EQ(t.get_grpc_table_info().is_clustered(), c.clustered)
        << c.pk_is_handle << " " << c.is_common_handle;
  }
}

TEST(ZedoConvertTest, IndexConversionTakesColumnsByOffsetAndNamesFromTheIndex) {
  TableInfo t = table();
  // Offsets 1, 0, 1 select the table columns with ids 2, 1, 2, so the output follows the order of
  // the index and not that of the table.
  t.indexes = {index(5, {at(1, "renamed"), at(0, "pk"), at(1, "renamed")})};
  auto got = t.trans_to_grpc_index_info(t.indexes[0]);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const vorn::IndexInfo& api = *got;
  EXPECT_EQ(api.table_id(), 41);
  EXPECT_EQ(api.index_id(), 5);
  EXPECT_EQ(api.index_name(), "idx5");
  EXPECT_EQ(api.index_type(), vorn::FullText);
  EXPECT_FALSE(api.is_unique());
  EXPECT_FALSE(api.has_parser_info());  // even though the index names NGRAM_V1
  EXPECT_TRUE(api.other_params().empty());
  ASSERT_EQ(api.columns_size(), 3);
  // The index column's name with the table column's id, type and flags.
  EXPECT_EQ(api.columns(0).column_name(), "renamed");
  // Offset 1 means t.columns[1], whose id is 2; taking the offset as an id would give 1.
  EXPECT_EQ(api.columns(0).column_id(), 2);
  EXPECT_EQ(api.columns(0).elems_size(), 2);
  EXPECT_EQ(api.columns(1).column_id(), 1);
  EXPECT_TRUE(api.columns(1).is_primary_key());
  // The same table column listed twice gives two equal columns.
  EXPECT_EQ(api.columns(0).SerializeAsString(), api.columns(2).SerializeAsString());
}

// A kind other than Fulltext is no error: the conversion still succeeds and reports Unknown.
TEST(ZedoConvertTest, IndexKindMapsOnlyFulltext) {
  struct Case {
    IndexType tp;
    vorn::IndexKind kind;
  };
  for (const Case& c : {Case{IndexType::Fulltext, vorn::FullText}, Case{IndexType::Btree, vorn::Unknown},
                        Case{IndexType::Invalid, vorn::Unknown}, Case{IndexType::Inverted, vorn::Unknown},
                        Case{IndexType::HNSW, vorn::Unknown}}) {
    TableInfo t = table();
    // The index passed in is a temporary that is not in t.indexes; the conversion needs only the
    // table's columns, not membership in its list.
    auto got = t.trans_to_grpc_index_info(index(1, {at(0)}, false, c.tp));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->index_type(), c.kind) << static_cast<int>(c.tp);
  }
}

TEST(ZedoConvertTest, LookupsTakeTheFirstMatchInListOrder) {
  TableInfo t = table();
  // The star unwraps the result and leaves the optional, so this expects success with no match
  // rather than an error.
  EXPECT_EQ(*t.get_grpc_index_info(5), std::nullopt);
  EXPECT_EQ(*t.get_grpc_pk_index_info(), std::nullopt);
  EXPECT_EQ(t.get_grpc_table_info().columns_size(), 3);  // still every column

  // Id 7 occurs twice and two indexes are primary. The column names and the ids 8 and 9 tell which
  // of each pair was taken.
  t.indexes = {index(7, {at(0, "first")}), index(8, {at(0, "pk_a")}, true), index(7, {at(1, "second")}),
               index(9, {at(0, "pk_b")}, true)};
  auto by_id = t.get_grpc_index_info(7);
  ASSERT_TRUE(by_id.ok() && by_id->has_value());
  EXPECT_EQ((*by_id)->columns(0).column_name(), "first");
  auto pk = t.get_grpc_pk_index_info();
  ASSERT_TRUE(pk.ok() && pk->has_value());
  EXPECT_EQ((*pk)->index_id(), 8);
  EXPECT_TRUE((*pk)->is_unique());
  EXPECT_EQ(*t.get_grpc_index_info(6), std::nullopt);
}

TEST(ZedoConvertTest, OffsetThatNamesNoColumnFails) {
  // With three columns the valid offsets are 0 to 2: -1 lies just below, 3 just above, and 1 << 30
  // far beyond.
  for (std::int32_t offset : {-1, 3, 1 << 30}) {
    TableInfo t = table();
    // The first index column is valid, so the check has to reach the second one. The index is
    // primary so that the primary-key lookup meets the same bad offset and must return an error,
    // not an empty optional.
    t.indexes = {index(4, {at(0), at(offset)}, true)};
    std::string expected = "Index column offset=" + std::to_string(offset) +
                           " out of range, index_id=4, columns=3";
    auto direct = t.trans_to_grpc_index_info(t.indexes[0]);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error().message(), expected);
    EXPECT_EQ(direct.error().kind(), base::ErrorKind::kInvalidInput);
    auto by_id = t.get_grpc_index_info(4);
    ASSERT_FALSE(by_id.ok());
    EXPECT_EQ(by_id.error().message(), expected);
    EXPECT_FALSE(t.get_grpc_pk_index_info().ok());
  }
  // A table without columns has no valid offset at all.
  TableInfo empty;
  EXPECT_EQ(empty.trans_to_grpc_index_info(index(1, {at(0)})).error().message(),
            "Index column offset=0 out of range, index_id=1, columns=0");
}

TEST(ZedoConvertTest, ConversionReadsFromJsonEndToEnd) {
  auto t = TableInfo::from_json(R"({
    "id": 3, "name": {"O": "T", "L": "t"}, "charset": "", "collate": "",
    "cols": [{"id": 10, "name": {"O": "MyCol", "L": "mycol"}, "offset": 0,
              "type": {"Tp": 254, "Flag": 3, "Flen": 8, "Decimal": 0, "Charset": "", "Collate": "",
                       "Array": false}}],
    "index_info": [{"id": 1, "idx_name": {"O": "I", "L": "i"}, "idx_cols": [{"name": {"O": "MyCol", "L": "mycol"},
                    "offset": 0, "length": -1}], "index_type": 8, "is_unique": true, "is_primary": true,
                    "is_invisible": false, "is_global": false, "mv_index": false}],
    "pk_is_handle": false, "is_common_handle": true, "update_timestamp": 0, "version": 2})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  vorn::TableInfo api = t->get_grpc_table_info();
  EXPECT_TRUE(api.is_clustered());
  EXPECT_EQ(api.version(), 2u);
  EXPECT_EQ(api.columns(0).column_name(), "mycol");
  EXPECT_EQ(api.columns(0).type(), 254);
  auto idx = t->get_grpc_index_info(1);
  ASSERT_TRUE(idx.ok() && idx->has_value());
  // Whole messages can be compared because the index column and the table column share the
  // lower-case name "mycol"; any other index name would make them differ.
  EXPECT_EQ((*idx)->columns(0).SerializeAsString(), api.columns(0).SerializeAsString());
}

}  // namespace
}  // namespace vorn::grpc::zedo_types
