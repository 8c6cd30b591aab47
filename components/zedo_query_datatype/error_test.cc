/*
 * Pins down the texts and codes of the error type, the limit on kept warnings, and the mapping of
 * column type codes. The error cases go through the same factories the codec uses and compare
 * message, warning record and cause. The other cases walk the edges: one warning more than is
 * kept, and type codes just outside a byte.
 */
#include "zedo_query_datatype/error.h"

#include <gtest/gtest.h>

#include "zedo_query_datatype/eval_context.h"
#include "zedo_query_datatype/field_type.h"
#include "zedo_query_datatype/test_support.h"

namespace zedo_query_datatype {
namespace {

using testing::after_location;

TEST(CodecError, KindsReadAsTheirMessages) {
  // One row for each ErrorKind. Only the eval row expects its own code; the rest fall back to
  // 1105.
  struct Case {
    Error e;
    std::string message;
    int32_t warning_code;
  } cases[] = {
      {Error::data_type("Failed to decode row v2 data as i64"),
       "invalid data type: Failed to decode row v2 data as i64", 1105},
      {Error::encoding("bad byte"), "encoding failed", 1105},
      {Error::offset(7), "illegal column offset: 7", 1105},
      {Error::eval("Data Truncated", kErrDataTruncated), "evaluation failed: Data Truncated", 1265},
      {Error::corruption("x"), "corrupted data: x", 1105},
      {Error::other("plain"), "plain", 1105},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.message);
    auto w = c.e.to_warning();
    EXPECT_EQ(w.code, c.warning_code) << c.message;
    EXPECT_EQ(w.msg, c.message);
  }
  EXPECT_EQ(Error::encoding("bad byte").cause(), "bad byte");
  // An offset error has no cause, which is different from having an empty one.
  EXPECT_FALSE(Error::offset(1).cause().has_value());
}

TEST(CodecError, ConversionsCarryTheLocationPrefix) {
  Error codec = Error::from_codec(vorn::codec::Error::eof());
  EXPECT_EQ(codec.kind(), ErrorKind::kOther);
  EXPECT_EQ(after_location(codec), "Codec: Io error: Unexpected EOF");
  EXPECT_EQ(after_location(Error::from_codec(vorn::codec::Error::data_padding())),
            "Codec: Data padding is incorrect");
  std::string truncated = after_location(Error::truncated());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(truncated.rfind("codec:", 0), 0u) << truncated;
  EXPECT_NE(truncated.find("eof"), std::string::npos);
  // The prefix names this file, so a reader finds the check that refused.
  EXPECT_NE(Error::located("m").message().find("error_test.cc:"), std::string::npos);
  EXPECT_EQ(Error::located("m").to_base_error().kind(), vorn::base::ErrorKind::kDataCorruption);
}

TEST(EvalContext, DefaultKeepsSixtyFourWarningsAndCountsAll) {
  EvalContext ctx;
  EXPECT_EQ(ctx.config().tz.offset_seconds, 0);
  EXPECT_EQ(ctx.config().sql_mode, 0u);
  EXPECT_EQ(ctx.config().flag, 0u);
  // 65 calls are one more than the default maximum of 64: the last one raises the count but adds
  // no record.
  for (int i = 0; i < 65; ++i) ctx.warn(Error::eval("Data Truncated", kErrDataTruncated));
  EXPECT_EQ(ctx.warning_count(), 65u);
  ASSERT_EQ(ctx.warning_list().size(), 64u);
  EXPECT_EQ(ctx.warning_list()[0].code, 1265);
}

TEST(FieldType, NamesAndKnownCodes) {
  EXPECT_EQ(field_type_name(FieldTypeTp::ZeDoVectorFloat32), "ZeDoVectorFloat32");
  EXPECT_EQ(field_type_name(FieldTypeTp::NewDecimal), "NewDecimal");
  EXPECT_EQ(field_type_name(FieldTypeTp::Geometry), "Geometry");
  int known = 0;
  // The range runs one past each end of a byte, so -1 and 256 must be refused rather than wrapped.
  for (int code = -1; code <= 256; ++code) {
    bool k = is_known_field_type(code);
    known += k;
    EXPECT_EQ(field_type_from_code(code).has_value(), k) << code;
  }
  // 17 codes in 0..16, then 225, then 11 codes in 245..255.
  EXPECT_EQ(known, 17 + 1 + 11);
  EXPECT_FALSE(is_known_field_type(17));
  EXPECT_TRUE(is_known_field_type(225));
  EXPECT_FALSE(is_known_field_type(244));
  zedopb::protos::schema::ColumnInfo col;
  EXPECT_EQ(column_fsp(col), 0);
  // 0x1FF keeps 0xFF, which is -1 as a signed byte.
  col.decimal = 0x1FF;  // only the low byte counts, as a signed number
  EXPECT_EQ(column_fsp(col), -1);
}

}  // namespace
}  // namespace zedo_query_datatype
