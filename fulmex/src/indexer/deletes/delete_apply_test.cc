/*
 * Runs the delete functions against a real index in a temporary folder, with fake weights and
 * readers in place of the search side. The fixture opens the index through a directory wrapper
 * that can be switched to failing writes, and counts how often a reader is opened. A typical case
 * makes an entry, queues deletes, advances the entry to a target stamp and then checks its
 * metadata, its cursor and the .del files in the folder. The entry has to be made before its
 * deletes are queued, so that its cursor has them ahead of it. The last case needs no index and
 * calls the shared loop directly.
 */
#include "fulmex/src/indexer/deletes/delete_apply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fulmex/src/directory/mmap_directory.h"
#include "fulmex/src/directory/write_handle.h"
#include "fulmex/src/indexer/deletes/delete_file.h"
#include "fulmex/src/indexer/deletes/test_fakes.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::indexer::deletes {
namespace {

namespace fs = std::filesystem;
using bitpacker::BitSet;
using index::Index;
using index::Segment;
using index::SegmentFileKind;
using index::SegmentMeta;
using testing::delete_docs;
using testing::fake_reader_opener;
using testing::FakeWeight;

schema::Schema one_field_schema() {
  schema::SchemaBuilder builder;
  EXPECT_TRUE(builder.add_bytes_field("handle", schema::BytesOptions().set_indexed()).ok());
  return std::move(builder).build();
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Looks at the folder itself and not at the metadata, so a file left behind without a record is
// noticed too. The order of the names is unspecified.
std::vector<std::string> del_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".del") names.push_back(e.path().filename().string());
  }
  return names;
}

std::vector<uint32_t> alive_docs(const BitSet& set) {
  std::vector<uint32_t> docs;
  for (uint32_t d = 0; d < set.max_value(); ++d) {
    if (set.contains(d)) docs.push_back(d);
  }
  return docs;
}

// A writer that passes the first `keep` bytes through and then fails.
class FailingWrite final : public common::TerminatingWrite {
 public:
  FailingWrite(std::unique_ptr<common::TerminatingWrite> inner, size_t keep)
      : inner_(std::move(inner)), keep_(keep) {}
  // A write may be cut short: with 4 bytes left, a 20-byte buffer reports 4 written, and only the
  // following call fails. The caller thus sees an error after part of the data has gone out.
  common::IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    if (keep_ == 0) return common::IoError(common::IoError::Kind::kOther, "disk full");
    const size_t n = std::min(keep_, bytes.size());
    keep_ -= n;
    VORN_RETURN_IF_ERROR(inner_->write_all(bytes.first(n)));
    return n;
  }
  common::IoResult<void> flush() override { return inner_->flush(); }
  common::IoResult<void> terminate_ref() override { return inner_->terminate_ref(); }

 private:
  std::unique_ptr<common::TerminatingWrite> inner_;
  size_t keep_;
};

// The folder's directory, whose new files fail after 4 bytes while
// `*fail_writes` is set.
class FlakyDirectory final : public directory::Directory {
 public:
  FlakyDirectory(std::unique_ptr<directory::Directory> inner, std::shared_ptr<std::atomic<bool>> fail)
      : inner_(std::move(inner)), fail_writes_(std::move(fail)) {}
  std::unique_ptr<directory::Directory> box_clone() const override {
    // The clone shares the flag, so a test can still switch failures on and off after the index
    // has copied its directory.
    return std::make_unique<FlakyDirectory>(inner_->box_clone(), fail_writes_);
  }
  std::string debug_string() const override { return inner_->debug_string(); }
  directory::DirResult<std::shared_ptr<const ownedbytes::FileHandle>, OpenReadError> get_file_handle(
      const fs::path& p) const override {
    return inner_->get_file_handle(p);
  }
  directory::DirResult<ownedbytes::FileSlice, OpenReadError> open_read(const fs::path& p) const override {
    return inner_->open_read(p);
  }
  directory::DirResult<void, DeleteError> delete_file(const fs::path& p) const override {
    return inner_->delete_file(p);
  }
  directory::DirResult<bool, OpenReadError> exists(const fs::path& p) const override {
    return inner_->exists(p);
  }
  directory::DirResult<directory::WriteHandle, OpenWriteError> open_write(const fs::path& p) const override {
    auto handle = inner_->open_write(p);
    // The flag is read when a file is opened, so a handle handed out earlier keeps its behaviour
    // when the flag changes.
    if (!handle.ok() || !fail_writes_->load()) return handle;
    // Takes the raw writer out of its handle so that the failing one can sit between it and a new
    // handle. The file exists by now, which gives the cleanup under test something to remove.
    auto below = handle->into_inner();
    EXPECT_TRUE(below.ok());
    return directory::WriteHandle(std::make_unique<FailingWrite>(std::move(below).value(), 4));
  }
  directory::DirResult<std::vector<uint8_t>, OpenReadError> atomic_read(const fs::path& p) const override {
    return inner_->atomic_read(p);
  }
  // Not affected by the flag: only files opened through open_write can fail.
  common::IoResult<void> atomic_write(const fs::path& p, std::span<const uint8_t> b) const override {
    return inner_->atomic_write(p, b);
  }
  common::IoResult<void> sync_directory() const override { return inner_->sync_directory(); }
  directory::DirResult<directory::HeldLock, LockError> acquire_lock(
      const directory::LockRequest& r) const override {
    return inner_->acquire_lock(r);
  }
  fulmex::Result<directory::WatchSubscription> watch(directory::WatchCallback cb) const override {
    return inner_->watch(std::move(cb));
  }

