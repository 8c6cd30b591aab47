/*
 * Checks the settings object alone, without the rest of meta.json. One test pins the compact
 * output, and two tables run the reader on accepted and refused texts. Expected values in the
 * tables spell out defaults that the text leaves unset.
 */
#include "fulmex/src/index/index_settings.h"

#include <gtest/gtest.h>

#include "json/value_readers.h"

namespace fulmex::index {
namespace {

namespace json = vorn::json;

// take() is called on the moved writer, which is not used afterwards.
std::string compact(const IndexSettings& s) {
  json::Writer w;
  write_index_settings(w, s);
  return std::move(w).take();
}

// The two inputs cover both states of the flag: true leaves the member out, false writes it
// between the other two.
TEST(IndexSettingsTest, WriterLeavesOutDedicatedThreadWhenOn) {
  EXPECT_EQ(compact(IndexSettings{}),
            R"({"docstore_compression":"lz4","docstore_blocksize":16384})");
  EXPECT_EQ(compact(IndexSettings{Compressor::kNone, false, 100}),
            R"({"docstore_compression":"none","docstore_compress_dedicated_thread":false,"docstore_blocksize":100})");
}

TEST(IndexSettingsTest, ReadTable) {
  struct Case {
    const char* text;
    IndexSettings want;
  };
  // Besides partial objects, this covers an unknown member holding nested values, which is
  // skipped, the positional array form, and a compression name given as an object with a null
  // value, which reads like the plain string.
  const Case cases[] = {
      {"{}", IndexSettings{}},
      {R"({"docstore_compression":"none"})", IndexSettings{Compressor::kNone, true, 16384}},
      {R"({"docstore_blocksize":7,"other":[1,{}],"docstore_compress_dedicated_thread":false})",
       IndexSettings{Compressor::kLz4, false, 7}},
      {R"(["none", false, 9])", IndexSettings{Compressor::kNone, false, 9}},
      {R"({"docstore_compression":{"lz4":null}})", IndexSettings{}},
  };
  for (const Case& c : cases) {
    auto got = json::parse_document(c.text, read_index_settings);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(IndexSettingsTest, CompressionErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The second case needs the x delimiter because its text contains a closing parenthesis followed
  // by a quote, which would end an ordinary raw string. The last case repeats a member with an
  // identical value and is still refused.
  const Case cases[] = {
      {R"({"docstore_compression":"zstd"})",
       "unsupported variant `zstd`, please enable Fulmex's `zstd-compression` feature"},
      {R"x({"docstore_compression":"zstd(compression_level=5)"})x",
       "unsupported variant `zstd`, please enable Fulmex's `zstd-compression` feature"},
      {R"({"docstore_compression":"brotli"})",
       "unknown variant `brotli`, expected one of `none`, `lz4`"},
      {R"({"docstore_compression":"lz4","docstore_compression":"lz4"})",
       "duplicate field `docstore_compression`"},
  };
  for (const Case& c : cases) {
    auto got = json::parse_document(c.text, read_index_settings);
    ASSERT_FALSE(got.ok()) << c.text;
    // Compares the start only, leaving any text after the message unchecked.
    EXPECT_TRUE(got.error().to_string().starts_with(c.message)) << got.error().to_string();
  }
}

}  // namespace
}  // namespace fulmex::index
