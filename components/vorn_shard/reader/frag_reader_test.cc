/*
 * Exercises the fragment view from metadata to disk. The first test uses folders that need not
 * exist, since building a view reads nothing; the others use a temporary folder and change its
 * contents between loads. Together they show that the flag and the file both decide the deleted
 * set, and that an index is opened afresh on each call.
 */
#include "vorn_shard/reader/frag_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fulmex/src/schema/schema.h"
#include "testing/temp_dir/temp_dir.h"

namespace vorn::shard::reader {
namespace {

namespace fs = std::filesystem;
using utils::deleted_set::DeletedSet;

::vorn::FragMeta frag_meta(bool with_property, bool has_deleted_set) {
  ::vorn::FragMeta m;
  m.set_frag_path("t_1/i_2/f_3");
  m.set_has_deleted_set(has_deleted_set);
  if (with_property) {
    // The explicit length keeps a zero byte in the handle, which construction from a bare C string
    // would drop.
    m.mutable_property()->set_min_handle(std::string("\x00a", 2));
    m.mutable_property()->set_max_handle("zz");
    m.mutable_property()->set_count(2);
  }
  return m;
}

TEST(FragReaderMeta, TheViewCopiesThePropertyAndNeedsIt) {
  auto missing = FragReaderMeta::from_local_path(frag_meta(false, true), "/nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("Fragment property is required, meta=Frag {"))
      << missing.error().message();
  EXPECT_NE(missing.error().message().find("t_1/i_2/f_3"), std::string::npos);
  // A chain of one means the message stands alone, with no cause beneath it.
  EXPECT_EQ(missing.error().chain().size(), 1u);

  auto view = FragReaderMeta::from_local_path(frag_meta(true, true), "/not/looked/at");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->local_path, "/not/looked/at");
  EXPECT_EQ(view->min_handle.bytes(), std::string("\x00a", 2));
  EXPECT_EQ(view->max_handle.bytes(), "zz");
  EXPECT_TRUE(view->has_deleted_set);
  EXPECT_EQ(view->cache_handle, nullptr);
}

TEST(FragReaderMeta, DeletedSetFollowsTheFlagAndTheFile) {
  testing::TempDir dir("frag-reader");
  const std::string folder = dir.path().string();
  const std::string file = folder + "/deleted_set";
  const std::vector<std::string_view> handles = {"a", "b"};
  // A deleted set comes back only when the flag is on and the file holds rows. The other three
  // cases all read as absent, and none of them is an error.
  struct Case {
    std::string name;
    bool flag;
    int file_rows;  // -1: no file
    std::optional<DeletedSet> want;
  } cases[] = {
      {"flag off, valid file present", false, 2, std::nullopt},
      {"flag on, no file", true, -1, std::nullopt},
      {"flag on, file of 0 rows", true, 0, std::nullopt},
      {"flag on, file of 2 rows", true, 2, DeletedSet{"a", "b"}},
  };
  for (const Case& c : cases) {
    // Clears what the previous case wrote; otherwise the "no file" case would find the two-row
    // file of the case before it. Removing a file that is not there is no error.
    fs::remove(file);
    if (c.file_rows >= 0) {
      // Takes the first file_rows handles; 0 gives an empty span, which still writes a file.
      ASSERT_TRUE(utils::deleted_set::write_deleted_set(
                      file, std::span(handles).first(static_cast<size_t>(c.file_rows)))
                      .ok());
    }
    auto view = FragReaderMeta::from_local_path(frag_meta(true, c.flag), folder);
    ASSERT_TRUE(view.ok());
    auto got = view->load_deleted_set();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(FragReaderMeta, LoadIndexOpensTheIndexFolderEveryTime) {
  testing::TempDir dir("frag-reader");
  auto view = FragReaderMeta::from_local_path(frag_meta(true, false), dir.path().string());
  ASSERT_TRUE(view.ok());
  auto missing = view->load_index();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to open index at " + dir.path().string() + "/index");
  // The engine's own error must remain beneath the added message.
  EXPECT_GE(missing.error().chain().size(), 2u);

  // The folder appears only after the failed load, and the same view then succeeds, so the earlier
  // failure was not remembered.
  fs::create_directory(dir / "index");
  fulmex::schema::SchemaBuilder builder;
  ASSERT_TRUE(builder.add_bytes_field("handle", fulmex::schema::BytesOptions().set_indexed()).ok());
  ASSERT_TRUE(fulmex::index::Index::create_in_dir(dir / "index", std::move(builder).build()).ok());
  auto first = view->load_index();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_TRUE(first->schema().get_field("handle").ok());
  // The second open runs while the first index is still alive.
  EXPECT_TRUE(view->load_index().ok());
}

}  // namespace
}  // namespace vorn::shard::reader
