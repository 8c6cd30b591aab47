/*
 * Exercises ManagedDirectory over a real folder in a temporary directory. A counting wrapper sits
 * between it and the memory-mapped directory, so tests can tell how often the list was saved and
 * the folder synced, and can make saves fail. The fixture also reaches the memory-mapped directory
 * directly, below both layers, to plant raw files and to look at what is on disk without adding to
 * the counts. The tests go through recording names, loading and refusing lists, footers on written
 * files, failures, sharing between copies and garbage collection.
 */
#include "fulmex/src/directory/managed_directory.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/src/directory/footer.h"
#include "fulmex/src/directory/mmap_directory.h"
#include "testing/temp_dir/temp_dir.h"

namespace fulmex::directory {
namespace {

namespace fs = std::filesystem;
using common::IoError;
using common::IoResult;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::string text_of(const ownedbytes::FileSlice& slice) {
  auto bytes = slice.read_bytes();
  EXPECT_TRUE(bytes.ok());
  return std::string(bytes->as_span().begin(), bytes->as_span().end());
}

// What the managed directory asks of the directory below it.
struct Calls {
  std::atomic<int> syncs{0};
  std::atomic<int> atomic_writes{0};
  std::atomic<bool> fail_atomic_write{false};
};

// Forwards to a memory-mapped directory, counting folder syncs and atomic
// writes, and failing atomic writes on request.
class CountingDirectory final : public Directory {
 public:
  CountingDirectory(MmapDirectory inner, std::shared_ptr<Calls> calls)
      : inner_(std::move(inner)), calls_(std::move(calls)) {}

  // The clone keeps the same counters, so calls made through copies of a ManagedDirectory add to
  // one total.
  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<CountingDirectory>(inner_, calls_);
  }
  std::string debug_string() const override { return inner_.debug_string(); }
  DirResult<std::shared_ptr<const ownedbytes::FileHandle>, OpenReadError> get_file_handle(
      const fs::path& path) const override {
    return inner_.get_file_handle(path);
  }
  DirResult<void, DeleteError> delete_file(const fs::path& path) const override {
    return inner_.delete_file(path);
  }
  DirResult<bool, OpenReadError> exists(const fs::path& path) const override {
    return inner_.exists(path);
  }
  DirResult<WriteHandle, OpenWriteError> open_write(const fs::path& path) const override {
    return inner_.open_write(path);
  }
  DirResult<std::vector<uint8_t>, OpenReadError> atomic_read(const fs::path& path) const override {
    return inner_.atomic_read(path);
  }
  IoResult<void> atomic_write(const fs::path& path,
                              std::span<const uint8_t> bytes) const override {
    // Counted before the failure check, so a save that is made to fail adds to the total too.
    ++calls_->atomic_writes;
    if (calls_->fail_atomic_write) return IoError(IoError::Kind::kOther, "disk full");
    return inner_.atomic_write(path, bytes);
  }
  IoResult<void> sync_directory() const override {
    ++calls_->syncs;
    return inner_.sync_directory();
  }
  DirResult<HeldLock, LockError> acquire_lock(const LockRequest& request) const override {
    return inner_.acquire_lock(request);
  }
  Result<WatchSubscription> watch(WatchCallback callback) const override {
    return inner_.watch(std::move(callback));
  }

 private:
  MmapDirectory inner_;
  std::shared_ptr<Calls> calls_;
};

class ManagedDirectoryTest : public ::testing::Test {
 protected:
  // The folder sits one level below the temporary root, so a name such as "../escaped" would land
  // in `base_`, where a test can look for it.
  void SetUp() override {
    folder_ = base_ / "index";
    fs::create_directory(folder_);
    auto mmap = MmapDirectory::open(folder_);
    ASSERT_TRUE(mmap.ok());
    mmap_.emplace(std::move(mmap).value());
  }

