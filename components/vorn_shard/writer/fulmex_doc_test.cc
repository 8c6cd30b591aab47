/*
 * Each test turns a fake row of text values into a document and compares its fields, size
 * estimate, operation and error texts with expected ones. The fixture's use builds a schema and
 * its resolved fields from column lists, make converts one FakeRow through them, and entries
 * flattens the document into texts that can be compared in order. use has to run before make,
 * which dereferences the fields it stored. The last two tests need no schema: they check lookups
 * in a RawDoc and the names of the operation types.
 */
#include "vorn_shard/writer/fulmex_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "vorn_grpc/lib/debug_form.h"
#include "vorn_shard/utils/schema/test_columns.h"

namespace vorn::shard::writer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using namespace utils::schema::test_columns;

// A row that answers from maps and records every column it was asked for.
class FakeRow : public RowDataAccess {
 public:
  explicit FakeRow(OperationType op) : op_(op) {}
  FakeRow& index(int64_t id, std::string v) { index_[id] = std::move(v); return *this; }
  FakeRow& pk(int64_t id, std::string v) { pk_[id] = std::move(v); return *this; }

  base::Result<OperationType> get_dml_type() const override { return op_; }
  base::Result<std::string_view> get_index_column_value(const vorn::ColumnInfo& c) const override {
    return answer(index_, c, "index");
  }
  base::Result<std::string_view> get_pk_column_value(const vorn::ColumnInfo& c) const override {
    return answer(pk_, c, "pk");
  }
  // Mutable because the const getters log each request here. Texts look like index:7 or pk:-5 and
  // stand in call order.
  mutable std::vector<std::string> asked;

 private:
  // The request is logged before the lookup, so a column the row lacks still shows up in asked.
  // The view points into the map's own string and holds only while the row lives and that value is
  // not replaced.
  base::Result<std::string_view> answer(const std::map<int64_t, std::string>& m, const vorn::ColumnInfo& c,
                                   const char* what) const {
    asked.push_back(fmt::format("{}:{}", what, c.column_id()));
    auto it = m.find(c.column_id());
    if (it == m.end()) return base::Error(fmt::format("row has no {} {}", what, c.column_id()));
    return it->second;
  }
  OperationType op_;
  std::map<int64_t, std::string> index_, pk_;
};

// The document's entries as "field_id=value" texts, in insertion order.
std::vector<std::string> entries(const fulmex::document::CompactDoc& doc) {
  std::vector<std::string> out;
  doc.for_each_field_value([&](fulmex::schema::Field f, fulmex::document::CompactDocValue cell) {
    fulmex::document::ReferenceValue ref = cell.as_value();
    const fulmex::document::ReferenceValueLeaf* leaf = ref.as_leaf();
    // A value that is no leaf gets a text of its own instead of being skipped, so it makes a
    // comparison fail rather than vanish.
    if (leaf == nullptr) {
      out.push_back("not a leaf");
      return;
    }
    const auto& value = *leaf;
    // The form shows the type as well as the value: 9 as u64 prints u9 and -42 as i64 prints i-42,
    // so a number stored under the wrong integer type fails too. A leaf of another type leaves v
    // empty.
    std::string v;
    if (auto s = value.as_str()) v = fmt::format("'{}'", *s);
    else if (auto u = value.as_u64()) v = fmt::format("u{}", *u);
    else if (auto i = value.as_i64()) v = fmt::format("i{}", *i);
    else if (auto b = value.as_bytes()) v = fmt::format("b[{}]", std::string(b->begin(), b->end()));
    out.push_back(fmt::format("{}={}", f.field_id(), v));
  });
  return out;
}

// Meta, schema and fields stay members so that a test can also resolve other columns against the
// same schema. use may run several times in one test, and each successful call replaces all three.
class FulmexDocTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros return from the function they stand in. A failure here
  // therefore leaves use, not the test that called it.
  void use(std::vector<vorn::ColumnInfo> index_columns, std::vector<vorn::ColumnInfo> pk_columns) {
    meta_.emplace(std::move(index_columns), std::move(pk_columns));
    auto schema = meta_->build_index_schema();
    ASSERT_TRUE(schema.ok()) << schema.error().to_string();
    schema_ = *schema;
    auto fields = DocFields::resolve(schema_, meta_->index_columns(), meta_->pk_columns());
    ASSERT_TRUE(fields.ok()) << fields.error().to_string();
    fields_.emplace(std::move(*fields));
  }
  base::Result<FulmexDoc> make(std::string_view handle, uint64_t version, const RowDataAccess& row) {
    return FulmexDoc::create(handle, version, row, *fields_);
  }

  std::optional<utils::schema::IndexMeta> meta_;
  fulmex::schema::Schema schema_;
  std::optional<DocFields> fields_;
};

