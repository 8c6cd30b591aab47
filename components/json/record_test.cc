/*
 * Pins down how records and enums are read from JSON, including the exact error text and its line
 * and column. Point and its record cover required, optional and defaulted fields, and shape_enum
 * serves both as a field reader inside that record and as a reader of whole documents. Most tests
 * run a table of inputs through a helper that folds success and failure into one string, so a
 * wrong outcome of either sort shows up as a plain text mismatch.
 */
#include "json/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/enum.h"
#include "json/value_readers.h"

namespace vorn::json {
namespace {

enum class Shape { kCircle, kSquare, kPolygon };

struct Point {
  std::int32_t x = 0;
  std::optional<std::string> label;
  // One element of value 7, not seven elements. Being non-empty, it lets a test tell an untouched
  // default from a list that was read.
  std::vector<std::uint8_t> tags{7};  // the documented default
  bool visible = true;
  Shape shape = Shape::kCircle;
};

const Enum<Shape>& shape_enum() {
  static const auto e = Enum<Shape>()
                            .unit("Circle", Shape::kCircle)
                            .unit("Square", Shape::kSquare)
                            .payload("Polygon", [](Reader& r) -> base::Result<Shape> {
                              // The payload must be consumed for the reader to move on, but its
                              // number is dropped: only the variant is returned.
                              VORN_RETURN_IF_ERROR(r.read_int<std::uint32_t>());
                              return Shape::kPolygon;
                            });
  return e;
}

// The order of these calls, not that of Point's members, sets the array form: x, label, shape,
// tags, visible. Of the two defaulted fields only visible takes null as missing; tags hands a null
// to its list reader, which refuses it.
const Record<Point>& point_record() {
  static const auto record = Record<Point>("Point")
                                 .required("x", &Point::x, as_int<std::int32_t>)
                                 .optional("label", &Point::label, as_string)
                                 .required("shape", &Point::shape, shape_enum())
                                 .defaulted("tags", &Point::tags, as_list(as_int<std::uint8_t>))
                                 .defaulted("visible", &Point::visible, as_bool, NullIs::kAbsent);
  return record;
}

base::Result<Point> read_point(std::string_view text) { return parse_document(text, point_record()); }

// Success becomes "ok", so an input that should fail but does not is reported as a mismatch.
std::string error_of(std::string_view text) {
  auto p = read_point(text);
  return p.ok() ? "ok" : p.error().message();
}

// The x nested inside the unknown member must not count as the record's own x. The number 1e999 is
// too large for a double, yet passes because the value of an unknown key is skipped and not
// converted.
TEST(RecordTest, ObjectFormTakesKeysInAnyOrderAndSkipsUnknownOnes) {
  auto p = read_point(R"({"unknown": {"deep": [1, {"x": null}]}, "shape": "Square",
                          "tags": [1, 2], "x": -4, "label": "p", "visible": false, "more": 1e999})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->x, -4);
  EXPECT_EQ(p->label, "p");
  EXPECT_EQ(p->tags, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_FALSE(p->visible);
  EXPECT_EQ(p->shape, Shape::kSquare);
}

// Missing keys and nulls must end alike for label and visible: nullopt for the first, the
// initialiser true for the second.
TEST(RecordTest, AbsentAndNullMembers) {
  auto minimal = read_point(R"({"x": 1, "shape": "Circle"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->label, std::nullopt);
  EXPECT_EQ(minimal->tags, std::vector<std::uint8_t>{7});
  EXPECT_TRUE(minimal->visible);

  auto nulls = read_point(R"({"x": 1, "shape": "Circle", "label": null, "visible": null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_EQ(nulls->label, std::nullopt);
  EXPECT_TRUE(nulls->visible);
}

// Columns count from 1. A refused value is reported at its last character when it is a scalar: in
// the x null case the null spans columns 7 to 10, so the error says 10. Trailing characters are
// reported at the first extra one, the bracket in column 29.
TEST(RecordTest, ObjectFormErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      // The first required field in declaration order is named, at the closing brace.
      {"{\"label\": \"a\"\n}", "missing field `x` at line 2 column 1"},
      {R"({"x": 1})", "missing field `shape` at line 1 column 8"},
      // At the repeated key's closing quote; an optional null counts as seen.
      {R"({"label": null, "x": 1, "label": "b"})", "duplicate field `label` at line 1 column 31"},
      {R"({"x": null, "shape": "Circle"})", "invalid type: null, expected i32 at line 1 column 10"},
      {R"({"x": 1, "shape": "Circle", "tags": null})",
       "invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"x": 1, "shape": "Circle", "tags": [1, 256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 43"},
      {R"({"x": 1.0, "shape": "Circle"})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 9"},
      // Unknown members must still be well-formed.
      {R"({"x": 1, "shape": "Circle", "junk": [1,]})", "trailing comma at line 1 column 40"},
      {"null", "invalid type: null, expected struct Point at line 1 column 4"},
      {"\"p\"", "invalid type: string \"p\", expected struct Point at line 1 column 3"},
      {"12", "invalid type: integer `12`, expected struct Point at line 1 column 2"},
      {R"({"x": 1, "shape": "Circle"} [])", "trailing characters at line 1 column 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// A null keeps label's place in the array, so the elements after it still line up with their
// fields.
TEST(RecordTest, ArrayFormIsDeclarationOrder) {
  auto exact = read_point(R"([3, null, "Square", [9], false])");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->x, 3);
  EXPECT_EQ(exact->label, std::nullopt);
  EXPECT_EQ(exact->shape, Shape::kSquare);
  EXPECT_EQ(exact->tags, std::vector<std::uint8_t>{9});
  EXPECT_FALSE(exact->visible);

  // A trailing run of defaulted fields may be left off.
  auto short_defaults = read_point(R"([3, "l", "Circle"])");
  ASSERT_TRUE(short_defaults.ok());
  EXPECT_EQ(short_defaults->tags, std::vector<std::uint8_t>{7});
  EXPECT_EQ(short_defaults->label, "l");

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // In the first case x takes 3 and label takes "Circle", then the bracket in column 13 ends the
  // array while the required shape is still due, hence length 2. In the case with six elements all
  // five fields are filled, and the extra 0 in column 31 is the error.
  const Case cases[] = {
      // An optional member still takes its element: "Circle" is the label here.
      {"[3, \"Circle\"]", "invalid length 2, expected struct Point with 5 elements at line 1 column 13"},
      {"[3]", "invalid length 1, expected struct Point with 5 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Point with 5 elements at line 1 column 2"},
      {R"([3, null, "Circle", [], true, 0])", "trailing characters at line 1 column 31"},
      {R"([null, null, "Circle"])", "invalid type: null, expected i32 at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

// With one field the message must use the singular "element". The name in it is the string given
// to Record, not the C++ type's name.
TEST(RecordTest, SingleFieldRecordSaysElement) {
  struct One {
    bool flag = false;
  };
  static const auto one = Record<One>("FullTextIndexInfo").required("flag", &One::flag, as_bool);
  auto r = parse_document("[]", one);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid length 0, expected struct FullTextIndexInfo with 1 element at line 1 column 2");
}

TEST(RecordTest, HandWrittenFieldSeesTheRawValue) {
  // A field whose meaning depends on a sibling: keep its text, read it afterwards.
  struct Entry {
    std::string type;
    std::optional<RawValue> options;
  };
  static const auto entry = Record<Entry>("Entry")
                                .required("type", &Entry::type, as_string)
                                .optional("options", &Entry::options, as_raw);
  // options comes before type, so its meaning is not yet known when it is reached.
  std::string_view doc = R"({"options": {"n": 300}, "type": "u8"})";
  auto e = parse_document(doc, entry);
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e->options.has_value());
  // The second reader still reports places in the whole document: 300 ends at column 21 of doc,
  // though it would be column 9 of the raw text alone.
  Reader later(*e->options);
  // The reader has to enter the object and pass the key "n" before it stands at the number.
  ASSERT_TRUE(later.begin_object().ok());
  ASSERT_TRUE(later.next_key().ok());
  EXPECT_EQ(later.read_int<std::uint8_t>().error().message(),
            "invalid value: integer `300`, expected u8 at line 1 column 21");
}

struct EnumCase {
  std::string_view text;
  std::string_view result;  // the variant read, or the error
};

std::string shape_name(Shape s) {
  switch (s) {
    case Shape::kCircle: return "Circle";
    case Shape::kSquare: return "Square";
    case Shape::kPolygon: return "Polygon";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::string read_enum(const Enum<Shape>& e, std::string_view text) {
  auto r = parse_document(text, e);
  return r.ok() ? shape_name(*r) : r.error().message();
}

// A unit variant is read from a bare string or from an object with one key and a null value; a
// payload variant needs the object form. Names are case-sensitive. The object with two keys fails
// at the comma in column 16, where the closing brace was due. Values that are neither string nor
// object fail at column 1, before anything is consumed.
TEST(RecordTest, EnumForms) {
  const EnumCase cases[] = {
      {R"("Square")", "Square"},
      {R"({"Square": null})", "Square"},
      {R"({ "Polygon" : 5 })", "Polygon"},
      {R"("square")", "unknown variant `square`, expected one of `Circle`, `Square`, `Polygon` at line 1 column 8"},
      {R"({"Hex": null})", "unknown variant `Hex`, expected one of `Circle`, `Square`, `Polygon` at line 1 column 6"},
      {"null", "expected value at line 1 column 1"},
      {"3", "expected value at line 1 column 1"},
      {"[\"Circle\"]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"Square": null, "Circle": null})", "expected value at line 1 column 16"},
      {R"({"Square": {}})", "invalid type: map, expected unit at line 1 column 12"},
      {R"({"Square": 1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"("Polygon")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_enum(shape_enum(), c.text), c.result) << c.text;
}

TEST(RecordTest, EnumOptionsAndVariantLists) {
  // accept_empty_object lets {} stand for a unit's null, but only when it is empty: the second
  // input fails at the closing quote of "a", column 15.
  static const auto lenient = Enum<Shape>().unit("Circle", Shape::kCircle).accept_empty_object();
  EXPECT_EQ(read_enum(lenient, R"({"Circle": {}})"), "Circle");
  EXPECT_EQ(read_enum(lenient, R"({"Circle": {"a": 1}})"),
            "invalid type: map, expected unit at line 1 column 15");
  // A single variant is named without "one of", and an enum with none has its own wording below.
  EXPECT_EQ(read_enum(lenient, R"("Square")"), "unknown variant `Square`, expected `Circle` at line 1 column 8");

  static const auto none = Enum<Shape>();
  EXPECT_EQ(read_enum(none, R"("Circle")"),
            "unknown variant `Circle`, there are no variants at line 1 column 8");

  // The hook may replace the message for an unknown name; nullopt falls back to the standard one.
  // The position is appended in both cases.
  static const auto custom =
      Enum<Shape>().unit("Circle", Shape::kCircle).on_unknown([](std::string_view name) -> std::optional<std::string> {
        if (name.starts_with("zstd")) return "unsupported variant `zstd`";
        return std::nullopt;
      });
  EXPECT_EQ(read_enum(custom, "\"zstd(3)\""), "unsupported variant `zstd` at line 1 column 9");
  EXPECT_EQ(read_enum(custom, R"("lz5")"), "unknown variant `lz5`, expected `Circle` at line 1 column 5");
}

// 300 does not fit in u8 and fails on width before the table is consulted, while 9 fits and fails
// only because no entry has it. The accepted numbers need not be contiguous.
TEST(RecordTest, NumericEnumChecksWidthThenValue) {
  static const NumericEnum<Shape, std::uint8_t> kinds{
      {0, Shape::kCircle}, {1, Shape::kSquare}, {8, Shape::kPolygon}};
  const EnumCase cases[] = {
      {"8", "Polygon"},
      {"0", "Circle"},
      {"9", "invalid value: 9, expected one of: 0, 1, 8 at line 1 column 1"},
      {"300", "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"\"8\"", "invalid type: string \"8\", expected u8 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_document(c.text, kinds);
    EXPECT_EQ(r.ok() ? shape_name(*r) : r.error().message(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace vorn::json