  // Reads the list from the folder anew on each call, so a second call acts like reopening the
  // directory, while the counters run on.
  Result<ManagedDirectory> wrap() {
    return ManagedDirectory::wrap(std::make_unique<CountingDirectory>(*mmap_, calls_));
  }
  ManagedDirectory managed() {
    auto dir = wrap();
    EXPECT_TRUE(dir.ok()) << dir.error().to_string();
    return std::move(dir).value();
  }
  // Reads beneath the managed directory, so it shows what was saved and not what is held in
  // memory; nullopt stands for a list that cannot be read, as when none was saved yet.
  std::optional<std::string> managed_list_text() {
    auto bytes = mmap_->atomic_read(MANAGED_FILEPATH);
    if (!bytes.ok()) return std::nullopt;
    return text_of(*bytes);
  }
  // Plants bytes with no footer, no record in the list and no change to the counters.
  void put_raw(const fs::path& name, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(mmap_->atomic_write(name, bytes).ok());
  }
  // Terminating is what appends the footer; without it open_read would refuse the file. The
  // assertions end only this helper, so a failed one does not stop the calling test.
  static void write_file(const ManagedDirectory& dir, const fs::path& name,
                         std::string_view body) {
    auto handle = dir.open_write(name);
    ASSERT_TRUE(handle.ok()) << handle.error().to_string();
    ASSERT_TRUE(handle->write_all(bytes_of(body)).ok());
    ASSERT_TRUE(handle->terminate_ref().ok());
  }