TEST_F(FulmexDocTest, FieldsInOrderWithHexHandleAndEstimate) {
  // Fields: 0 handle, 1 handle_fast, 2 version, 3 column_7, 4 column_3, 5 column_-5.
  use({col(7, kVarchar), col(3, kVarchar, 0, true)}, {col(3, kVarchar, 0, true), col(-5, kLongLong, 0, true)});
  FakeRow row(OperationType::kInsert);
  // Values arrive as text whatever the column type, so -42 has to be parsed for the kLongLong key.
  // Column 3 has a value that is empty, which must give an empty text entry and not a missing one.
  row.index(7, "ab").index(3, "").pk(-5, "-42");
  auto doc = make(std::string("\x01\xab\xff", 3), 9, row);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_THAT(entries(doc->doc),
              ::testing::ElementsAre("0=b[\x01\xab\xff]", "1='01abff'", "2=u9", "3='ab'", "4=''", "5=i-42"));
  // The 3 handle bytes count three times, once raw and twice as 6 hex digits, which makes 9. The
  // version adds 8, ab adds 2, the empty text 0 and the integer key 8, so 27 in all.
  EXPECT_EQ(doc->estimated_bytes, 3u * 3 + 8 + 2 + 0 + 8);
  EXPECT_EQ(doc->version, 9u);
  EXPECT_EQ(doc->handle, std::string("\x01\xab\xff", 3));
  // Column 3 is both: read once, through the index side.
  EXPECT_THAT(row.asked, ::testing::ElementsAre("index:7", "index:3", "pk:-5"));

  // An update of the same row must give the same entries and estimate as the insert; op_type is
  // what tells them apart.
  FakeRow update(OperationType::kUpdate);
  update.index(7, "ab").index(3, "").pk(-5, "-42");
  auto updated = make(std::string("\x01\xab\xff", 3), 9, update);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(entries(updated->doc), entries(doc->doc));
  EXPECT_EQ(updated->op_type, OperationType::kUpdate);
  EXPECT_EQ(updated->estimated_bytes, doc->estimated_bytes);
}

TEST_F(FulmexDocTest, HandleFastIsTheWholeHexTextAtEveryHandleLength) {
  // Handles up to 64 bytes have their hex text built on the stack, longer
  // ones on the heap: both sides of that line, and the empty handle.
  use({col(7, kVarchar)}, {});
  // For length 0 the loop below adds nothing, so the expected entry is an empty text and not an
  // absent field.
  for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                   std::size_t{65}, std::size_t{300}}) {
    std::string handle, want;
    for (std::size_t i = 0; i < length; ++i) {
      // 37 is odd, so the sequence runs through all 256 byte values before it repeats, and the
      // 300-byte handle covers each of them. The first byte is 11, whose hex text 0b also checks
      // the leading zero.
      const auto b = static_cast<unsigned char>((i * 37 + 11) & 0xff);
      handle.push_back(static_cast<char>(b));
      want += fmt::format("{:02x}", b);
    }
    FakeRow row(OperationType::kInsert);
    row.index(7, "t");
    auto doc = make(handle, 1, row);
    ASSERT_TRUE(doc.ok()) << doc.error().to_string();
    const std::vector<std::string> got = entries(doc->doc);
    // Guards the index below: entry 0 is the raw handle and entry 1 its hex text.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], "1='" + want + "'") << "handle of " << length << " bytes";
  }
}

// The row has no values, so reading a column would return FakeRow's error. The empty asked list
// goes further and shows that no read was even tried.
TEST_F(FulmexDocTest, DeleteReadsNoColumn) {
  use({col(7, kVarchar)}, {col(1, kLong, 0, true)});
  FakeRow row(OperationType::kDelete);  // no values at all
  auto doc = make("h", 4, row);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->doc.num_field_values(), 0u);
  EXPECT_EQ(doc->estimated_bytes, 0u);
  EXPECT_EQ(doc->op_type, OperationType::kDelete);
  EXPECT_TRUE(row.asked.empty());
  // Nor does it need the schema to hold the fields.
  auto bare = FulmexDoc::create("h", 4, row, fulmex::schema::Schema(), meta_->index_columns(), meta_->pk_columns());
  EXPECT_TRUE(bare.ok());
}

