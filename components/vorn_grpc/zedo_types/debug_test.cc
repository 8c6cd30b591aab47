/*
 * Pins the exact text of a table with one column and one index, so that a change in member order,
 * spacing, escaping or naming makes the test fail.
 */
#include "vorn_grpc/zedo_types/debug.h"

#include <gtest/gtest.h>

namespace vorn::grpc::zedo_types {
namespace {

TEST(ZedoDebugTest, RendersMemberNamesNestedRecordsAndAbsentValues) {
  TableInfo t;
  t.id = 7;
  // The quote inside the name must come out as a backslash and a quote, which the expected literal
  // has to escape once more.
  t.name = {"My\"T", "my\"t"};
  t.charset = "utf8mb4";
  t.collate = "bin";
  // One optional list is present and the other absent, so Some and None both occur within a single
  // record.
  t.columns.push_back(ColumnInfo{
      1, {"C", "c"}, 0, FieldType{15, 2, 10, 0, "utf8", "bin", std::vector<std::string>{"x"},
                                  std::nullopt, false}});
  // The members not set here, such as table and unique, show the defaults: None and false.
  IndexInfo idx;
  idx.id = 2;
  idx.name = {"I", "i"};
  idx.columns.push_back(IndexColumn{{"C", "c"}, 0, -1});
  idx.tp = IndexType::Fulltext;
  idx.full_text_info = FullTextIndexInfo{ParserType::NgramV1};
  t.indexes.push_back(idx);
  t.pk_is_handle = true;
  t.update_ts = 99;
  t.version = 3;

  EXPECT_EQ(debug_string(t),
            "TableInfo { id: 7, name: CIStr { original: \"My\\\"T\", lower_case: \"my\\\"t\" }, "
            "charset: \"utf8mb4\", collate: \"bin\", columns: [ColumnInfo { id: 1, name: CIStr { "
            "original: \"C\", lower_case: \"c\" }, offset: 0, field_type: FieldType { tp: 15, flag: 2, "
            "flen: 10, decimal: 0, charset: \"utf8\", collate: \"bin\", elems: Some([\"x\"]), "
            "elems_is_binary_lit: None, array: false } }], indexes: [IndexInfo { id: 2, name: CIStr "
            "{ original: \"I\", lower_case: \"i\" }, table: None, columns: [IndexColumn { name: CIStr "
            "{ original: \"C\", lower_case: \"c\" }, offset: 0, length: -1 }], tp: Fulltext, unique: "
            "false, primary: false, invisible: false, global: false, mv_index: false, "
            "full_text_info: Some(FullTextIndexInfo { parser_type: NgramV1 }) }], pk_is_handle: "
            "true, is_common_handle: false, update_ts: 99, version: 3 }");
  // Lists of bool take a separate overload, which the table above does not reach because its value
  // is absent. Only the relevant fragment is searched for.
  FieldType bools;
  bools.elems_is_binary_lit = std::vector<bool>{true, false};
  EXPECT_NE(debug_string(bools).find("elems_is_binary_lit: Some([true, false])"), std::string::npos);
}

}  // namespace
}  // namespace vorn::grpc::zedo_types