  // Must stay ahead of `base_`, whose initializer uses it; being declared first, it is also
  // destroyed after the other members here.
  vorn::testing::TempDir temp_{"managed_directory_test"};
  fs::path base_ = temp_.path();
  fs::path folder_;
  std::optional<MmapDirectory> mmap_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

// Follows the two counters through a series of registrations: a new name costs one save, a known
// one none, and the sync comes only with the name that finds the set empty.
TEST_F(ManagedDirectoryTest, ListIsWrittenBeforeEachNewNameAndTheFolderSyncedOnce) {
  ManagedDirectory dir = managed();
  EXPECT_EQ(managed_list_text(), std::nullopt);

  ASSERT_TRUE(dir.register_file_as_managed("b.idx").ok());
  EXPECT_EQ(managed_list_text(), "[\"b.idx\"]\n");
  EXPECT_EQ(calls_->syncs, 1);

  ASSERT_TRUE(dir.register_file_as_managed("a.pos").ok());
  // Names are written in sorted order, not in order of registration: "a.pos" came second and
  // stands first.
  EXPECT_EQ(managed_list_text(), "[\"a.pos\",\"b.idx\"]\n");
  EXPECT_EQ(calls_->syncs, 1);
  EXPECT_EQ(calls_->atomic_writes, 2);

  // Known names write nothing.
  ASSERT_TRUE(dir.register_file_as_managed("b.idx").ok());
  EXPECT_EQ(calls_->atomic_writes, 2);

  // open_write records before it creates: the list names the file even
  // though the handle is still open.
  auto handle = dir.open_write("c.store");
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(managed_list_text(), "[\"a.pos\",\"b.idx\",\"c.store\"]\n");

  // A name needing escapes goes through the JSON writer.
  ASSERT_TRUE(dir.register_file_as_managed("q\"\\.x").ok());
  // The name is the five characters q, quote, backslash, dot, x; in JSON the quote and the
  // backslash each gain a backslash.
  EXPECT_EQ(managed_list_text(), "[\"a.pos\",\"b.idx\",\"c.store\",\"q\\\"\\\\.x\"]\n");
  EXPECT_EQ(calls_->syncs, 1);
}

// A segment announces its files before it opens them: one save (and the
// one folder sync of the list's creation) records them all, and opening
// them afterwards saves nothing more. A refused name records none of the
// group; unmanaged names in it are passed over.
TEST_F(ManagedDirectoryTest, AnnouncedFilesAreRecordedInOneSave) {
  ManagedDirectory dir = managed();
  // The valid name stands before the refused one, so an insert made while checking would show up
  // in the set.
  const std::vector<fs::path> bad = {"s.store", "t/u.idx"};
  ASSERT_FALSE(dir.prepare_writes(bad).ok());
  EXPECT_EQ(calls_->atomic_writes, 0);
  EXPECT_TRUE(dir.list_managed_files().empty());

  const std::vector<fs::path> group = {"s.store", "s.idx", ".tmpAbc123", "s.pos"};
  ASSERT_TRUE(dir.prepare_writes(group).ok());
  EXPECT_EQ(managed_list_text(), "[\"s.idx\",\"s.pos\",\"s.store\"]\n");
  EXPECT_EQ(calls_->atomic_writes, 1);
  EXPECT_EQ(calls_->syncs, 1);
  // Each open registers its name again and finds it known, so the save count stays at 1.
  for (const char* name : {"s.store", "s.idx", "s.pos"}) write_file(dir, name, "x");
  ASSERT_TRUE(dir.prepare_writes(group).ok());
  EXPECT_EQ(calls_->atomic_writes, 1);

  // A later group saves once more and does not sync the folder again.
  const std::vector<fs::path> next = {"t.store", "t.idx"};
  ASSERT_TRUE(dir.prepare_writes(next).ok());
  EXPECT_EQ(calls_->atomic_writes, 2);
  EXPECT_EQ(calls_->syncs, 1);
  EXPECT_EQ(dir.list_managed_files().size(), 5u);
}

TEST_F(ManagedDirectoryTest, NamesThatAreNotManagedRecordNothing) {
  ManagedDirectory dir = managed();
  // Registering these succeeds and does nothing. That holds for ".." as well: its leading dot
  // makes it unmanaged before the plain-name check is reached.
  for (const char* name : {".fulmex-writer.lock", ".fulmex-meta.lock", ".managed.json",
                           ".tmpAbc123", ".5.del", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(dir.register_file_as_managed(name).ok());
  }
  auto lock = dir.acquire_lock(directory_lock::INDEX_WRITER_LOCK);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(calls_->atomic_writes, 0);
  EXPECT_EQ(calls_->syncs, 0);
  EXPECT_EQ(managed_list_text(), std::nullopt);
  EXPECT_TRUE(dir.list_managed_files().empty());
}

// The name "meta.json" has no leading dot and is recorded like a file from open_write, but the
// bytes go down unchanged. Reading back through atomic_read shows that no footer was added, as
// that call strips none.
TEST_F(ManagedDirectoryTest, AtomicWriteRecordsTheNameAndWritesNoFooter) {
  ManagedDirectory dir = managed();
  ASSERT_TRUE(dir.atomic_write(META_FILEPATH, bytes_of("{}\n")).ok());
  EXPECT_EQ(managed_list_text(), "[\"meta.json\"]\n");
  auto back = dir.atomic_read(META_FILEPATH);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(text_of(*back), "{}\n");
}

// Names come back from ".managed.json" and garbage collection deletes them,
// so a name that could reach outside the folder is never recorded.
TEST_F(ManagedDirectoryTest, NamesTheListCannotHoldAreRefusedBeforeAnythingIsRecorded) {
  ManagedDirectory dir = managed();
  // The empty name counts as managed and so reaches the plain-name check; the others fail there
  // because of their slashes.
  for (const char* name : {"", "a/b", "/tmp/x", "sub/../x"}) {
    SCOPED_TRACE(name);
    IoResult<void> registered = dir.register_file_as_managed(name);
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().kind(), IoError::Kind::kInvalidInput);

    auto handle = dir.open_write(name);
    ASSERT_FALSE(handle.ok());
    EXPECT_EQ(handle.error().kind(), OpenWriteError::Kind::kIoError);
    EXPECT_EQ(handle.error().path(), fs::path(name));
  }
  // A name the list cannot hold is refused and does not block later names.
  IoResult<void> not_utf8 = dir.register_file_as_managed("\xFF.idx");
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().kind(), IoError::Kind::kInvalidData);
  EXPECT_FALSE(dir.open_write("\xFF.idx").ok());
  EXPECT_EQ(managed_list_text(), std::nullopt);
  // Had the refused name entered the set, this save would fail as well, since the whole set is
  // written each time.
  ASSERT_TRUE(dir.register_file_as_managed("ok.idx").ok());
  EXPECT_EQ(managed_list_text(), "[\"ok.idx\"]\n");