// Each case has one text index column and one key column. The key's field id is 4, after handle,
// handle_fast, version and column_2. An accepted text must come back as a typed entry, a refused
// one as the exact error text.
TEST_F(FulmexDocTest, PkConversions) {
  const vorn::ColumnInfo i64 = col(1, kLongLong, 0, true);
  const vorn::ColumnInfo u64 = col(1, kLongLong, kUnsigned, true);
  // The binary flag does not change how an integer key is parsed, while on a kVarchar key it makes
  // the column unsupported, as the next test shows.
  const vorn::ColumnInfo bin_int = col(1, kLong, kBinary, true);
  const vorn::ColumnInfo text = col(1, kVarchar, 0, true);
  struct Case {
    vorn::ColumnInfo column;
    std::string value;
    std::string want;  // the entry, or the error text
    bool ok;
  };
  // Rebuilds the column as kLongLong, with kUnsigned for u64, so it fits the i64 and u64 cases
  // alone. The bin_int column is kLong and would need another debug text.
  auto err = [](const char* type, const std::string& v) {
    const bool u = std::string_view(type) == "u64";
    return fmt::format("Failed to parse value '{}' as {} for column {}", v, type,
                       grpc::debug_string(col(1, kLongLong, u ? kUnsigned : 0, true)));
  };
  // The integer cases sit at the ends of each range and one step beyond: 9223372036854775808 fails
  // as i64 but passes as u64. One leading plus is accepted, while blanks, a lone sign, two signs
  // and an exponent are refused. The text key keeps its blanks.
  const std::vector<Case> cases = {
      {i64, "+42", "4=i42", true},
      {i64, "-42", "4=i-42", true},
      {i64, "0", "4=i0", true},
      {i64, "-9223372036854775808", "4=i-9223372036854775808", true},
      {i64, "9223372036854775807", "4=i9223372036854775807", true},
      {i64, "9223372036854775808", err("i64", "9223372036854775808"), false},
      {i64, "-9223372036854775809", err("i64", "-9223372036854775809"), false},
      {i64, " 42", err("i64", " 42"), false},
      {i64, "42 ", err("i64", "42 "), false},
      {i64, "", err("i64", ""), false},
      {i64, "-", err("i64", "-"), false},
      {i64, "+-1", err("i64", "+-1"), false},
      {i64, "1e3", err("i64", "1e3"), false},
      {u64, "9223372036854775808", "4=u9223372036854775808", true},
      {u64, "18446744073709551615", "4=u18446744073709551615", true},
      {u64, "+7", "4=u7", true},
      {u64, "18446744073709551616", err("u64", "18446744073709551616"), false},
      {u64, "-42", err("u64", "-42"), false},
      {u64, "+", err("u64", "+"), false},
      {bin_int, "12", "4=i12", true},
      {text, " any text ", "4=b[ any text ]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " / " + grpc::debug_string(c.column));
    // Runs anew for each case because the key column's type shapes the schema.
    use({col(2, kVarchar)}, {c.column});
    FakeRow row(OperationType::kInsert);
    row.index(2, "x").pk(1, c.value);
    auto doc = make("h", 1, row);
    // The message asks for error() only when doc failed, since a case can also go wrong by
    // succeeding.
    ASSERT_EQ(doc.ok(), c.ok) << (doc.ok() ? "" : doc.error().to_string());
    if (c.ok) {
      EXPECT_EQ(entries(doc->doc).back(), c.want);
      const bool is_text = c.column.type() == kVarchar;
      // The handle h gives 1 raw byte and 2 hex digits, the version 8 and x 1. An integer key adds
      // 8 and a text key its length, so the 10 bytes of the last case make 22.
      EXPECT_EQ(doc->estimated_bytes, 3 + 8 + 1 + (is_text ? c.value.size() : 8));
    } else {
      EXPECT_EQ(doc.error().to_string(), c.want);
    }
  }
}

TEST_F(FulmexDocTest, UnsupportedPkFailsAfterReadingItsValue) {
  const vorn::ColumnInfo varbinary = col(1, kVarchar, kBinary, true);
  const vorn::ColumnInfo dbl = col(4, kDouble, 0, true);
  for (const vorn::ColumnInfo& bad : {varbinary, dbl}) {
    // The schema cannot hold such a column, so resolve against a fitting one.
    use({col(2, kVarchar)}, {});
    auto fields = DocFields::resolve(schema_, meta_->index_columns(), {bad});
    // Resolving succeeds even for a key column of an unsupported type, so the refusal has to come
    // from create.
    ASSERT_TRUE(fields.ok());
    FakeRow row(OperationType::kInsert);
    row.index(2, "x").pk(bad.column_id(), "1");
    auto doc = FulmexDoc::create("h", 1, row, *fields);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().to_string(), "Unsupported PK column=" + grpc::debug_string(bad));
    // Index values are read before key values, so the bad key's request is the last one logged.
    EXPECT_EQ(row.asked.back(), fmt::format("pk:{}", bad.column_id()));
  }
}

