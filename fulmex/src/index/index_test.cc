/*
 * Drives Index against real folders: creating, reopening, committing and writing segment files,
 * then inspecting what is on disk. Each test owns a temporary folder, so the expected listings are
 * exact. Failure tests also check that the folder was left as it was. The commit test uses two
 * handles on one folder to show that metadata is read from disk when asked for, not remembered
 * from opening.
 */
#include "fulmex/src/index/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fulmex/src/directory/mmap_directory.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::index {
namespace {

namespace fs = std::filesystem;

using TempFolder = vorn::testing::TempDir;

// A schema with one bytes field, enough for creating an index, since no test here adds documents.
schema::Schema handle_schema() {
  schema::SchemaBuilder builder;
  EXPECT_TRUE(builder
                  .add_bytes_field("handle",
                                   schema::BytesOptions().set_indexed().set_fast().set_stored())
                  .ok());
  return std::move(builder).build();
}

using vorn::testing::read_file;

// Names directly inside the folder, without descending. The set removes any dependence on the
// order in which the system lists them.
std::set<std::string> folder_listing(const fs::path& p) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(p)) names.insert(entry.path().filename().string());
  return names;
}

TEST(IndexTest, CreateWritesMetaAndManagedList) {
  TempFolder folder;
  auto index = Index::create_in_dir(folder.path(), handle_schema());
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  // meta.json is the only file the managed list names; the list itself and
  // the temporary files of atomic writes are never recorded.
  EXPECT_EQ(read_file(folder.path() / ".managed.json"), "[\"meta.json\"]\n");
  // An exact listing, so a temporary file left behind by an atomic write would fail the test.
  EXPECT_EQ(folder_listing(folder.path()), (std::set<std::string>{".managed.json", "meta.json"}));
  // A new index has metadata but no segments, so the call succeeds with an empty list rather than
  // failing.
  auto ids = index->searchable_segment_ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  EXPECT_EQ(index->settings(), IndexSettings{});
  EXPECT_TRUE(index->tokenizers().get("default").has_value());
  EXPECT_TRUE(index->fast_field_tokenizers().get("raw").has_value());
}

// The second create must be refused before it writes anything. Contents are compared as well as
// names, because rewriting meta.json would leave the listing the same.
TEST(IndexTest, CreateTwiceFailsAndLeavesFolderUnchanged) {
  TempFolder folder;
  ASSERT_TRUE(Index::create_in_dir(folder.path(), handle_schema()).ok());
  const std::string meta = read_file(folder.path() / "meta.json");
  const std::string managed = read_file(folder.path() / ".managed.json");
  auto again = Index::create_in_dir(folder.path(), handle_schema());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), FulmexError::Kind::kIndexAlreadyExists);
  EXPECT_EQ(again.error().to_string(), "Index already exists");
  EXPECT_EQ(read_file(folder.path() / "meta.json"), meta);
  EXPECT_EQ(read_file(folder.path() / ".managed.json"), managed);
  EXPECT_EQ(folder_listing(folder.path()), (std::set<std::string>{".managed.json", "meta.json"}));
}

// Creating an index does not create its folder. The caller has to do that first.
TEST(IndexTest, MissingFolderIsOpenDirectoryErrorAndCreatesNothing) {
  TempFolder folder;
  const fs::path missing = folder.path() / "absent";
  auto index = Index::create_in_dir(missing, handle_schema());
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().kind(), FulmexError::Kind::kOpenDirectoryError);
  EXPECT_FALSE(fs::exists(missing));
}

// The same omission gives two error kinds: asking the builder for its schema reports a missing
// argument, while creating reports an invalid one. No file may appear in either case.
TEST(IndexTest, BuilderWithoutSchema) {
  TempFolder folder;
  IndexBuilder builder;
  auto schema = builder.get_expect_schema();
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().kind(), FulmexError::Kind::kIndexBuilderMissingArgument);
  auto index = builder.create_in_dir(folder.path());
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error().kind(), FulmexError::Kind::kInvalidArgument);
  EXPECT_TRUE(folder_listing(folder.path()).empty());
}

TEST(IndexTest, SeesCommitsOfAnotherHandleWithoutReopening) {
  TempFolder folder;
  auto writer_side = Index::create_in_dir(folder.path(), handle_schema());
  ASSERT_TRUE(writer_side.ok());
  // Opened before the commit below, so whatever it returns later cannot come from what it saw on
  // opening.
  auto reader_side = Index::open_in_dir(folder.path());
  ASSERT_TRUE(reader_side.ok()) << reader_side.error().to_string();

  Segment a = writer_side->new_segment();
  Segment b = writer_side->new_segment();
  EXPECT_NE(a.id(), b.id());
  // A segment made in memory still counts its temporary store file, hence eight names.
  EXPECT_EQ(a.meta().list_files().size(), 8u);

  // A commit as the writer makes it: new metadata saved through its handle.
  IndexMeta commit{writer_side->settings(),
                   {a.meta().with_max_doc(3), b.meta().with_max_doc(1)},
                   writer_side->schema(),
                   7,
                   std::nullopt};
  ASSERT_TRUE(save_metas(commit, writer_side->directory()).ok());

  auto ids = reader_side->searchable_segment_ids();
  ASSERT_TRUE(ids.ok()) << ids.error().to_string();
  // The comparison is of vectors, so the order in which the commit listed the segments must
  // survive saving and loading.
  EXPECT_EQ(*ids, (std::vector<SegmentId>{a.id(), b.id()}));
  auto segments = reader_side->searchable_segments();
  ASSERT_TRUE(segments.ok());
  ASSERT_EQ(segments->size(), 2u);
  // Metadata read from meta.json no longer protects the temporary store.
  EXPECT_EQ((*segments)[0].meta().list_files().size(), 7u);
  EXPECT_EQ((*segments)[0].meta().max_doc(), 3u);
}

// A file written through a segment must be readable back and also be named in the managed list.
TEST(IndexTest, SegmentFilesGoThroughTheManagedDirectory) {
  TempFolder folder;
  auto index = Index::create_in_dir(folder.path(), handle_schema());
  ASSERT_TRUE(index.ok());
  Segment segment = index->new_segment();
  auto handle = segment.open_write(SegmentFileKind::kStoreFile);
  ASSERT_TRUE(handle.ok());
  const uint8_t body[] = {1, 2, 3};
  ASSERT_TRUE(handle->write_all(body).ok());
  // The file is finished before it is opened for reading.
  ASSERT_TRUE(handle->terminate_ref().ok());

  auto slice = segment.open_read(SegmentFileKind::kStoreFile);
  ASSERT_TRUE(slice.ok()) << slice.error().to_string();
  // Three bytes were written and three are visible, so anything the directory might store around
  // the content stays hidden from readers.
  EXPECT_EQ(slice->len(), 3u);
  const std::string managed = read_file(folder.path() / ".managed.json");
  // The list holds the plain file name, 32 hex digits plus ".store", not the hyphenated id used in
  // meta.json.
  EXPECT_NE(managed.find(segment.id().hex_string() + ".store"), std::string::npos) << managed;
}

}  // namespace
}  // namespace fulmex::index