  // The leading dot makes this name unmanaged, so registration passes it over with success; the
  // refusal comes from the wrapped directory's open_write.
  auto up = dir.open_write("../escaped");
  ASSERT_FALSE(up.ok());
  EXPECT_FALSE(fs::exists(base_ / "escaped"));
  EXPECT_EQ(dir.list_managed_files(), ManagedPaths{"ok.idx"});
}

TEST_F(ManagedDirectoryTest, WrapReadsTheListBack) {
  struct Case {
    const char* name;
    std::string content;
    bool present;
    ManagedPaths expected;
  };
  const std::vector<Case> cases = {
      {"missing", "", false, {}},
      {"empty array", "[]\n", true, {}},
      {"duplicates count once", "[\"a\",\"b\",\"a\"]\n", true, {"a", "b"}},
      {"white space around", " \n\t[ \"x\" ,\"y\"]\r\n ", true, {"x", "y"}},
      {"escapes", "[\"q\\\"\\u0041\"]", true, {"q\"A"}},
      {"bytes that are not UTF-8 become U+FFFD", "[\"a\xff\"]", true, {"a\xEF\xBF\xBD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears the previous case's list, so a case marked as not present finds no file; the error
    // code is ignored because there may be nothing to remove.
    fs::remove(folder_ / MANAGED_FILEPATH, ec);
    if (c.present) put_raw(MANAGED_FILEPATH, bytes_of(c.content));
    auto dir = wrap();
    ASSERT_TRUE(dir.ok()) << dir.error().to_string();
    EXPECT_EQ(dir->list_managed_files(), c.expected);
  }
}

TEST_F(ManagedDirectoryTest, WrapRefusesAListThatIsCorruptOrNamesPathsOutsideTheFolder) {
  const std::string prefix =
      "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file ";
  struct Case {
    std::string content;
    std::string expected;
  };
  // Columns count from 1: in ["a"] x the stray x is character 7, after five characters of array
  // and a space. Empty text has no character to point at, hence column 0. In ["ok","/abs"] one bad
  // name is enough to refuse the list, the good one included.
  const std::vector<Case> cases = {
      {"{}", prefix + "cannot be deserialized: Error(\"invalid type: map, expected a sequence\", "
                      "line: 1, column: 1). .'"},
      {"[1]", prefix + "cannot be deserialized: Error(\"invalid type: integer `1`, expected a "
                       "string\", line: 1, column: 2). .'"},
      {"[\"a\"] x", prefix + "cannot be deserialized: Error(\"trailing characters\", line: 1, "
                             "column: 7). .'"},
      {"", prefix + "cannot be deserialized: Error(\"EOF while parsing a value\", line: 1, "
                    "column: 0). .'"},
      {"[\"../../etc/passwd\"]",
       prefix + "lists \"../../etc/passwd\", which is not a plain file name inside the "
                "directory. .'"},
      {"[\"ok\",\"/abs\"]",
       prefix + "lists \"/abs\", which is not a plain file name inside the directory. .'"},
      {"[\"a/b\"]", prefix + "lists \"a/b\", which is not a plain file name inside the "
                             "directory. .'"},
      {"[\"\"]", prefix + "lists \"\", which is not a plain file name inside the directory. .'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    put_raw(MANAGED_FILEPATH, bytes_of(c.content));
    auto dir = wrap();
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().kind(), FulmexError::Kind::kDataCorruption);
    ASSERT_NE(dir.error().data_corruption(), nullptr);
    EXPECT_EQ(dir.error().data_corruption()->filepath, fs::path(".managed.json"));
    EXPECT_EQ(dir.error().to_string(), c.expected);
  }
}

TEST_F(ManagedDirectoryTest, WrittenFilesReadBackWithoutTheirFooter) {
  ManagedDirectory dir = managed();
  const std::string body = "0123456789";
  write_file(dir, "body.idx", body);
  write_file(dir, "empty.idx", "");

  auto read = dir.open_read("body.idx");
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(text_of(*read), body);
  auto handle = dir.get_file_handle("body.idx");
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ((*handle)->len(), body.size());

  // Underneath, the footer follows the body directly.
  auto raw = mmap_->atomic_read("body.idx");
  ASSERT_TRUE(raw.ok());
  // The file on disk is the body, a JSON record with version and checksum, then two 32-bit
  // numbers: the record's length and the magic.
  const std::string record =
      "{\"version\":{\"major\":0,\"minor\":25,\"patch\":0,\"index_format_version\":7},\"crc\":" +
      std::to_string(crc32_update(0, bytes_of(body))) + "}";
  std::vector<uint8_t> expected = bytes_of(body + record);
  for (uint32_t v : {static_cast<uint32_t>(record.size()), kFooterMagic}) {
    // Shifts of 0, 8, 16 and 24 put the lowest byte first, so a length of 77 becomes 77, 0, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) expected.push_back(static_cast<uint8_t>(v >> shift));
  }
  EXPECT_EQ(*raw, expected);

  auto empty_raw = mmap_->atomic_read("empty.idx");
  ASSERT_TRUE(empty_raw.ok());
  // With no body the checksum is the single digit 0, which makes the record 77 characters; the
  // length and the magic add 4 bytes each, giving 85.
  EXPECT_EQ(empty_raw->size(), 85u);
  auto empty = dir.open_read("empty.idx");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->len(), 0u);
}

TEST_F(ManagedDirectoryTest, UnterminatedFileHasItsBytesButIsNotReadable) {
  ManagedDirectory dir = managed();
  {
    // The handle goes out of scope without being terminated: its bytes reach the file, its footer
    // does not.
    auto handle = dir.open_write("partial.idx");
    ASSERT_TRUE(handle.ok());
    ASSERT_TRUE(handle->write_all(bytes_of("hello")).ok());
  }
  auto raw = mmap_->atomic_read("partial.idx");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(text_of(*raw), "hello");

  auto read = dir.open_read("partial.idx");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind(), OpenReadError::Kind::kIoError);
  EXPECT_EQ(read.error().path(), fs::path("partial.idx"));
  // Five bytes have room for the 4-byte magic but not for the 8 bytes of length and magic, so the
  // size is what gets reported.
  EXPECT_EQ(read.error().io_error()->to_string(),
            "File corrupted. The file is smaller than it's footer bytes (len=8).");
  EXPECT_FALSE(dir.get_file_handle("partial.idx").ok());

  // A longer unfinished body shows no magic at its end.
  {
    auto handle = dir.open_write("long.idx");
    ASSERT_TRUE(handle.ok());
    ASSERT_TRUE(handle->write_all(std::vector<uint8_t>(20000, 'x')).ok());
  }
  auto long_read = dir.open_read("long.idx");
  ASSERT_FALSE(long_read.ok());
  EXPECT_EQ(long_read.error().io_error()->kind(), IoError::Kind::kInvalidData);
}

TEST_F(ManagedDirectoryTest, FootersOfOtherVersionsOrBrokenTailsAreRefused) {
  ManagedDirectory dir = managed();
  // Builds a footed file by hand with a chosen format and magic. The stored checksum is a plain 0:
  // open_read does not compare it with the body, so the readable cases still pass.
  auto footed = [](uint32_t format, uint32_t magic) {
    const std::string record = "{\"version\":{\"major\":0,\"minor\":13,\"patch\":1,"
                               "\"index_format_version\":" + std::to_string(format) +
                               "},\"crc\":0}";
    std::vector<uint8_t> out = bytes_of("body" + record);
    for (uint32_t v : {static_cast<uint32_t>(record.size()), magic}) {
      for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<std::string> error;  // FulmexError text; nullopt: readable
  };
  // Formats 4 and 7 are the ends of the accepted range, 3 and 8 the nearest values outside it. The
  // "0.13.x" in the messages comes from the version 0.13.1 in the planted record, while the
  // library's own format is 7.
  const std::vector<Case> cases = {
      {"format 4", footed(4, kFooterMagic), std::nullopt},
      {"format 7", footed(7, kFooterMagic), std::nullopt},
      {"format 3", footed(3, kFooterMagic),
       "Failed to open file for read: 'IncompatibleIndex(Library version: 7, index version: 3. "
       "Change fulmex to a version compatible with index format 3 (e.g. 0.13.x) and rebuild "
       "your project.)'"},
      {"format 8", footed(8, kFooterMagic),
       "Failed to open file for read: 'IncompatibleIndex(Library version: 7, index version: 8. "
       "Change fulmex to a version compatible with index format 8 (e.g. 0.13.x) and rebuild "
       "your project.)'"},
      {"bad magic", footed(7, 1338), "Footer magic byte mismatch."},
      {"three bytes", bytes_of("abc"), "The file is smaller than 4 bytes (len=3)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(folder_ / "f.idx", ec);
    put_raw("f.idx", c.bytes);
    auto read = dir.open_read("f.idx");
    if (!c.error) {
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      EXPECT_EQ(text_of(*read), "body");
      continue;
    }
    ASSERT_FALSE(read.ok());
    const std::string text = FulmexError(read.error()).to_string();
    EXPECT_NE(text.find(*c.error), std::string::npos) << text;
    // The version error is built without a path, so only I/O errors are asked for one.
    if (read.error().kind() == OpenReadError::Kind::kIoError) {
      EXPECT_EQ(read.error().path(), fs::path("f.idx"));
    }
  }
}

TEST_F(ManagedDirectoryTest, FailedCreationAndFailedSaveKeepTheName) {
  ManagedDirectory dir = managed();
  write_file(dir, "a.idx", "1");
  // The name is recorded first and stays when the creation fails.
  ASSERT_TRUE(mmap_->atomic_write("taken.idx", bytes_of("x")).ok());
  // The file was planted below the managed directory, so its name is new to the set: it is
  // recorded and saved, and only then does creation fail because the file exists.
  auto again = dir.open_write("taken.idx");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), OpenWriteError::Kind::kFileAlreadyExists);
  EXPECT_EQ(managed_list_text(), "[\"a.idx\",\"taken.idx\"]\n");

  // From here the save fails after "b.idx" has entered the set. open_write returns before creating
  // the file, so the name is held only in memory.
  calls_->fail_atomic_write = true;
  auto failed = dir.open_write("b.idx");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), OpenWriteError::Kind::kIoError);
  EXPECT_EQ(failed.error().to_string(),
            "IoError 'Custom { kind: Other, error: \"disk full\" }' while opening file for write: "
            "'b.idx'.");
  EXPECT_FALSE(fs::exists(folder_ / "b.idx"));
  calls_->fail_atomic_write = false;

  // Saving writes the whole set, so registering "c.idx" also puts the "b.idx" left from the failed
  // save on disk.
  ASSERT_TRUE(dir.register_file_as_managed("c.idx").ok());
  EXPECT_EQ(managed_list_text(), "[\"a.idx\",\"b.idx\",\"c.idx\",\"taken.idx\"]\n");

  // A new wrap over the same folder sees the same list.
  auto reopened = wrap();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->list_managed_files(), (ManagedPaths{"a.idx", "b.idx", "c.idx", "taken.idx"}));
}