TEST_F(FulmexDocTest, RowErrorsPassThroughAndMissingFieldsNameTheSchema) {
  use({col(2, kVarchar)}, {col(1, kLong, 0, true)});
  // Index column 2 is read first, so an empty row fails there. With that value given, key column 1
  // is the next to fail. Both times the row's own error text comes back with nothing added.
  FakeRow no_index(OperationType::kInsert);
  EXPECT_EQ(make("h", 1, no_index).error().to_string(), "row has no index 2");
  FakeRow no_pk(OperationType::kInsert);
  no_pk.index(2, "x");
  EXPECT_EQ(make("h", 1, no_pk).error().to_string(), "row has no pk 1");

  // A column id of -5 looks up column_-5, absent from this schema.
  auto fields = DocFields::resolve(schema_, {col(-5, kVarchar)}, {});
  ASSERT_FALSE(fields.ok());
  // The message carries the outer text with the whole schema, while the root cause below must
  // still name the field.
  EXPECT_EQ(fields.error().message(), "Failed to get field=column_-5, schema=" + schema_.debug_string());
  EXPECT_THAT(fields.error().root_cause(), HasSubstr("column_-5"));
  // This row could answer column -5, so the failure can come only from resolving the field. The
  // overload that takes a schema must report it with the same message as DocFields::resolve.
  FakeRow row(OperationType::kInsert);
  row.index(-5, "x");
  auto doc = FulmexDoc::create("h", 1, row, schema_, {col(-5, kVarchar)}, {});
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().message(), fields.error().message());
}

TEST(RawDoc, AnswersTheFirstEntryOrNamesTheColumn) {
  RawDoc raw;
  // The list may hold one column id twice; the lookup stops at the first match, so second is not
  // returned.
  raw.index_column_values = {{2, "first"}, {2, "second"}};
  raw.pk_column_values = {{1, "7"}};
  raw.op_type = OperationType::kUpdate;
  const vorn::ColumnInfo c2 = col(2, kVarchar), c1 = col(1, kLong), c9 = col(9, kLong);
  EXPECT_EQ(*raw.get_dml_type(), OperationType::kUpdate);
  EXPECT_EQ(*raw.get_index_column_value(c2), "first");
  EXPECT_EQ(*raw.get_pk_column_value(c1), "7");
  EXPECT_EQ(raw.get_index_column_value(c9).error().to_string(),
            "Index column " + grpc::debug_string(c9) + " is not found");
  // Column 2 has index values but no key value, and the key lookup must not fall back to the index
  // side.
  EXPECT_EQ(raw.get_pk_column_value(c2).error().to_string(), "PK column " + grpc::debug_string(c2) + " is not found");
  // The expected errors above are built with debug_string itself, so this line is what pins the
  // start of its actual form.
  EXPECT_THAT(grpc::debug_string(c9), StartsWith("ColumnInfo { column_id: 9, "));
}

TEST(OperationTypeNames, DebugFormIsTheVariantName) {
  EXPECT_EQ(fmt::format("{}", OperationType::kInsert), "Insert");
  EXPECT_EQ(fmt::format("{}", OperationType::kUpdate), "Update");
  EXPECT_EQ(fmt::format("{}", OperationType::kDelete), "Delete");
  // Pins the number as well as the name, so reordering the enumerators ahead of kDelete's place or
  // adding one there shows up here.
  EXPECT_EQ(static_cast<int>(OperationType::kDelete), 2);
}

}  // namespace
}  // namespace vorn::shard::writer
