/*
 * Runs the validators, pk_columns and store_name over small protobuf messages built in memory.
 * Most cases are short Col rows, which column() turns into ColumnInfo messages. outcome() reduces
 * a returned status to a string, so one comparison covers acceptance as well as the exact error
 * text, and it checks the error's kind and chain on the way.
 */
#include "vorn_grpc/lib/validate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn_grpc/lib/store_name.h"

namespace vorn::grpc {
namespace {

// Holds only the fields the validators read. The rows below fill it by position, so reordering the
// members would change what the rows mean.
struct Col {
  int32_t type;
  uint32_t flag;
  bool pk;
};

// The id matters only to tests that tell columns apart by it; the validators do not read it.
vorn::ColumnInfo column(const Col& c, int64_t id = 0) {
  vorn::ColumnInfo out;
  out.set_column_id(id);
  out.set_type(c.type);
  out.set_flag(c.flag);
  out.set_is_primary_key(c.pk);
  return out;
}

// "" means valid.
std::string outcome(const base::Status& status) {
  if (status.ok()) return "";
  // EXPECT rather than ASSERT: the text is still returned when one of these fails, so the caller's
  // comparison runs too.
  EXPECT_EQ(status.error().chain().size(), 1u) << "the error must carry one message, no cause";
  EXPECT_EQ(status.error().kind(), base::ErrorKind::kInvalidInput);
  return status.error().to_string();
}

// `name` goes into the failure output, which tells the rows of the loop apart.
struct TableCase {
  const char* name;
  bool clustered;
  std::vector<Col> columns;
  const char* want;
};

// Rows that break several rules at once show which check comes first: an unclustered table with a
// key of type 5 gets the clustering message. Rows with flag value 2 show that key membership is
// read from is_primary_key and not from the flag.
TEST(ValidateTableInfoTest, ChecksInOrder) {
  const TableCase cases[] = {
      {"not clustered, no columns", false, {}, "Only clustered index is supported"},
      {"not clustered beats a bad pk", false, {{5, 0, true}}, "Only clustered index is supported"},
      {"string pk", true, {{15, 0, true}}, ""},
      {"binary string pk", true, {{15, 0x80, true}}, "Primary key column type not supported"},
      {"second pk column bad", true, {{8, 0, true}, {5, 0, true}},
       "Primary key column type not supported"},
      {"bad non-pk column is ignored", true, {{5, 0x80, false}, {1, 0, true}}, ""},
      {"binary integer pk", true, {{9, 0x80, true}}, ""},
      {"binary varchar pk", true, {{253, 0x80, true}}, "Primary key column type not supported"},
      {"every string type", true,
       {{15, 0, true}, {249, 0, true}, {250, 0, true}, {251, 0, true}, {252, 0, true},
        {253, 0, true}, {254, 0, true}}, ""},
      {"every integer type, binary", true,
       {{1, 0x80, true}, {2, 0x80, true}, {3, 0x80, true}, {8, 0x80, true}, {9, 0x80, true}}, ""},
      {"flag bit 1 is not the pk mark", true, {{8, 2, false}, {15, 2, false}},
       "Primary key must not be empty"},
      {"clustered, no columns", true, {}, "Primary key must not be empty"},
      {"bad pk after good is still found", true, {{8, 0, true}, {15, 0x80 | 2, true}},
       "Primary key column type not supported"},
  };
  for (const TableCase& c : cases) {
    vorn::TableInfo table;
    table.set_is_clustered(c.clustered);
    // add_columns appends an element and returns a pointer to it, so the assignment fills that
    // element in place and the row's column order is kept.
    for (const Col& col : c.columns) *table.add_columns() = column(col);
    EXPECT_EQ(outcome(validate_table_info(table)), c.want) << c.name;
  }
}

struct IndexCase {
  const char* name;
  std::vector<Col> columns;
  const char* want;
};

// The key mark is false in all rows because the index check does not look at it. Flag 2 on type
// 252 passes, since only bit 7 makes a column binary.
TEST(ValidateIndexInfoTest, AcceptsOnlyNonBinaryStringColumns) {
  const IndexCase cases[] = {
      {"varchar", {{253, 0, false}}, ""},
      {"binary varchar", {{253, 0x80, false}}, "Index columns type not supported"},
      {"integer", {{3, 0, false}}, "Index columns type not supported"},
      {"no columns", {}, "Index columns must not be empty"},
      {"later column decides too", {{15, 0, false}, {254, 0, false}, {8, 0, false}},
       "Index columns type not supported"},
      {"all string types", {{15, 0, false}, {249, 0, false}, {252, 2, false}}, ""},
  };
  for (const IndexCase& c : cases) {
    vorn::IndexInfo index;
    for (const Col& col : c.columns) *index.add_columns() = column(col);
    EXPECT_EQ(outcome(validate_index_info(index)), c.want) << c.name;
  }
}

TEST(PkColumnsTest, KeepsTableOrderAndDoesNotValidate) {
  vorn::TableInfo table;  // not clustered, and pk types no check would accept
  *table.add_columns() = column({5, 0x80, true}, 10);
  *table.add_columns() = column({15, 0, false}, 20);
  *table.add_columns() = column({245, 0, true}, 30);
  std::vector<vorn::ColumnInfo> pks = pk_columns(table);
  // ASSERT, because indexing `pks` below would run past the end of a shorter vector.
  ASSERT_EQ(pks.size(), 2u);
  EXPECT_EQ(pks[0].column_id(), 10);
  EXPECT_EQ(pks[1].column_id(), 30);
  EXPECT_EQ(pks[1].type(), 245);

  // With both marks cleared the table still has three columns but no key, which gives an empty
  // vector and not an error.
  table.mutable_columns(0)->set_is_primary_key(false);
  table.mutable_columns(2)->set_is_primary_key(false);
  EXPECT_TRUE(pk_columns(table).empty());
}

// INT64_MIN is the edge case: it has no positive counterpart in int64_t, so a conversion that
// negated the id first would overflow.
TEST(StoreNameTest, DecimalIdWithSign) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "column_0"},
      {-5, "column_-5"},
      {42, "column_42"},
      {INT64_MIN, "column_-9223372036854775808"},
  };
  for (const auto& [id, want] : cases) {
    vorn::ColumnInfo c;
    c.set_column_id(id);
    EXPECT_EQ(store_name(c), want);
  }
}

}  // namespace
}  // namespace vorn::grpc
