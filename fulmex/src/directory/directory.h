// `Directory`: the one object through which every file of an index is
// created, read, replaced, deleted, locked and watched. It hides where the
// files live.
//
// Paths given to any operation are relative to the directory's root and must
// be a single file name (path_check.h); anything else is refused before the
// file system is touched, with the operation's I/O error kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "fulmex/common/io_error.h"
#include "fulmex/ownedbytes/file_handle.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/directory/lock.h"
#include "fulmex/src/directory/watch.h"
#include "fulmex/src/directory/write_handle.h"
#include "fulmex/src/error/directory_error.h"
#include "fulmex/src/error/fulmex_error.h"

namespace fulmex::directory {

// The index metadata, replaced as a whole on every commit.
inline constexpr const char* META_FILEPATH = "meta.json";
// The list of files the managed directory created.
inline constexpr const char* MANAGED_FILEPATH = ".managed.json";

template <typename T, typename E>
using DirResult = vorn::base::Result<T, E>;

class Directory;

class DirectoryClone {
 public:
  virtual ~DirectoryClone() = default;
  // A new boxed directory on the same files and the same shared state
  // (caches, watcher, managed-file set); that state ends with the last clone.
  virtual std::unique_ptr<Directory> box_clone() const = 0;
};

// Objects are shared between threads and may be called from any thread at
// the same time.
class Directory : public DirectoryClone {
 public:
  // A one-line description, e.g. MmapDirectory("/data/idx").
  virtual std::string debug_string() const = 0;

  // A shared handle over the file's content. The handle stays readable for
  // as long as it is held, even after the file is deleted or replaced.
  virtual DirResult<std::shared_ptr<const ownedbytes::FileHandle>, OpenReadError>
  get_file_handle(const std::filesystem::path& path) const = 0;

  // A slice over the file's whole content. By default: `get_file_handle`,
  // then [0, length of the handle). Valid as the handle is.
  virtual DirResult<ownedbytes::FileSlice, OpenReadError> open_read(
      const std::filesystem::path& path) const;

  // Removes the file. A missing file is kFileDoesNotExist. (Spelled
  // delete_file: `delete` is a keyword.)
  virtual DirResult<void, DeleteError> delete_file(const std::filesystem::path& path) const = 0;

  // Whether the file is present; a missing file is false, not an error.
  virtual DirResult<bool, OpenReadError> exists(const std::filesystem::path& path) const = 0;

  // Creates a new file; a name can be created only once (an existing name is
  // kFileAlreadyExists). The file is complete only once the handle's
  // `terminate_ref` succeeded.
  virtual DirResult<WriteHandle, OpenWriteError> open_write(
      const std::filesystem::path& path) const = 0;

  // Announces files that are about to be created with `open_write`, so that
  // a directory which records its files before creating them can record a
  // whole group with one durable save instead of one save per file. The
  // default does nothing; `open_write` records what was not announced.
  virtual common::IoResult<void> prepare_writes(std::span<const std::filesystem::path> paths) const {
    (void)paths;
    return {};
  }

  // The whole file as a byte vector, for small files replaced as a whole.
  // Never involves a footer.
  virtual DirResult<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const = 0;

  // Replaces the file with `bytes` so that readers see either the old or the
  // new content, never a mixture. Never involves a footer.
  virtual common::IoResult<void> atomic_write(const std::filesystem::path& path,
                                              std::span<const uint8_t> bytes) const = 0;

  // Makes the folder's entries (creations, renames, deletions) durable.
  virtual common::IoResult<void> sync_directory() const = 0;

  // Acquires the lock file of `request`; a blocking request waits until the
  // lock is free, a non-blocking one fails at once with kLockBusy.
  virtual DirResult<HeldLock, LockError> acquire_lock(const LockRequest& request) const = 0;

  // Registers `callback` to be called after every change of meta.json, for as
  // long as the returned subscription lives.
  virtual Result<WatchSubscription> watch(WatchCallback callback) const = 0;
};

}  // namespace fulmex::directory