 private:
  std::unique_ptr<directory::Directory> inner_;
  std::shared_ptr<std::atomic<bool>> fail_writes_;
};

class DeleteApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the index on disk first and drops that object, then opens the same folder again
    // through the wrapper, so that later segment files pass through it.
    ASSERT_TRUE(Index::create_in_dir(folder_.path(), one_field_schema()).ok());
    auto mmap = directory::MmapDirectory::open(folder_.path());
    ASSERT_TRUE(mmap.ok());
    auto opened = Index::open(std::make_unique<FlakyDirectory>(
        std::make_unique<directory::MmapDirectory>(std::move(mmap).value()), fail_writes_));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    index_.emplace(std::move(opened).value());
  }

  // A fresh segment of `max_doc` documents, as the segment updater knows it.
  struct Entry {
    SegmentMeta meta;
    std::optional<BitSet> alive;
    DeleteCursor cursor;
    // Hands out references to this entry's own members, so advancing changes the metadata and
    // cursor seen by the test. The entry must outlive the returned state.
    SegmentDeleteState state() { return {meta, alive, cursor}; }
  };
  Entry new_entry(uint32_t max_doc) {
    return Entry{index_->new_segment().meta().with_max_doc(max_doc), std::nullopt, queue_.cursor()};
  }
  Result<void> advance(Entry& e, Opstamp target) {
    // The segment is built anew from the current metadata on each call, so a second advance starts
    // from the delete record that the first one left.
    return advance_deletes(index_->segment(e.meta), e.state(), target, fake_reader_opener(opens_));
  }

  vorn::testing::TempDir folder_;
  // Shared with the directory wrapper, which is moved into the index and out of the test's reach.
  std::shared_ptr<std::atomic<bool>> fail_writes_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> opens_ = std::make_shared<std::atomic<int>>(0);
  std::optional<Index> index_;
  DeleteQueue queue_;
};

TEST_F(DeleteApplyTest, NewSegmentKeepsDocumentsStampedAtOrAfterTheDelete) {
  Segment segment = index_->segment(index_->new_segment().meta().with_max_doc(3));
  DeleteCursor cursor = queue_.cursor();
  // This delete matches all three documents but removes only those stamped 10 and 11; the one
  // stamped 13 was added after it.
  queue_.push(delete_docs(12, {0, 1, 2}));
  queue_.push(delete_docs(14, {0, 1, 2}));
  const std::vector<Opstamp> stamps = {10, 11, 13};

  auto alive = apply_deletes(segment, cursor, stamps, fake_reader_opener());
  ASSERT_TRUE(alive.ok()) << alive.error().to_string();
  ASSERT_TRUE(alive->has_value());
  EXPECT_EQ((*alive)->len(), 1u);
  EXPECT_EQ(alive_docs(**alive), (std::vector<uint32_t>{2}));
  // Stamped above the newest document: left for advance_deletes.
  ASSERT_NE(cursor.current(), nullptr);
  EXPECT_EQ(cursor.current()->opstamp, 14u);
}

TEST_F(DeleteApplyTest, ApplyOpensNoReaderWithoutPendingDelete) {
  Segment segment = index_->segment(index_->new_segment().meta().with_max_doc(2));
  DeleteCursor cursor = queue_.cursor();
  const std::vector<Opstamp> stamps = {1, 2};
  auto alive = apply_deletes(segment, cursor, stamps, fake_reader_opener(opens_));
  ASSERT_TRUE(alive.ok());
  EXPECT_FALSE(alive->has_value());
  EXPECT_EQ(opens_->load(), 0);
}

