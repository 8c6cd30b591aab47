/*
 * Exercises the meta.json layer end to end: metadata is built in memory, saved through an
 * MmapDirectory into a temporary folder or rendered to text, then read back and compared. Most
 * checks compare exact text, so a change in member order, spacing or escaping fails here. Parsing
 * yields plain records, and a SegmentMetaRegistry must track them before they become an IndexMeta
 * that can be rendered again. Later tests feed hand-written JSON to the parser, covering both the
 * forms it accepts and the errors it reports.
 */
#include "fulmex/src/index/index_meta.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fulmex/src/directory/mmap_directory.h"
#include "testing/temp_dir/temp_dir.h"
#include "fulmex/src/schema/schema_json.h"

namespace fulmex::index {
namespace {

namespace fs = std::filesystem;

using TempFolder = vorn::testing::TempDir;

// The schema shared by these tests. build() is called on the moved builder, so the builder is
// finished after this line. The field options must match the "schema" part of kNewIndexMeta.
schema::Schema handle_schema() {
  schema::SchemaBuilder builder;
  auto field = builder.add_bytes_field(
      "handle", schema::BytesOptions().set_indexed().set_fast().set_stored());
  EXPECT_TRUE(field.ok());
  return std::move(builder).build();
}

// What a new index with one bytes field "handle" (indexed, no field norms,
// fast, stored) writes to meta.json, byte for byte.
constexpr std::string_view kNewIndexMeta = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "handle",
      "type": "bytes",
      "options": {
        "indexed": true,
        "fieldnorms": false,
        "fast": true,
        "stored": true
      }
    }
  ],
  "opstamp": 0
}
)";

using vorn::testing::read_file;
using vorn::testing::write_file;

// Default settings keep "docstore_compress_dedicated_thread" at true, and the writer omits it in
// that state, which is why the expected text has only two settings members.
TEST(IndexMetaTest, NewIndexMetaBytesAndRoundTrip) {
  TempFolder folder;
  auto dir = directory::MmapDirectory::open(folder.path());
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(save_new_metas(handle_schema(), IndexSettings{}, *dir).ok());
  const std::string written = read_file(folder.path() / "meta.json");
  EXPECT_EQ(written, kNewIndexMeta);

  SegmentMetaRegistry registry;
  auto loaded = load_metas(*dir, registry);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_TRUE(loaded->segments.empty());
  EXPECT_EQ(loaded->opstamp, 0u);
  // The saved file ends in a newline that the renderer does not produce, so it is added before
  // comparing.
  EXPECT_EQ(index_meta_to_pretty_json(*loaded) + "\n", written);
}

// Covers what a new index lacks: two segments, one with deletes, non-default settings and a
// payload.
TEST(IndexMetaTest, SegmentsDeletesAndPayloadRoundTrip) {
  SegmentMetaRegistry registry;
  SegmentId::Bytes b{};
  // Fills the id with 0xf0, 0xf1 and so on up to 0xff at index 15, so each byte can be located in
  // the hyphenated text expected below.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xf0 + i);
  // Both records carry the same id on purpose or not, it does no harm: the registry appends an
  // entry per call and does not merge equal ids, so two segments come out, with 7 and 9 documents.
  IndexMeta meta{IndexSettings{Compressor::kNone, false, 4096},
                 {registry.track({SegmentId::from_bytes(b), 7, std::nullopt}),
                  registry.track({SegmentId::from_bytes(b), 9, DeleteMeta{2, 11}})},
                 handle_schema(),
                 42,
                 "tab\there \"quoted\" é"};
  const std::string text = index_meta_to_pretty_json(meta);
  // A segment without deletes is written with an explicit null rather than leaving the member out.
  // The match includes the indentation and the closing bracket of the list, so nothing may follow
  // the second segment.
  EXPECT_NE(text.find(R"(    {
      "segment_id": "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff",
      "max_doc": 7,
      "deletes": null
    },
    {
      "segment_id": "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff",
      "max_doc": 9,
      "deletes": {
        "num_deleted_docs": 2,
        "opstamp": 11
      }
    }
  ],)"),
            std::string::npos)
      << text;
  // The payload comes last, after the opstamp. Tab and quotes are escaped while the non-ASCII
  // letter stays as raw UTF-8, and the text has no final newline.
  EXPECT_TRUE(text.ends_with("  \"opstamp\": 42,\n  \"payload\": \"tab\\there \\\"quoted\\\" é\"\n}")) << text;
  auto parsed = parse_index_meta(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  // Tracking turns the parsed records into live metadata. Rendering that again and comparing text
  // checks all written members at once.
  EXPECT_EQ(index_meta_to_pretty_json(parsed->track(registry)), text);
}

