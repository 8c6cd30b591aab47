/*
 * Tests reading the table-schema JSON into TableInfo, on one large fixture that uses the whole
 * model plus keys the model does not know. Variants of the fixture are made in two ways. edited()
 * parses it, changes the tree and writes it back, which loses the original layout; fixture_with()
 * replaces a piece of the text, which keeps lines and columns meaningful. Tests that check
 * positions therefore use the second way or short literal documents. Expected errors are compared
 * as whole texts, so wording and position are both part of what is checked.
 */
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/value.h"
#include "json/writer.h"
#include "vorn_grpc/zedo_types/table_info.h"

namespace vorn::grpc::zedo_types {
namespace {

// Every key of every record, plus keys this model does not know at every
// level (their values of every JSON kind, nested too).
constexpr std::string_view kFullTable = R"({
  "id": 112,
  "name": {"O": "Orders", "L": "orders", "note": "unknown in CIStr"},
  "charset": "utf8mb4",
  "collate": "utf8mb4_bin",
  "cols": [
    {
      "id": 1,
      "name": {"O": "Id", "L": "id"},
      "offset": 0,
      "origin_default": null,
      "type": {"Tp": 8, "Flag": 4099, "Flen": 20, "Decimal": 0, "Charset": "binary",
               "Collate": "binary", "Elems": null, "ElemsIsBinaryLit": null, "Array": false,
               "ExtraFieldTypeKey": [1, -2.5e300, {"x": true}, "\u00e9"]},
      "state": 5
    },
    {
      "id": 2,
      "name": {"O": "Body", "L": "body"},
      "offset": 1,
      "type": {"Tp": 252, "Flag": 0, "Flen": 65535, "Decimal": -1, "Charset": "utf8mb4",
               "Collate": "utf8mb4_bin", "Elems": ["a", "b"], "ElemsIsBinaryLit": [false, true],
               "Array": true}
    }
  ],
  "index_info": [
    {
      "id": 3,
      "idx_name": {"O": "FtsBody", "L": "ftsbody"},
      "tbl_name": {"O": "Orders", "L": "orders"},
      "idx_cols": [{"name": {"O": "Body", "L": "body"}, "offset": 1, "length": -1, "extra": {}}],
      "state": 5,
      "index_type": 8,
      "is_unique": false,
      "is_primary": false,
      "is_invisible": true,
      "is_global": false,
      "mv_index": true,
      "full_text_index": {"parser_type": "NGRAM_V1", "parser_options": {"n": 2}}
    }
  ],
  "pk_is_handle": true,
  "is_common_handle": false,
  "update_timestamp": 451234567890123456,
  "version": 5,
  "partition": null,
  "replica_info": {"Count": 0, "Available": [[], {}]}
}
)";

// Stripping goes by name at any depth, so a key may be listed only if no record uses it as a real
// member. Keys nested inside an unknown value, such as Count in replica_info, need no entry
// because they vanish with it.
const std::set<std::string> kUnknownKeys = {"note",  "origin_default", "ExtraFieldTypeKey",
                                            "state", "extra",          "parser_options",
                                            "partition", "replica_info"};

// Edits the fixture as a tree and writes it back as text.
std::string edited(const std::function<void(json::Value&)>& edit) {
  // The result has the writer's layout, so positions in errors on this text do not match the
  // fixture.
  auto v = json::parse(kFullTable);
  EXPECT_TRUE(v.ok());
  edit(*v);
  return json::to_json(*v);
}

// Returns a reference into the tree, so callers can assign through it to replace a value. The
// argument must hold a JSON object. On a missing key the test is marked as failed and the object
// itself is returned, only because a reference has to be returned.
json::Value& member(json::Value& object, std::string_view key) {
  for (auto& [name, value] : *object.as_object()) {
    if (name == key) return value;
  }
  ADD_FAILURE() << "no member " << key;
  return object;
}

// Unlike member(), this reports nothing when the key does not exist; the object then stays as it
// was.
void erase_member(json::Value& object, std::string_view key) {
  std::erase_if(*object.as_object(), [&](const json::Value::Member& m) { return m.first == key; });
}

// These two return the first list entry by reference and need a non-empty list, which the fixture
// provides.
json::Value& first_column(json::Value& t) { return (*member(t, "cols").as_array())[0]; }
json::Value& first_index(json::Value& t) { return (*member(t, "index_info").as_array())[0]; }

// Unknown members are erased before the walk goes down, so their contents are never visited.
// Values that are neither object nor array end the recursion.
void strip_unknown(json::Value& v) {
  if (auto* o = v.as_object()) {
    std::erase_if(*o, [](const json::Value::Member& m) { return kUnknownKeys.count(m.first) > 0; });
    for (auto& m : *o) strip_unknown(m.second);
  } else if (auto* a = v.as_array()) {
    for (auto& e : *a) strip_unknown(e);
  }
}

