/*
 * Tests MmapDirectory against a real temporary folder, creating files through the directory itself
 * and looking at the results through it and through std::filesystem. The fixture opens a
 * subfolder, so that tests can place files beside it and prove that they stay out of reach. Shared
 * maps are recognised by equal data addresses and by the count of live maps. Locks are tried from
 * the same object, from a second open of the folder, from another thread and from a forked
 * process.
 */
#include "fulmex/src/directory/mmap_directory.h"
#include "testing/temp_dir/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace fulmex::directory {
namespace {

namespace fs = std::filesystem;
using common::IoError;

// Copies the characters without a closing NUL, so sizes match the text.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string text_of(const ownedbytes::FileHandle& handle) {
  auto bytes = handle.read_bytes({0, handle.len()});
  return std::string(bytes->as_span().begin(), bytes->as_span().end());
}

// Member order matters: base_ is initialised from temp_, so temp_ must be declared first. The
// directory is optional because it can only be built by open(), which SetUp calls once the folder
// exists.
class MmapDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = base_ / "index";
    fs::create_directory(folder_);
    auto dir = MmapDirectory::open(folder_);
    ASSERT_TRUE(dir.ok()) << dir.error().to_string();
    dir_.emplace(std::move(dir).value());
  }
  // Drops the directory, and with it this copy's share of the inner state, before the temporary
  // folder goes away.
  void TearDown() override { dir_.reset(); }

  // Writes a finished file. It returns void because the ASSERT macros need that; a failed ASSERT
  // leaves only this helper, and the calling test runs on.
  void create(const fs::path& name, std::string_view content) {
    auto handle = dir_->open_write(name);
    ASSERT_TRUE(handle.ok()) << handle.error().to_string();
    ASSERT_TRUE(handle->write_all(bytes_of(content)).ok());
    ASSERT_TRUE(handle->terminate_ref().ok());
  }

  vorn::testing::TempDir temp_{"mmap_directory_test"};
  fs::path base_ = temp_.path();
  fs::path folder_;
  std::optional<MmapDirectory> dir_;
};

TEST_F(MmapDirectoryTest, OpenRefusesMissingPathsAndFilesAndResolvesLinks) {
  std::ofstream(base_ / "plain") << "x";
  // The link points to the real folder, so opening it must report the folder's canonical path as
  // root, not the link's.
  fs::create_directory_symlink(folder_, base_ / "link");

  auto missing = MmapDirectory::open(base_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), OpenDirectoryError::Kind::kDoesNotExist);
  EXPECT_EQ(missing.error().to_string(),
            "Directory does not exist: '" + (base_ / "missing").string() + "'.");

  auto file = MmapDirectory::open(base_ / "plain");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), OpenDirectoryError::Kind::kNotADirectory);
  // The error carries the path as the caller gave it, not a resolved one.
  EXPECT_EQ(file.error().path(), base_ / "plain");

  auto linked = MmapDirectory::open(base_ / "link");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->root(), fs::canonical(folder_));
  EXPECT_EQ(linked->debug_string(), "MmapDirectory(\"" + fs::canonical(folder_).string() + "\")");
}

TEST_F(MmapDirectoryTest, ReadersOfOneFileShareOneMapAcrossClones) {
  create("seg.idx", "posting bytes");
  auto clone = dir_->box_clone();
  auto first = dir_->get_file_handle("seg.idx");
  auto second = clone->get_file_handle("seg.idx");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(text_of(**first), "posting bytes");
  // Equal addresses show that the clone was given the existing map; two separate maps living at
  // the same time could not share an address.
  EXPECT_EQ((*first)->read_bytes({0, 1})->data(), (*second)->read_bytes({0, 1})->data());
  EXPECT_EQ(dir_->num_mapped_files(), 1u);

  // open_read ends at the same map too: the slice covers the 13 bytes of "posting bytes" and
  // starts at the same address.
  auto slice = dir_->open_read("seg.idx");
  ASSERT_TRUE(slice.ok());
  EXPECT_EQ(slice->len(), 13u);
  EXPECT_EQ(slice->read_bytes()->data(), (*first)->read_bytes({0, 1})->data());
}

