/*
 * Runs the meta and link routines on small handwritten index folders in a temporary directory; the
 * merge errors need only parsed JSON in memory. Texts that are fully determined are compared
 * whole, while messages that depend on listing order are matched by their parts. The files stand
 * in for an index only by name, since none of these routines opens one through the engine.
 */
#include "vorn_shard/compactor/fulmex_utils.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir/temp_dir.h"

namespace vorn::shard::compactor::fulmex_utils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FulmexUtilsTest : public ::testing::Test {
 protected:
  // Only builds the path and creates nothing, which is why frag("none") serves as a missing
  // fragment.
  std::string frag(const std::string& name) { return (dir_.path() / name).string(); }
  // Creates the parent folders first. The stream is a temporary, closed at the end of its
  // statement, so the text can be read back right after the call.
  void put(const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened gives an empty string, so a missing output shows up as a failed
  // comparison.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Dereferences the parse result unchecked; pass valid JSON only.
  json::Value parsed(std::string_view text) { return *json::parse(text); }

  vorn::testing::TempDir dir_{"vorn-fulmex-utils"};
};

// Keys out of order at every depth, an opstamp beyond 2^53, and a later
// input whose other members differ: the written text is fixed byte for byte.
TEST_F(FulmexUtilsTest, CombinedMetaIsWrittenSortedIndentedAndExact) {
  // Input a comes first and so supplies opstamp, schema and index_settings. Its opstamp is 2^64 -
  // 1, which a double would round to 2^64.
  put(frag("a") + "/index/meta.json",
      R"({"segments":[{"segment_id":"aa","max_doc":2,"deletes":null}],"opstamp":18446744073709551615,)"
      R"("schema":[{"type":"bytes","name":"handle"}],"index_settings":{"docstore_compression":"lz4","docstore_blocksize":16384}})");
  // Only the segment entry of this input may reach the output: its opstamp 3 and its payload are
  // dropped. The opstamp 9 inside "deletes" belongs to the entry and stays.
  put(frag("b") + "/index/meta.json",
      R"({"opstamp":3,"segments":[{"segment_id":"bb","max_doc":1,"deletes":{"opstamp":9,"num_deleted_docs":1}}],"payload":"x"})");
  // An empty array is valid and adds nothing.
  put(frag("c") + "/index/meta.json", R"({"segments":[],"schema":"other"})");
  // write_index_meta opens the file but creates no folder, so the test has to.
  ASSERT_TRUE(fs::create_directories(frag("out") + "/index"));
  auto s = combine_frag_index_metas(frag("out"), {frag("a"), frag("b"), frag("c")});
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(read(frag("out") + "/index/meta.json"),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_blocksize\": 16384,\n"
            "    \"docstore_compression\": \"lz4\"\n"
            "  },\n"
            "  \"opstamp\": 18446744073709551615,\n"
            "  \"schema\": [\n"
            "    {\n"
            "      \"name\": \"handle\",\n"
            "      \"type\": \"bytes\"\n"
            "    }\n"
            "  ],\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"deletes\": null,\n"
            "      \"max_doc\": 2,\n"
            "      \"segment_id\": \"aa\"\n"
            "    },\n"
            "    {\n"
            "      \"deletes\": {\n"
            "        \"num_deleted_docs\": 1,\n"
            "        \"opstamp\": 9\n"
            "      },\n"
            "      \"max_doc\": 1,\n"
            "      \"segment_id\": \"bb\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// The messages for the first and for a later input are worded differently, and both are compared
// in full. The first case shows that the count is checked before any content.
TEST_F(FulmexUtilsTest, CombineErrorsNameTheInput) {
  auto one = combine_index_metas({{"f0", parsed(R"({"segments":[]})")}});
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().to_string(), "Expected at least 2 meta JSONs, got 1");

  auto first = combine_index_metas({{"f0", parsed(R"({"segment":[]})")}, {"f1", parsed(R"({"segments":[]})")}});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(),
            R"(Invalid meta.json format:'segments' field missing or not an array={"segment":[]}, frag_path=f0)");

  // The top level is an array here; it ends in the same error as a missing member.
  auto not_object = combine_index_metas({{"f0", parsed("[1]")}, {"f1", parsed(R"({"segments":[]})")}});
  ASSERT_FALSE(not_object.ok());
  EXPECT_THAT(not_object.error().message(), StartsWith("Invalid meta.json format:'segments'"));

  // The member exists but is an object. The counting pass skips it and the append loop reports it,
  // naming f1. The chain of one entry shows that no other error lies beneath.
  auto later = combine_index_metas({{"f0", parsed(R"({"segments":[]})")}, {"f1", parsed(R"({"segments":{}})")}});
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().to_string(),
            R"(Invalid meta.json format: 'segments' field missing or not an array, meta={"segments":{}}, frag_path=f1)");
  EXPECT_EQ(later.error().chain().size(), 1u);
}

// A missing file keeps the I/O error under the message, hence the longer chain. For a file that
// does not parse, the message repeats its text unchanged.
TEST_F(FulmexUtilsTest, ReadErrorsNameTheFile) {
  auto missing = read_index_meta(frag("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to read " + frag("none") + "/index/meta.json");
  EXPECT_GT(missing.error().chain().size(), 1u);

  put(frag("bad") + "/index/meta.json", "{oops");
  auto bad = read_index_meta(frag("bad"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Failed to parse " + frag("bad") + "/index/meta.json, content={oops");
}

// Six files go in and two come out: the names beginning with a dot are skipped at both levels, and
// so is the upper meta.json, while the one in "sub" is linked.
TEST_F(FulmexUtilsTest, LinksSkipDotFilesAndOnlyTheTopLevelMeta) {
  const std::string in = frag("in");
  put(in + "/index/meta.json", "{}");
  put(in + "/index/.managed.json", "[]");
  put(in + "/index/.fulmex-writer.lock", "");
  put(in + "/index/seg.idx", "idx");
  put(in + "/index/sub/meta.json", "nested");
  put(in + "/index/sub/.hidden", "h");
  const std::string out_index = frag("out") + "/index";
  fs::create_directories(out_index);
  auto s = copy_one_index_data(in, out_index);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(out_index)) {
    // Leaves out the directory "sub", which the iterator also visits.
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), out_index).string());
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("seg.idx", "sub/meta.json"));
  // Links, not copies.
  EXPECT_EQ(fs::hard_link_count(in + "/index/seg.idx"), 2u);

  // The same input again: the first link name exists already.
  auto again = copy_one_index_data(in, out_index);
  ASSERT_FALSE(again.ok());
  // Which file collides first depends on the listing order, so the message is checked only up to
  // the folder.
  EXPECT_THAT(again.error().message(), StartsWith("Create hard link failed, old_path=" + in + "/index/"));
  EXPECT_THAT(again.error().message(), HasSubstr(", new_path=" + out_index + "/"));
}

}  // namespace
}  // namespace vorn::shard::compactor::fulmex_utils