// Success becomes the text "ok", so a case table can hold good and bad documents in one column.
std::string error_of(std::string_view text) {
  auto t = TableInfo::from_json(text);
  return t.ok() ? "ok" : t.error().message();
}

TEST(ZedoReadTest, FullDocumentReadsEveryMember) {
  auto t = TableInfo::from_json(kFullTable);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->id, 112);
  EXPECT_EQ(t->name, (CIStr{"Orders", "orders"}));
  EXPECT_EQ(t->charset, "utf8mb4");
  EXPECT_EQ(t->collate, "utf8mb4_bin");
  EXPECT_TRUE(t->pk_is_handle);
  EXPECT_FALSE(t->is_common_handle);
  // This number is above 2 to the 53rd power, so a reader that went through a double could not
  // keep all of its digits.
  EXPECT_EQ(t->update_ts, 451234567890123456u);
  EXPECT_EQ(t->version, 5);

  // Stops the test on a wrong size, since the element accesses below would otherwise go out of
  // bounds.
  ASSERT_EQ(t->columns.size(), 2u);
  // This column gives null for both lists, which must read as absent and not as empty lists.
  EXPECT_EQ(t->columns[0],
            (ColumnInfo{1, {"Id", "id"}, 0,
                        FieldType{8, 4099, 20, 0, "binary", "binary", std::nullopt, std::nullopt, false}}));
  EXPECT_EQ(t->columns[1],
            (ColumnInfo{2, {"Body", "body"}, 1,
                        FieldType{252, 0, 65535, -1, "utf8mb4", "utf8mb4_bin",
                                  std::vector<std::string>{"a", "b"}, std::vector<bool>{false, true},
                                  true}}));

  ASSERT_EQ(t->indexes.size(), 1u);
  const IndexInfo& idx = t->indexes[0];
  EXPECT_EQ(idx.id, 3);
  EXPECT_EQ(idx.name, (CIStr{"FtsBody", "ftsbody"}));
  EXPECT_EQ(idx.table, (CIStr{"Orders", "orders"}));
  EXPECT_EQ(idx.columns, (std::vector<IndexColumn>{{{"Body", "body"}, 1, -1}}));
  EXPECT_EQ(idx.tp, IndexType::Fulltext);
  EXPECT_FALSE(idx.unique);
  EXPECT_FALSE(idx.primary);
  EXPECT_TRUE(idx.invisible);
  EXPECT_FALSE(idx.global);
  EXPECT_TRUE(idx.mv_index);
  EXPECT_EQ(idx.full_text_info, FullTextIndexInfo{ParserType::NgramV1});
}

TEST(ZedoReadTest, UnknownKeysChangeNothing) {
  auto with_unknown = TableInfo::from_json(kFullTable);
  std::string without = edited(strip_unknown);
  // Confirms that the stripping took place; otherwise the comparison below would set the fixture
  // against itself and prove nothing.
  ASSERT_EQ(without.find("replica_info"), std::string::npos);
  auto plain = TableInfo::from_json(without);
  ASSERT_TRUE(with_unknown.ok() && plain.ok());
  EXPECT_EQ(*with_unknown, *plain);
}

TEST(ZedoReadTest, OptionalMembersMissingOrNullAreAbsent) {
  struct Case {
    std::string_view key;
    std::function<json::Value&(json::Value&)> holder;  // the object the key sits in
    std::function<bool(const TableInfo&)> absent;
  };
  // Uses the second column because its lists are filled. In the first column they are already
  // null, so the check would pass even if the edit had no effect.
  auto second_type = [](json::Value& t) -> json::Value& {
    return member((*member(t, "cols").as_array())[1], "type");
  };
  const Case cases[] = {
      {"tbl_name", first_index, [](const TableInfo& t) { return !t.indexes[0].table; }},
      {"full_text_index", first_index, [](const TableInfo& t) { return !t.indexes[0].full_text_info; }},
      {"Elems", second_type, [](const TableInfo& t) { return !t.columns[1].field_type.elems; }},
      {"ElemsIsBinaryLit", second_type,
       [](const TableInfo& t) { return !t.columns[1].field_type.elems_is_binary_lit; }},
  };
  for (const auto& c : cases) {
    // Each key is tried twice, once removed and once set to null, and both must give the same
    // absent value.
    for (bool to_null : {false, true}) {
      auto t = TableInfo::from_json(edited([&](json::Value& v) {
        json::Value& holder = c.holder(v);
        if (to_null) {
          // A default-constructed json::Value is null.
          member(holder, c.key) = json::Value();
        } else {
          erase_member(holder, c.key);
        }
      }));
      ASSERT_TRUE(t.ok()) << c.key << ": " << t.error().message();
      EXPECT_TRUE(c.absent(*t)) << c.key << (to_null ? " null" : " missing");
    }
  }
}