TEST_F(MmapDirectoryTest, ReleasedMapIsDroppedAndTheNextReadSeesNewContent) {
  ASSERT_TRUE(dir_->atomic_write("meta.json", bytes_of("old")).ok());
  auto old_slice = dir_->open_read("meta.json");
  ASSERT_TRUE(old_slice.ok());

  // Replaced while mapped: the held slice keeps the old content.
  ASSERT_TRUE(dir_->atomic_write("meta.json", bytes_of("new content")).ok());
  auto old_bytes = old_slice->read_bytes();
  EXPECT_EQ(std::string(old_bytes->as_span().begin(), old_bytes->as_span().end()), "old");

  // The cache entry dies with the last reader; the next read maps anew.
  old_bytes = ownedbytes::OwnedBytes();
  // Both the bytes and the slice have to go before the count is checked, since either one can keep
  // the old map alive. While it lived, a new read would still be given the old content.
  old_slice = ownedbytes::FileSlice();
  EXPECT_EQ(dir_->num_mapped_files(), 0u);
  auto fresh = dir_->get_file_handle("meta.json");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(text_of(**fresh), "new content");
}

TEST_F(MmapDirectoryTest, DeletingAMappedFileLeavesHandlesReadable) {
  create("doomed", "still here");
  auto handle = dir_->get_file_handle("doomed");
  ASSERT_TRUE(handle.ok());
  // Deleting removes the name at once, which exists() confirms, while the handle taken earlier
  // keeps the content readable.
  ASSERT_TRUE(dir_->delete_file("doomed").ok());
  EXPECT_FALSE(*dir_->exists("doomed"));
  EXPECT_EQ(text_of(**handle), "still here");
}

TEST_F(MmapDirectoryTest, EmptyFileGivesEmptyHandleAndNoMap) {
  create("empty", "");
  auto handle = dir_->get_file_handle("empty");
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ((*handle)->len(), 0u);
  // The handle is still held here, so 0 shows that no map was made, not that one was already
  // released.
  EXPECT_EQ(dir_->num_mapped_files(), 0u);
  EXPECT_TRUE(dir_->open_read("empty")->is_empty());
  EXPECT_TRUE(dir_->atomic_read("empty")->empty());
}

// Checks that a missing file has its own error kind, apart from general I/O errors, and that
// exists() reports it as a plain false. get_file_handle names the absolute path; atomic_read and
// delete_file name the relative path they were given.
TEST_F(MmapDirectoryTest, MissingFilesAreReportedByTheirOwnKind) {
  auto read = dir_->get_file_handle("nothing");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), OpenReadError::Kind::kFileDoesNotExist);
  // The file-level error names the absolute path, in its debug form.
  EXPECT_EQ(read.error().to_string(),
            "Files does not exist: \"" + (dir_->root() / "nothing").string() + "\"");

  auto atomic = dir_->atomic_read("nothing");
  ASSERT_FALSE(atomic.ok());
  EXPECT_EQ(atomic.error().kind(), OpenReadError::Kind::kFileDoesNotExist);
  EXPECT_EQ(atomic.error().path(), fs::path("nothing"));

  auto exists = dir_->exists("nothing");
  ASSERT_TRUE(exists.ok());
  EXPECT_FALSE(*exists);

  auto deleted = dir_->delete_file("nothing");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().kind(), DeleteError::Kind::kFileDoesNotExist);
  EXPECT_EQ(deleted.error().path(), fs::path("nothing"));
}

TEST_F(MmapDirectoryTest, OpenWriteOfAnExistingNameFailsEvenForAnEmptyFile) {
  // The file has no content, so the refusal below must come from the name's existence and not from
  // the size.
  create("taken", "");
  auto again = dir_->open_write("taken");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), OpenWriteError::Kind::kFileAlreadyExists);
  EXPECT_EQ(again.error().to_string(), "File already exists: 'taken'");
}

TEST_F(MmapDirectoryTest, DroppedWriteHandleLeavesItsBytesAndTheNameTaken) {
  {
    auto handle = dir_->open_write("partial");
    ASSERT_TRUE(handle.ok());
    ASSERT_TRUE(handle->write_all(bytes_of("half")).ok());
    EXPECT_TRUE(dir_->atomic_read("partial")->empty());  // still in the buffer
  }
  // Leaving the scope destroyed the handle without terminate_ref, yet the buffered bytes reached
  // the file. The name stays taken, so a new open_write is refused.
  EXPECT_EQ(*dir_->atomic_read("partial"), bytes_of("half"));
  EXPECT_EQ(dir_->open_write("partial").error().kind(), OpenWriteError::Kind::kFileAlreadyExists);
}

