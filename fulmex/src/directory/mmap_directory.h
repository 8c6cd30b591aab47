// `MmapDirectory`: the directory over one existing local folder. Files are
// read through read-only shared memory maps that all readers of a file
// share, written through plain writes ending in a durable sync, replaced
// through a temporary file and a rename, and locked with whole-file
// advisory locks bound to the open file (so a second lock fails even within
// one process).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "fulmex/src/directory/directory.h"
#include "fulmex/src/error/directory_error.h"

namespace fulmex::directory {

class MmapDirectoryInner;

// A shared pointer to one inner state: copies and `box_clone` share the root,
// the map cache and the meta.json watcher; the state ends with the last
// copy. Maps handed out stay valid until their readers release them, even
// after that.
//
// Error paths: errors of `get_file_handle` about the file itself carry the
// absolute path; every other error carries the relative path the caller
// gave (the lock path for locks).
class MmapDirectory final : public Directory {
 public:
  // Opens the folder `path` (symbolic links resolved; nothing is read or
  // created on disk). A path that cannot be examined is kDoesNotExist, one
  // that is not a folder kNotADirectory, a failed resolution kIoError; all
  // with the path as given.
  static DirResult<MmapDirectory, OpenDirectoryError> open(const std::filesystem::path& path);

  // The canonical absolute root.
  const std::filesystem::path& root() const;
  // How many files the cache currently holds a live map for (diagnostics).
  size_t num_mapped_files() const;

  std::unique_ptr<Directory> box_clone() const override;
  // MmapDirectory("<root>") with the root in its debug form.
  std::string debug_string() const override;

  // Shares the live map of the file, or maps it anew; an empty file gives an
  // empty in-memory handle and is never mapped or cached.
  DirResult<std::shared_ptr<const ownedbytes::FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override;
  // Existing maps of the file stay readable until released.
  DirResult<void, DeleteError> delete_file(const std::filesystem::path& path) const override;
  DirResult<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  // Creates the file exclusively (mode 0666 before the umask). The folder is
  // not synced.
  DirResult<WriteHandle, OpenWriteError> open_write(
      const std::filesystem::path& path) const override;
  // Reads the file into a new vector; nothing is mapped or cached.
  DirResult<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override;
  // Writes a temporary ".tmp" file beside the target, syncs it, renames it
  // over the target and then syncs the folder so the replacement itself
  // survives a crash. On a failure before the rename the target is unchanged
  // and the temporary file is removed.
  common::IoResult<void> atomic_write(const std::filesystem::path& path,
                                      std::span<const uint8_t> bytes) const override;
  common::IoResult<void> sync_directory() const override;
  // Opens (creating, never truncating) the lock file and takes an exclusive
  // flock. A non-blocking request fails with kLockBusy on any lock failure.
  // The lock file stays in the folder after release.
  DirResult<HeldLock, LockError> acquire_lock(const LockRequest& request) const override;
  // Registers `callback` with this directory's meta.json watcher, whose
  // polling thread starts with the first call and stops with the last copy
  // of the directory (file_watcher.h). Fails only when that thread cannot
  // be started.
  Result<WatchSubscription> watch(WatchCallback callback) const override;

 private:
  explicit MmapDirectory(std::shared_ptr<MmapDirectoryInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<MmapDirectoryInner> inner_;
};

}  // namespace fulmex::directory