// Error texts with positions, on the fixture edited in place as text so
// that line and column are those of the fixture's own layout.
std::string fixture_with(std::string_view from, std::string_view to) {
  std::string doc(kFullTable);
  std::size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The search text must occur exactly once, or the edit could land on another line than the one
  // the expected position names.
  EXPECT_EQ(doc.find(from, at + 1), std::string::npos) << "ambiguous: " << from;
  doc.replace(at, from.size(), to);
  return doc;
}

TEST(ZedoReadTest, RepresentativeFaultsWithPositions) {
  struct Case {
    std::string_view from;
    std::string_view to;
    std::string_view error;
  };
  // Two rows need care. The one for cols renames the original list to the unknown key x, so that
  // the rest of the document stays well formed. The one for id uses 9223372036854775808, one more
  // than the largest signed 64-bit value. The index_type rows separate a number outside u8 (300,
  // -1) from one that fits but names no kind (9).
  const Case cases[] = {
      {R"("charset": "utf8mb4",)", R"("charset": null,)",
       "invalid type: null, expected a string at line 4 column 17"},
      {"  \"charset\": \"utf8mb4\",\n", "",
       "missing field `charset` at line 47 column 1"},
      {R"("index_type": 8,)", R"("index_type": 9,)",
       "invalid value: 9, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8 at line 33 column 21"},
      {R"("index_type": 8,)", R"("index_type": 300,)",
       "invalid value: integer `300`, expected u8 at line 33 column 23"},
      {R"("index_type": 8,)", R"("index_type": -1,)",
       "invalid value: integer `-1`, expected u8 at line 33 column 22"},
      {R"("index_type": 8,)", R"("index_type": 8.0,)",
       "invalid type: floating point `8.0`, expected u8 at line 33 column 23"},
      {R"("parser_type": "NGRAM_V1")", R"("parser_type": "ngram_v1")",
       "unknown variant `ngram_v1`, expected one of `INVALID`, `STANDARD_V1`, `MULTILINGUAL_V1`, "
       "`NGRAM_V1` at line 39 column 51"},
      {R"("parser_type": "NGRAM_V1")", R"("parser_type": null)",
       "expected value at line 39 column 42"},
      {R"("parser_type": "NGRAM_V1")", R"("parser_type": 3)", "expected value at line 39 column 42"},
      {R"("idx_name": {"O": "FtsBody", "L": "ftsbody"},)", R"("idx_name": ["FtsBody"],)",
       "invalid length 1, expected struct CIStr with 2 elements at line 29 column 29"},
      {R"("Tp": 8,)", R"("Tp": 8, "Tp": 8,)", "duplicate field `Tp` at line 12 column 28"},
      {R"("version": 5,)", R"("version": 65536,)",
       "invalid value: integer `65536`, expected u16 at line 45 column 18"},
      {R"("cols": [)", R"("cols": null, "x": [)", "invalid type: null, expected a sequence at line 6 column 14"},
      {R"("is_unique": false,)", R"("is_unique": "no",)",
       "invalid type: string \"no\", expected a boolean at line 34 column 23"},
      {R"("id": 112,)", R"("id": 9223372036854775808,)",
       "invalid value: integer `9223372036854775808`, expected i64 at line 2 column 27"},
      {R"("offset": 1, "length": -1)", R"("offset": 1, "length": -1, "length": 1)",
       "duplicate field `length` at line 31 column 91"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(fixture_with(c.from, c.to)), c.error) << c.to;
  }
}