TEST_F(DeleteApplyTest, DeleteAfterEveryDocumentWaitsForAdvance) {
  Entry e = new_entry(2);
  queue_.push(delete_docs(5, {1}));
  const std::vector<Opstamp> stamps = {1, 2};
  auto alive = apply_deletes(index_->segment(e.meta), e.cursor, stamps, fake_reader_opener());
  ASSERT_TRUE(alive.ok());
  // The delete at 5 lies above the newest document stamp, 2, so the loop stops before applying it
  // and no set comes back.
  EXPECT_FALSE(alive->has_value());

  ASSERT_TRUE(advance(e, 6).ok());
  // The record carries the target 6, not the stamp 5 of the delete itself.
  EXPECT_EQ(e.meta.delete_meta(), (index::DeleteMeta{1, 6}));
  auto on_disk = read_delete_file(index_->segment(e.meta));
  ASSERT_TRUE(on_disk.ok()) << on_disk.error().to_string();
  ASSERT_TRUE(on_disk->has_value());
  EXPECT_TRUE((*on_disk)->contains(0));
  EXPECT_FALSE((*on_disk)->contains(1));
}

TEST_F(DeleteApplyTest, DeleteFileBytesOfSeventyDocuments) {
  Entry e = new_entry(70);
  // Seventy documents need two 64-bit words, and each delete falls into a different one: 3 into
  // the first, 64 into the second.
  queue_.push(delete_docs(4, {3, 64}));
  ASSERT_TRUE(advance(e, 5).ok());
  const std::string name = e.meta.id().hex_string() + ".5.del";
  EXPECT_EQ(e.meta.relative_path(SegmentFileKind::kDelFile), name);
  EXPECT_EQ(del_files(folder_.path()), std::vector<std::string>{name});

  const std::vector<uint8_t> bytes = read_file(folder_ / name);
  ASSERT_GT(bytes.size(), 28u);
  // The body takes 20 bytes: 4 for the document count and 8 for each of the two words.
  const std::vector<uint8_t> body(bytes.begin(), bytes.begin() + 20);
  const std::vector<uint8_t> expected = {
      70, 0, 0, 0,                                     // max_doc
      0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // all but doc 3
      62, 0, 0, 0, 0, 0, 0, 0,                         // docs 65..69
  };
  EXPECT_EQ(body, expected);
  // Then the footer, ending with its magic number.
  const uint8_t* magic = bytes.data() + bytes.size() - 4;
  // Put together from the lowest byte up, so the check does not depend on the byte order of the
  // machine.
  EXPECT_EQ(magic[0] | magic[1] << 8 | magic[2] << 16 | magic[3] << 24, 1337);
  auto body_slice = index_->segment(e.meta).open_read(SegmentFileKind::kDelFile);
  ASSERT_TRUE(body_slice.ok());
  // Reading through the segment yields the body alone, without the footer that the raw file has
  // after it.
  EXPECT_EQ(body_slice->len(), 20u);
}

TEST_F(DeleteApplyTest, AdvanceTwiceToOneTargetWritesOneFile) {
  Entry e = new_entry(10);
  queue_.push(delete_docs(3, {2}));
  ASSERT_TRUE(advance(e, 4).ok());
  const SegmentMeta first = e.meta;
  // The metadata already carries stamp 4, so this call returns before it looks at the queue.
  ASSERT_TRUE(advance(e, 4).ok());
  EXPECT_TRUE(e.meta.same_as(first));
  EXPECT_EQ(del_files(folder_.path()).size(), 1u);
  // A later target with nothing new writes nothing either.
  ASSERT_TRUE(advance(e, 9).ok());
  // With no in-memory set and an empty queue the call returns early, so the record keeps stamp 4
  // and does not move to 9.
  EXPECT_EQ(e.meta.delete_opstamp(), 4u);
  EXPECT_EQ(del_files(folder_.path()).size(), 1u);
}

TEST_F(DeleteApplyTest, AdvanceWithoutEffectWritesNothing) {
  struct Case {
    const char* name;
    bool queue_delete;  // one matching no document
  };
  for (const Case& c : {Case{"no delete", false}, Case{"no match", true}}) {
    Entry e = new_entry(8);
    // The operation is consumed and a reader is opened for it, but the count of deleted documents
    // stays at 0, so there is nothing to write.
    if (c.queue_delete) queue_.push(delete_docs(2, {}));
    const int opens_before = opens_->load();
    ASSERT_TRUE(advance(e, 3).ok()) << c.name;
    EXPECT_FALSE(e.meta.delete_meta().has_value()) << c.name;
    EXPECT_TRUE(del_files(folder_.path()).empty()) << c.name;
    // Neither an in-memory set nor a pending delete: no reader is opened.
    if (!c.queue_delete) {
      EXPECT_EQ(opens_->load(), opens_before) << c.name;
    }
  }
}