// Large files have their writeback started every so many bytes while they
// are written; that is a hint only, and the file reads back byte for byte
// whatever the chunk edges.
TEST_F(MmapDirectoryTest, LargeFilesWrittenInUnevenPiecesReadBackWhole) {
  std::vector<uint8_t> body(3 * (1u << 20) + 12345);
  // The value depends on the position, so that pieces lost, repeated or swapped are likely to show
  // in the final comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  auto handle = dir_->open_write("big");
  ASSERT_TRUE(handle.ok());
  size_t at = 0;
  // Piece sizes run 1, 10, 37, 118 and so on, so their edges fall at irregular offsets.
  for (size_t piece = 1; at < body.size(); piece = piece * 3 + 7) {
    // The remainder keeps a piece below 716800 bytes: step 797158 becomes 80358. The second bound
    // cuts the last piece to what is left of the 3158073 bytes.
    const size_t n = std::min(piece % (700u << 10), body.size() - at);
    ASSERT_TRUE(handle->write_all(std::span<const uint8_t>(body.data() + at, n)).ok());
    at += n;
  }
  ASSERT_TRUE(handle->terminate_ref().ok());
  EXPECT_EQ(*dir_->atomic_read("big"), body);
}

TEST_F(MmapDirectoryTest, AtomicWriteReplacesContentAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(dir_->atomic_write(".managed.json", bytes_of("[\"a\"]")).ok());
  // The second write meets an existing target, so this covers replacement as well as creation. The
  // new content is shorter, and a leftover tail of the old would show in the comparison.
  ASSERT_TRUE(dir_->atomic_write(".managed.json", bytes_of("[]")).ok());
  EXPECT_EQ(*dir_->atomic_read(".managed.json"), bytes_of("[]"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{".managed.json"});
}

TEST_F(MmapDirectoryTest, FailedAtomicWriteKeepsTheTargetAndRemovesItsTemporaryFile) {
  // A plain file cannot be renamed over a folder. The write therefore fails at the rename, after
  // the temporary file has been created and filled, which is the case where cleanup matters.
  fs::create_directory(folder_ / "occupied");
  std::ofstream(folder_ / "occupied" / "inside") << "keep";
  auto status = dir_->atomic_write("occupied", bytes_of("new"));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(fs::exists(folder_ / "occupied" / "inside"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
  // Only "occupied" itself is counted, as the iterator does not descend into it. A second entry
  // would be the temporary file.
  EXPECT_EQ(entries, 1u);
}

TEST_F(MmapDirectoryTest, PathsOutsideTheFolderAreRefusedBeforeTouchingTheFileSystem) {
  std::ofstream(base_ / "outside") << "secret";
  // Both "../outside", which exists, and "../escape", which does not, are listed: one would reveal
  // or damage a file, the other would create one. The last path needs its explicit length of 3, or
  // the string would end at the NUL and become the valid name "a".
  const std::vector<fs::path> bad = {
      "", ".", "..", "../outside", "../escape", base_ / "outside", "sub/file",
      fs::path(std::string("a\0b", 3)),
  };
  for (const fs::path& path : bad) {
    SCOPED_TRACE(path.string());
    auto read = dir_->open_read(path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), OpenReadError::Kind::kIoError);
    // kInvalidInput shows that the name check refused the path. A missing file would have been
    // reported as kFileDoesNotExist.
    EXPECT_EQ(read.error().io_error()->kind(), IoError::Kind::kInvalidInput);

    auto write = dir_->open_write(path);
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().io_error()->kind(), IoError::Kind::kInvalidInput);

    auto deleted = dir_->delete_file(path);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().io_error()->kind(), IoError::Kind::kInvalidInput);

    auto atomic = dir_->atomic_write(path, bytes_of("x"));
    ASSERT_FALSE(atomic.ok());
    EXPECT_EQ(atomic.error().kind(), IoError::Kind::kInvalidInput);

    EXPECT_FALSE(dir_->exists(path).ok());
    EXPECT_FALSE(dir_->atomic_read(path).ok());
    auto lock = dir_->acquire_lock({path, false});
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().kind(), LockError::Kind::kIoError);
  }
  std::ifstream in(base_ / "outside");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "secret");
  EXPECT_FALSE(fs::exists(base_ / "escape"));
  // An empty folder proves that no call left a target, temporary or lock file behind.
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(MmapDirectoryTest, NonBlockingLockIsBusyWhileHeldEvenInOneProcess) {
  auto other = MmapDirectory::open(folder_);  // a separate open of the same folder
  ASSERT_TRUE(other.ok());
  {
    auto held = dir_->acquire_lock(directory_lock::INDEX_WRITER_LOCK);
    ASSERT_TRUE(held.ok()) << held.error().debug_string();
    // The holder's own directory object is refused as well, because acquire_lock opens the file
    // anew each time and flock treats separate opens as rivals.
    for (const Directory* d : {static_cast<const Directory*>(&*dir_),
                               static_cast<const Directory*>(&*other)}) {
      auto second = d->acquire_lock(directory_lock::INDEX_WRITER_LOCK);
      ASSERT_FALSE(second.ok());
      EXPECT_EQ(second.error().kind(), LockError::Kind::kLockBusy);
    }
  }
  EXPECT_TRUE(other->acquire_lock(directory_lock::INDEX_WRITER_LOCK).ok());
  // Release frees the lock but keeps the file, so its presence must not be read as a held lock.
  EXPECT_TRUE(fs::exists(folder_ / ".fulmex-writer.lock"));
}