// Covers forms other than plain objects: records written as arrays, an enumeration written as a
// one-key object, and text after the document. An array with too few values fails with its length,
// while one with too many fails as trailing characters.
TEST(ZedoReadTest, EdgeCasesOfTheDocumentForm) {
  struct Case {
    std::string name;
    std::string doc;
    std::string error;  // "ok" when it reads
  };
  const Case cases[] = {
      {"followed by a line feed", std::string(kFullTable) + "\n", "ok"},
      {"followed by a second value", std::string(kFullTable) + "{}",
       "trailing characters at line 49 column 1"},
      {"parser_type as a one-key object",
       fixture_with(R"("parser_type": "NGRAM_V1")", R"("parser_type": {"NGRAM_V1": null})"), "ok"},
      {"parser_type object with an empty object",
       fixture_with(R"("parser_type": "NGRAM_V1")", R"("parser_type": {"NGRAM_V1": {}})"),
       "invalid type: map, expected unit at line 39 column 55"},
      {"column lacking offset and type",
       edited([](json::Value& t) {
         // Both fields are removed, yet the error names only offset, because the record
         // description lists it before type.
         erase_member(first_column(t), "offset");
         erase_member(first_column(t), "type");
       }),
       "missing field `offset`"},
      {"empty cols", edited([](json::Value& t) { member(t, "cols") = json::Value::Array{}; }), "ok"},
      {"null cols", edited([](json::Value& t) { member(t, "cols") = json::Value(); }),
       "invalid type: null, expected a sequence"},
      {"CIStr as a one-element array",
       edited([](json::Value& t) { member(t, "name") = json::Value::Array{"Orders"}; }),
       "invalid length 1, expected struct CIStr with 2 elements"},
      {"the table-schema format's documented example",
       R"({"id":112,"name":{"O":"Orders","L":"orders"},"charset":"utf8mb4","collate":"utf8mb4_bin",
 "cols":[
  {"id":1,"name":{"O":"Id","L":"id"},"offset":0,"type":{"Tp":8,"Flag":3,"Flen":20,"Decimal":0,
   "Charset":"binary","Collate":"binary","Elems":null,"ElemsIsBinaryLit":null,"Array":false}},
  {"id":2,"name":{"O":"Body","L":"body"},"offset":1,"type":{"Tp":15,"Flag":0,"Flen":255,"Decimal":0,
   "Charset":"utf8mb4","Collate":"utf8mb4_bin","Elems":null,"ElemsIsBinaryLit":null,"Array":false}}],
 "index_info":[
  {"id":3,"idx_name":{"O":"FtBody","L":"ftbody"},"tbl_name":{"O":"Orders","L":"orders"},
   "idx_cols":[{"name":{"O":"Body","L":"body"},"offset":1,"length":-1}],"index_type":8,
   "is_unique":false,"is_primary":false,"is_invisible":false,"is_global":false,"mv_index":false,
   "full_text_index":{"parser_type":"STANDARD_V1"}}],
 "pk_is_handle":true,"is_common_handle":false,"update_timestamp":449572342518349825,"version":5})", "ok"},
      {"whole table as an array of ten values",
       R"([7, ["T", "t"], "c", "d", [], [], false, true, 1, 2])", "ok"},
      {"table array one short", R"([7, ["T", "t"], "c", "d", [], [], false, true, 1])",
       "invalid length 9, expected struct TableInfo with 10 elements at line 1 column 49"},
      {"table array one long", R"([7, ["T", "t"], "c", "d", [], [], false, true, 1, 2, 3])",
       "trailing characters at line 1 column 54"},
      {"null document", "null", "invalid type: null, expected struct TableInfo at line 1 column 4"},
      {"index given as a string", R"({"index_info": ["x"]})",
       "invalid type: string \"x\", expected struct IndexInfo at line 1 column 19"},
      {"full-text info as an empty array",
       fixture_with(R"({"parser_type": "NGRAM_V1", "parser_options": {"n": 2}})", "[]"),
       "invalid length 0, expected struct FullTextIndexInfo with 1 element at line 39 column 27"},
  };
  for (const auto& c : cases) {
    std::string got = error_of(c.doc);
    // Errors on re-written (compact) text are compared without their position.
    if (auto split = json::JsonError::from(base::Error(got)); split && c.error.find(" at line ") == std::string::npos) {
      // The position is dropped only when the expected text has none, so cases that do state a
      // line and column are still compared in full.
      got = split->message;
    }
    EXPECT_EQ(got, c.error) << c.name;
  }
  // The remaining index still refers to column offset 1, although there are no columns now.
  // Reading accepts that, because offsets are checked on conversion.
  auto empty = TableInfo::from_json(
      edited([](json::Value& t) { member(t, "cols") = json::Value::Array{}; }));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->columns.empty());
  EXPECT_EQ(empty->indexes.size(), 1u);

  // In array form the first value is the original spelling and the second the lower-case one.
  auto array_cistr = TableInfo::from_json(
      edited([](json::Value& t) { member(t, "name") = json::Value::Array{"Orders", "orders"}; }));
  ASSERT_TRUE(array_cistr.ok());
  EXPECT_EQ(array_cistr->name, (CIStr{"Orders", "orders"}));

  // The form {"NGRAM_V1": null} must give the same table as the plain string, not merely read
  // without error.
  auto one_key = TableInfo::from_json(
      fixture_with(R"("parser_type": "NGRAM_V1")", R"("parser_type": {"NGRAM_V1": null})"));
  ASSERT_TRUE(one_key.ok());
  EXPECT_EQ(*one_key, *TableInfo::from_json(kFullTable));
}

// The wrong type of id is reported at once, before the fields missing after it are noticed.
TEST(ZedoReadTest, ErrorIsInvalidInputWithSplitParts) {
  auto t = TableInfo::from_json(R"({"id": "x"})");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), base::ErrorKind::kInvalidInput);
  EXPECT_EQ(json::JsonError::from(t.error()),
            (json::JsonError{"invalid type: string \"x\", expected i64", 1, 10}));
}

}  // namespace
}  // namespace vorn::grpc::zedo_types
