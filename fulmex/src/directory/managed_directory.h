// `ManagedDirectory`: the directory the whole engine works on. It wraps
// another directory, records the name of every file it creates in
// ".managed.json" before the file exists (so garbage collection can find
// every engine file and nothing else), ends every file written through
// `open_write` with the common footer, and strips and checks that footer on
// reading.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "fulmex/src/directory/directory.h"
#include "fulmex/src/directory/managed_paths.h"
#include "fulmex/src/error/fulmex_error.h"

namespace fulmex::directory {

// The outcome of one garbage collection.
struct GarbageCollectionResult {
  std::vector<std::filesystem::path> deleted;  // removed now, or already missing
  std::vector<std::filesystem::path> failed;   // could not be removed; still managed
};

// Copies (and `box_clone`) share the managed-file set; each owns its own
// clone of the wrapped directory. Thread-safe: registrations and collections
// take the set's lock exclusively, listing takes it shared.
//
// Which names are recorded: all except those that are valid UTF-8, not empty
// and begin with "." (lock files, ".managed.json" itself, temporary files).
// Recorded names must be plain file names (path_check.h); another name is
// refused before anything is recorded or created.
class ManagedDirectory final : public Directory {
 public:
  // Takes over `directory` (must not be null) and reads its ".managed.json";
  // a missing file gives an empty set. A file that does not parse, or names
  // something other than a plain file name, is DataCorruption in
  // ".managed.json"; a read failure is OpenReadError (IncompatibleIndex as
  // such).
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // A clone of the wrapped directory sharing this one's managed set.
  ManagedDirectory(const ManagedDirectory& other);
  ManagedDirectory(ManagedDirectory&&) noexcept = default;
  ManagedDirectory& operator=(const ManagedDirectory&) = delete;
  ManagedDirectory& operator=(ManagedDirectory&&) noexcept = default;

  // Records `path` unless it is not managed (above) or already recorded, and
  // saves the whole set as ".managed.json"; the very first recorded name
  // also syncs the folder so that the new list itself is durable. A failed
  // save keeps the name in memory (the next save writes it). A name that is
  // not a plain file name is kInvalidInput, one that is not valid UTF-8
  // kInvalidData; neither is recorded.
  common::IoResult<void> register_file_as_managed(const std::filesystem::path& path) const;
  // The same for several names with at most one save: every name is checked
  // first, and none is recorded when one of them is refused.
  common::IoResult<void> register_files_as_managed(std::span<const std::filesystem::path> paths) const;

  // A copy of the recorded names, taken under the shared lock.
  ManagedPaths list_managed_files() const;

  // The directory side of garbage collection. Under the set's shared lock and
  // the blocking META_LOCK it asks `living_files` what to keep and lists
  // every other recorded name; with both released it deletes those files
  // (a missing one counts as deleted); then, if anything was deleted, it
  // drops those names from the set, syncs the folder and saves the set, all
  // under the exclusive lock. The lock failure is LockFailure (nothing
  // deleted); a failed sync or save is IoError (the names are already gone
  // from memory and the next save writes the smaller set).
  Result<GarbageCollectionResult> remove_stale_files(
      const std::function<std::set<std::filesystem::path>()>& living_files) const;

  // The wrapped directory; valid while this object lives.
  const Directory& inner() const { return *directory_; }

  std::unique_ptr<Directory> box_clone() const override;
  // ManagedDirectory { directory: <wrapped debug form>, meta_informations:
  // {"a", "b"} }.
  std::string debug_string() const override;

  // The body of the footed file as one handle (see open_read).
  DirResult<std::shared_ptr<const ownedbytes::FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  // The file's body, footer removed. A footer that is missing or malformed is
  // kIoError with the footer's error and `path`; an index format outside
  // [4, 7] is kIncompatibleIndex. The body's checksum is not compared (see
  // footer.h verify_crc). Valid as the wrapped directory's slice is.
  DirResult<ownedbytes::FileSlice, OpenReadError> open_read(
      const std::filesystem::path& path) const override;
  // Forwarded; the name stays recorded (garbage collection drops it).
  DirResult<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  DirResult<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  // Records the name first (a failure is kIoError with `path`; the record
  // stays even when the creation then fails), then creates the file through
  // the wrapped directory (its errors unchanged). Terminating the handle
  // appends the footer and makes the file durable; a handle dropped before
  // that leaves a file without footer, which open_read refuses.
  DirResult<WriteHandle, OpenWriteError> open_write(
      const std::filesystem::path& path) const override;
  common::IoResult<void> prepare_writes(std::span<const std::filesystem::path> paths) const override;
  // Forwarded; no footer.
  DirResult<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override;
  // Records the name first (its error returned), then forwards; no footer.
  common::IoResult<void> atomic_write(const std::filesystem::path& path,
                                      std::span<const uint8_t> bytes) const override;
  common::IoResult<void> sync_directory() const override;
  DirResult<HeldLock, LockError> acquire_lock(const LockRequest& request) const override;
  Result<WatchSubscription> watch(WatchCallback callback) const override;

 private:
  struct Shared {
    mutable std::shared_mutex lock;
    MetaInformation meta;  // guarded by lock
  };

  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<Shared> shared)
      : directory_(std::move(directory)), shared_(std::move(shared)) {}

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace fulmex::directory
