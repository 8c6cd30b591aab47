/*
 * Checks the Arrow schema code from three sides: values it encodes decode to the same field,
 * damaged values are handled without reading outside the buffer, and a Parquet schema yields the
 * expected fields. The first two go through base64 both ways, so they cover the message prefix as
 * well as the flatbuffer.
 */
#include "parquet/arrow_schema.h"

#include <gtest/gtest.h>

#include "codec/base64.h"

namespace vorn::parquet {
namespace {

TEST(ArrowSchema, MessageRoundTripsTypeNameAndNullability) {
  for (auto [type, name] : {std::pair{ArrowType::kBinary, "Binary"}, std::pair{ArrowType::kUtf8, "Utf8"},
                            std::pair{ArrowType::kLargeBinary, "LargeBinary"}}) {
    for (bool nullable : {false, true}) {
      const std::string value = arrow_schema_value("handle", type, nullable);
      auto raw = codec::base64_decode(value);
      ASSERT_TRUE(raw.ok());
      // Continuation marker, then a length that covers the rest, padded to 8.
      EXPECT_EQ(raw->substr(0, 4), std::string(4, '\xff'));
      EXPECT_EQ(raw->size() % 8, 0u);
      auto fields = decode_arrow_schema_value(value);
      ASSERT_TRUE(fields.ok()) << fields.error().to_string();
      ASSERT_EQ(fields->size(), 1u);
      EXPECT_EQ((*fields)[0].name, "handle");
      EXPECT_EQ((*fields)[0].type, name);
      EXPECT_EQ((*fields)[0].nullable, nullable);
    }
  }
}

// Every single-byte change and every cut of a valid message decodes or is
// refused; none reads outside the buffer (the sanitizer build checks that).
TEST(ArrowSchema, DamagedMessagesNeverReadOutsideTheBuffer) {
  const std::string raw = *codec::base64_decode(arrow_schema_value("handle", ArrowType::kBinary, false));
  // A changed byte may still decode, for instance inside the name, so that result is ignored. A
  // cut must fail: below 8 bytes the prefix is incomplete, and from 8 on the stated length exceeds
  // what is left.
  for (size_t i = 0; i < raw.size(); ++i) {
    for (uint8_t b : {0x00, 0x7f, 0x80, 0xff}) {
      std::string bad = raw;
      bad[i] = static_cast<char>(b);
      (void)decode_arrow_schema_value(codec::base64_encode(bad));
    }
    auto cut = decode_arrow_schema_value(codec::base64_encode(raw.substr(0, i)));
    EXPECT_FALSE(cut.ok()) << "cut at " << i;
  }
  auto not_b64 = decode_arrow_schema_value("not base64!");
  ASSERT_FALSE(not_b64.ok());
  // The context added by the decoder is expected to be the whole message.
  EXPECT_EQ(not_b64.error().message(), "ARROW:schema is not base64");
}

TEST(ArrowSchema, DerivedFromTheParquetSchema) {
  auto leaf = [](std::string name, int32_t type, int32_t rep, std::optional<int32_t> converted = {},
                 int16_t logical = 0) {
    SchemaElement e;
    e.name = std::move(name);
    e.type = type;
    e.repetition_type = rep;
    e.converted_type = converted;
    e.logical_type = logical;
    return e;
  };
  SchemaElement root;
  root.name = "schema";
  // Six elements follow the root but only five are its children: "inner" belongs to the group and
  // must not appear in the output.
  root.num_children = 5;
  SchemaElement group;
  group.name = "g";
  group.num_children = 1;
  group.repetition_type = kOptional;
  FileMetaData m;
  // "text" is marked as text by its converted type alone and "text2" by its logical type alone;
  // either has to be enough for Utf8.
  m.schema = {root,
              leaf("blob", kByteArray, kOptional),
              leaf("text", kByteArray, kRequired, kUtf8),
              leaf("text2", kByteArray, kRequired, std::nullopt, kLogicalString),
              group,
              leaf("inner", kInt64, kRequired),
              leaf("n", kInt32, kRequired)};
  auto fields = arrow_fields_from_parquet(m);
  ASSERT_TRUE(fields.ok()) << fields.error().to_string();
  EXPECT_EQ(describe_arrow_fields(*fields),
            "Schema { fields: [Field { name: \"blob\", data_type: Binary, nullable: true }, "
            "Field { name: \"text\", data_type: Utf8, nullable: false }, "
            "Field { name: \"text2\", data_type: Utf8, nullable: false }, "
            "Field { name: \"g\", data_type: Struct, nullable: true }, "
            "Field { name: \"n\", data_type: Int32, nullable: false }] }");

  // Nine children cannot fit in a list of seven elements, so the count is refused before any child
  // is visited.
  m.schema[0].num_children = 9;
  EXPECT_FALSE(arrow_fields_from_parquet(m).ok());
}

}  // namespace
}  // namespace vorn::parquet
