/*
 * Checks the order in which the serializer opens and finishes a new segment's files, as seen in
 * the log of a recording directory. `RecordedIndex` ties a temporary folder, the shared log and an
 * index together, and the tests compare what `take` gives after each step. One test runs a full
 * open and close with the field norms closed by either side; the other makes one open fail.
 */
#include "fulmex/src/indexer/segment_writer/segment_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fulmex/src/directory/composite_file.h"
#include "fulmex/src/indexer/segment_writer/recording_directory.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::indexer::segment_writer {
namespace {

using Events = std::vector<std::string>;

// An index over a recording directory, with one text field.
struct RecordedIndex {
  vorn::testing::TempDir folder;
  std::shared_ptr<testing::FileEventLog> log = std::make_shared<testing::FileEventLog>();
  std::optional<index::Index> index;

  // Creation goes straight to the folder and only the reopened index uses the recording directory,
  // so the files written by `create_in_dir` stay out of the log.
  RecordedIndex() {
    schema::SchemaBuilder b;
    EXPECT_TRUE(b.add_text_field("body", schema::TextOptions().set_indexing(schema::TextFieldIndexing())).ok());
    EXPECT_TRUE(index::Index::create_in_dir(folder.path(), std::move(b).build()).ok());
    auto opened = index::Index::open(testing::RecordingDirectory::open(folder.path(), log));
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) index = std::move(*opened);
  }
};

const Events kOpened = {"open .store", "open .fast", "open .fieldnorm", "open .term", "open .idx", "open .pos"};

TEST(SegmentSerializer, CreatesAndFinishesTheSixFilesInOrder) {
  struct Case {
    const char* what;
    bool take_fieldnorms;
  };
  for (const Case c : {Case{"serializer closes the field norms", false}, Case{"caller closes them", true}}) {
    SCOPED_TRACE(c.what);
    RecordedIndex ri;
    ASSERT_TRUE(ri.index);
    const index::Segment segment = ri.index->new_segment();
    auto ser = SegmentSerializer::for_segment(segment);
    ASSERT_TRUE(ser.ok()) << ser.error().to_string();
    // Later comparisons list only newer events, so each `take` has to leave the log empty.
    EXPECT_EQ(ri.log->take(), kOpened);
    if (c.take_fieldnorms) {
      auto norms = ser->extract_fieldnorms_serializer();
      ASSERT_TRUE(norms.has_value());
      EXPECT_FALSE(ser->extract_fieldnorms_serializer().has_value()) << "taken once only";
      ASSERT_TRUE(std::move(*norms).close().ok());
      EXPECT_EQ(ri.log->take(), Events{"finish .fieldnorm"});
    }
    ASSERT_TRUE(std::move(*ser).close().ok());
    Events finished = {"finish .fieldnorm", "finish .fast", "finish .term", "finish .idx", "finish .pos",
                       "finish .store"};
    // The caller's `close` already finished this file, and it stands first in the list.
    if (c.take_fieldnorms) finished.erase(finished.begin());
    EXPECT_EQ(ri.log->take(), finished);

    // Without terms the inverted-index files hold a section table only.
    for (auto kind : {index::SegmentFileKind::kTermFile, index::SegmentFileKind::kIdxFile,
                      index::SegmentFileKind::kPosFile}) {
      auto file = segment.open_read(kind);
      ASSERT_TRUE(file.ok());
      auto composite = directory::CompositeFile::open(*file);
      ASSERT_TRUE(composite.ok());
      EXPECT_FALSE(composite->open_read(0).has_value());
    }
  }
}

TEST(SegmentSerializer, AFailedOpenLeavesEarlierFilesUnfinished) {
  RecordedIndex ri;
  ASSERT_TRUE(ri.index);
  // The field norms come third in `kOpened`, so two opens are logged before the refusal.
  ri.log->refuse_extension = ".fieldnorm";
  {
    // The inner scope destroys the result before the log is read, so a "finish" event caused by
    // destruction would show up below.
    auto ser = SegmentSerializer::for_segment(ri.index->new_segment());
    ASSERT_FALSE(ser.ok());
    EXPECT_EQ(ser.error().kind(), FulmexError::Kind::kOpenWriteError);
    EXPECT_TRUE(ser.error().to_string().starts_with("Failed to open file for write: '")) << ser.error().to_string();
  }
  EXPECT_EQ(ri.log->take(), (Events{"open .store", "open .fast"}));
}

}  // namespace
}  // namespace fulmex::indexer::segment_writer
