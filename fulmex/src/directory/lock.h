// Lock files of a directory: what to lock (`LockRequest`), the two locks the
// engine uses, and the owner of an acquired lock (`HeldLock`).
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

namespace fulmex::directory {

struct LockRequest {
  // Path of the lock file, relative to the directory's root.
  std::filesystem::path lock_path;
  // true: acquiring waits until the lock is free; false: it fails at once
  // when the lock is held.
  bool blocking = false;
};

namespace directory_lock {
// Both names begin with "." so the managed directory never records them.
// Held by the one index writer of a directory for its whole life; a second
// writer fails at once instead of queueing behind the first.
inline const LockRequest INDEX_WRITER_LOCK{".fulmex-writer.lock", false};
// Held by a searcher while it opens a commit's files and by garbage
// collection while it picks files to delete; each waits for the other.
inline const LockRequest META_LOCK{".fulmex-meta.lock", true};
}  // namespace directory_lock

// Whatever a directory implementation keeps alive to hold one lock; its
// destructor releases the lock.
class LockHolder {
 public:
  virtual ~LockHolder() = default;
};

// Owns one acquired lock: the lock lasts exactly as long as this object.
// Move-only; destroying (or assigning over) it releases the lock.
class HeldLock {
 public:
  // `holder` must not be null.
  explicit HeldLock(std::unique_ptr<LockHolder> holder) : holder_(std::move(holder)) {}
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) noexcept = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  std::unique_ptr<LockHolder> holder_;
};

}  // namespace fulmex::directory