// Input that the writer would not produce but the parser must still accept: reordered, missing,
// null or unknown members, and arrays in place of objects.
TEST(IndexMetaTest, LenientReadTable) {
  const std::string schema = schema::schema_to_json(handle_schema());
  struct Case {
    std::string text;
    IndexSettings settings;
    size_t segments;
    std::optional<std::string> payload;
  };
  // Left without its closing brace so that a case can either close it at once or append more
  // members. The second case does both, giving one segment with no "deletes" and one with a null.
  const std::string seg = R"({"segment_id":"000102030405060708090a0b0c0d0e0f","max_doc":3)";
  // In the array form members go by position: segments, settings, schema, opstamp, payload. That
  // differs from the written order, where the settings come first. In the last case the segment
  // and its deletes are arrays too, and the id is hyphenated where the other cases use 32 plain
  // digits.
  const Case cases[] = {
      {R"({"segments":[],"schema":)" + schema + R"(,"opstamp":5})", IndexSettings{}, 0, std::nullopt},
      {R"({"opstamp":5,"payload":null,"unknown":{"a":[1]},"schema":)" + schema + R"(,"segments":[)" +
           seg + R"(},)" + seg + R"(,"deletes":null}]})",
       IndexSettings{}, 2, std::nullopt},
      {R"([[], {"docstore_blocksize": 8}, )" + schema + R"(, 5, "p"])",
       IndexSettings{Compressor::kLz4, true, 8}, 0, "p"},
      {R"({"segments":[["00010203-0405-0607-0809-0a0b0c0d0e0f", 1, [1, 2]]],"schema":)" + schema +
           R"(,"opstamp":5})",
       IndexSettings{}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_index_meta(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->index_settings, c.settings) << c.text;
    EXPECT_EQ(parsed->segments.size(), c.segments) << c.text;
    EXPECT_EQ(parsed->payload, c.payload) << c.text;
    // Only the case with two segments is constrained here: an absent "deletes" and a null one must
    // both read as no delete state. For the other cases the condition holds whatever was parsed.
    for (const auto& s : parsed->segments) EXPECT_FALSE(s.deletes.has_value() && c.segments == 2);
  }
}

// Pins the wording of load failures, including the position given for a JSON error.
TEST(IndexMetaTest, LoadErrorTexts) {
  const std::string schema = schema::schema_to_json(handle_schema());
  // A complete document on one line. Its length serves below to compute the expected error column.
  const std::string good = R"({"segments":[],"schema":)" + schema + R"(,"opstamp":0})";
  struct Case {
    std::string file;
    std::string want;  // the printed error
  };
  // Columns count from 1. Two documents in a row fail at the first character of the second, hence
  // good.size() + 1. A missing member is reported at the closing brace, which is character 25 in
  // the third case and 15 in the fourth. The fourth lacks both schema and opstamp, and the schema
  // is the one named. The first case holds a lone 0xe9 byte, which is not valid UTF-8.
  const Case cases[] = {
      {"{\"segments\":[],\"schema\":[],\"opstamp\":0,\"payload\":\"caf\xe9\"}",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file does not contain valid "
       "utf8 file..'"},
      {good + good,
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be deserialized. "
       "Error(\"trailing characters\", line: 1, column: " +
           std::to_string(good.size() + 1) + "). Content: "},
      {R"({"schema":[],"opstamp":0})",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be deserialized. "
       "Error(\"missing field `segments`\", line: 1, column: 25). Content: "},
      {R"({"segments":[]})",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be deserialized. "
       "Error(\"missing field `schema`\", line: 1, column: 15). Content: "},
      {R"({"segments":[],"schema":[],"index_settings":{"docstore_compression":"zstd"},"opstamp":0})",
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): Meta file cannot be deserialized. "
       "Error(\"unsupported variant `zstd`, please enable Fulmex's `zstd-compression` feature\""},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps one case's meta.json from reaching the next.
    TempFolder folder;
    write_file(folder.path() / "meta.json", c.file);
    auto dir = directory::MmapDirectory::open(folder.path());
    ASSERT_TRUE(dir.ok());
    SegmentMetaRegistry registry;
    auto loaded = load_metas(*dir, registry);
    ASSERT_FALSE(loaded.ok()) << c.file;
    EXPECT_EQ(loaded.error().kind(), FulmexError::Kind::kDataCorruption);
    // Only the beginning is compared, because more text follows the expected part, such as
    // whatever comes after "Content: ".
    EXPECT_TRUE(loaded.error().to_string().starts_with(c.want))
        << loaded.error().to_string() << "\nwanted prefix: " << c.want;
  }
}

// Opening an empty folder succeeds. The failure appears only when meta.json is read, and its kind
// differs from the corruption kind so that callers can tell an absent file from a damaged one.
TEST(IndexMetaTest, MissingFileIsOpenReadError) {
  TempFolder folder;
  auto dir = directory::MmapDirectory::open(folder.path());
  ASSERT_TRUE(dir.ok());
  SegmentMetaRegistry registry;
  auto loaded = load_metas(*dir, registry);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), FulmexError::Kind::kOpenReadError);
}

}  // namespace
}  // namespace fulmex::index