// Runs `child` in a forked process and returns its exit status, or -1 when
// it did not end within a generous bound (it is then killed).
int run_in_child(const std::function<int()>& child) {
  pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or static destructors copied from the test
  // process. An exit status keeps only its low eight bits, so callbacks should return 0 to 255.
  if (pid == 0) ::_exit(child());
  // WNOHANG makes waitpid return at once while the child is still running. 2000 rounds of 10 ms
  // give it about 20 seconds.
  for (int i = 0; i < 2000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(MmapDirectoryTest, LockIsSeenByAnotherProcess) {
  // Distinct values tell a busy lock from an acquired one and from other errors, and none equals
  // the -1 that run_in_child returns for a child that did not exit normally.
  constexpr int kBusy = 10, kAcquired = 11, kOther = 12;
  auto try_in_child = [this] {
    auto dir = MmapDirectory::open(folder_);
    if (!dir.ok()) return kOther;
    auto lock = dir->acquire_lock(directory_lock::INDEX_WRITER_LOCK);
    if (lock.ok()) return kAcquired;
    return lock.error().kind() == LockError::Kind::kLockBusy ? kBusy : kOther;
  };
  {
    auto held = dir_->acquire_lock(directory_lock::INDEX_WRITER_LOCK);
    ASSERT_TRUE(held.ok());
    // The forked child inherits the held descriptor, but it opens the folder and the lock file
    // again, and that new open is what conflicts.
    EXPECT_EQ(run_in_child(try_in_child), kBusy);
  }
  // The first child has ended and its inherited copy of the descriptor is closed, so the parent's
  // release really freed the lock.
  EXPECT_EQ(run_in_child(try_in_child), kAcquired);
}

TEST_F(MmapDirectoryTest, BlockingMetaLockWaitsForTheHolder) {
  std::optional<HeldLock> held;
  {
    auto lock = dir_->acquire_lock(directory_lock::META_LOCK);
    ASSERT_TRUE(lock.ok());
    held.emplace(std::move(lock).value());
  }
  std::atomic<bool> acquired{false};
  auto clone = dir_->box_clone();
  // launch::async forces a real thread. A deferred task would not start until get(), and wait_for
  // would report deferred instead of timeout.
  auto waiter = std::async(std::launch::async, [&] {
    auto lock = clone->acquire_lock(directory_lock::META_LOCK);
    acquired = lock.ok();
    return lock.ok();
  });
  // Whatever the scheduling, the waiter cannot hold the lock while we do.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(acquired);
  held.reset();
  // The long limit only bounds a failing run; normally the waiter wakes as soon as the lock is
  // freed.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST_F(MmapDirectoryTest, WatchGivesASubscriptionThatCanBeDropped) {
  // The subscription is a local, so it is destroyed at the end of the test body, before TearDown
  // drops the directory.
  auto subscription = dir_->watch(WatchCallback([] {}));
  ASSERT_TRUE(subscription.ok());
}

}  // namespace
}  // namespace fulmex::directory