TEST_F(ManagedDirectoryTest, CopiesShareTheSet) {
  ManagedDirectory dir = managed();
  ManagedDirectory copy(dir);
  std::unique_ptr<Directory> boxed = dir.box_clone();
  write_file(copy, "x.idx", "x");
  ASSERT_TRUE(boxed->atomic_write(META_FILEPATH, bytes_of("{}")).ok());
  EXPECT_EQ(dir.list_managed_files(), (ManagedPaths{"meta.json", "x.idx"}));
  // The name added through the copy was the set's first; the boxed clone then found the shared set
  // filled, so it did not sync again.
  EXPECT_EQ(calls_->syncs, 1);
  EXPECT_EQ(dir.debug_string(), "ManagedDirectory { directory: " + mmap_->debug_string() +
                                    ", meta_informations: {\"meta.json\", \"x.idx\"} }");
}

TEST_F(ManagedDirectoryTest, StaleFilesAreDeletedAndLeaveTheList) {
  ManagedDirectory dir = managed();
  write_file(dir, "live.idx", "1");
  write_file(dir, "stale.idx", "2");
  ASSERT_TRUE(dir.atomic_write(META_FILEPATH, bytes_of("{}")).ok());
  // Recorded without a file, as after a crash between recording and creating.
  ASSERT_TRUE(dir.register_file_as_managed("never-created.idx").ok());
  const int syncs_before = calls_->syncs;

  // The callback names what to keep. "meta.json" has to be in it, because it is recorded too and
  // would otherwise be deleted.
  auto gc = dir.remove_stale_files([] {
    return std::set<fs::path>{"meta.json", "live.idx"};
  });
  ASSERT_TRUE(gc.ok()) << gc.error().to_string();
  std::set<fs::path> deleted(gc->deleted.begin(), gc->deleted.end());
  EXPECT_EQ(deleted, (std::set<fs::path>{"stale.idx", "never-created.idx"}));
  EXPECT_TRUE(gc->failed.empty());
  EXPECT_FALSE(fs::exists(folder_ / "stale.idx"));
  EXPECT_TRUE(fs::exists(folder_ / "live.idx"));
  EXPECT_EQ(managed_list_text(), "[\"live.idx\",\"meta.json\"]\n");
  // Both removed names share one folder sync, made before the shorter list is saved.
  EXPECT_EQ(calls_->syncs, syncs_before + 1);

  // Nothing stale: nothing deleted, nothing saved.
  const int writes_before = calls_->atomic_writes;
  auto idle = dir.remove_stale_files([] {
    return std::set<fs::path>{"meta.json", "live.idx"};
  });
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(idle->deleted.empty());
  // With nothing deleted the last step is skipped, so the list is not written again.
  EXPECT_EQ(calls_->atomic_writes, writes_before);
}

}  // namespace
}  // namespace fulmex::directory