TEST_F(DeleteApplyTest, AdvanceKeepsDeletesOfEarlierFileAndInMemorySet) {
  Entry e = new_entry(6);
  // Documents 0 and 5 were deleted when the segment was built.
  e.alive = BitSet::with_max_value_and_full(6);
  e.alive->remove(0);
  e.alive->remove(5);
  queue_.push(delete_docs(10, {1}));
  ASSERT_TRUE(advance(e, 11).ok());
  // Three deletes: 0 and 5 from the in-memory set, 1 from the queue. The metadata counted none of
  // them before.
  EXPECT_EQ(e.meta.delete_meta(), (index::DeleteMeta{3, 11}));

  // The next file starts from the in-memory set and the file above.
  e.alive.reset();
  queue_.push(delete_docs(12, {2}));
  ASSERT_TRUE(advance(e, 13).ok());
  EXPECT_EQ(e.meta.delete_meta(), (index::DeleteMeta{4, 13}));
  auto on_disk = read_delete_file(index_->segment(e.meta));
  ASSERT_TRUE(on_disk.ok() && on_disk->has_value());
  std::vector<uint32_t> alive((*on_disk)->begin(), (*on_disk)->end());
  EXPECT_EQ(alive, (std::vector<uint32_t>{3, 4}));
}

TEST_F(DeleteApplyTest, FailedWriteLeavesNoFileAndRetrySucceeds) {
  Entry e = new_entry(4);
  queue_.push(delete_docs(1, {0}));
  fail_writes_->store(true);
  // The cursor is already past the delete after a failed write, as the
  // operations are consumed; the retry uses a cursor from before.
  DeleteCursor before = e.cursor;
  // The error must be that of the write, and neither a record nor a partly written file may
  // remain.
  auto failed = advance(e, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), FulmexError::Kind::kIoError) << failed.error().to_string();
  EXPECT_FALSE(e.meta.delete_meta().has_value());
  EXPECT_TRUE(del_files(folder_.path()).empty());

  fail_writes_->store(false);
  e.cursor = before;
  // The same target gives the same file name, so this attempt would fail at opening if the first
  // had left its file behind.
  auto retried = advance(e, 2);
  ASSERT_TRUE(retried.ok()) << retried.error().to_string();
  EXPECT_EQ(e.meta.delete_meta(), (index::DeleteMeta{1, 2}));
  EXPECT_EQ(del_files(folder_.path()).size(), 1u);
}

TEST_F(DeleteApplyTest, WeightErrorLeavesCursorOnFailingOperation) {
  Entry e = new_entry(4);
  queue_.push(delete_docs(1, {0}));
  // The first delete succeeds before this one fails. The cursor has therefore moved past stamp 1,
  // but the document it cleared was cleared in a working copy only, and the metadata shows no
  // delete.
  queue_.push(DeleteOperation{2, FakeWeight::failing()});
  auto result = advance(e, 5);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Internal error: 'postings unreadable'");
  ASSERT_NE(e.cursor.current(), nullptr);
  EXPECT_EQ(e.cursor.current()->opstamp, 2u);
  EXPECT_FALSE(e.meta.delete_meta().has_value());
}

TEST_F(DeleteApplyTest, MatchOutsideSegmentIsDataCorruption) {
  Entry e = new_entry(4);
  // Four documents have ids 0 to 3, so 4 is the first id out of range.
  queue_.push(delete_docs(1, {4}));
  auto result = advance(e, 2);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), FulmexError::Kind::kDataCorruption);
}

TEST(ComputeDeletedBitsetTest, ChangedEvenWhenMatchedDocumentWasDeleted) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  queue.push(delete_docs(1, {2}));
  BitSet alive = BitSet::with_max_value_and_full(4);
  alive.remove(2);
  testing::FakeReader reader(4, std::nullopt);
  // The target equals the stamp of the queued delete, which is still applied because the limit is
  // inclusive.
  auto changed = compute_deleted_bitset(alive, reader, cursor, DocOpstampMapping::all_older(), 1);
  ASSERT_TRUE(changed.ok());
  // The loop reports a match without looking at whether the bit was still set, so true does not
  // mean that the count of 3 went down.
  EXPECT_TRUE(*changed);
  EXPECT_EQ(alive.len(), 3u);
  EXPECT_EQ(cursor.current(), nullptr);
}

}  // namespace
}  // namespace fulmex::indexer::deletes
