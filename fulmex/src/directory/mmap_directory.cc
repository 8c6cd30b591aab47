/*
 * Implements the directory operations with POSIX calls on names directly inside one canonical root
 * folder. Methods that take a name check it first, then join it to the root. Reads through
 * get_file_handle go by way of a cache of weak map pointers, which copies share in
 * MmapDirectoryInner under cache_lock; the other file operations go straight to the file system
 * and leave that cache alone. Replacing a file follows a fixed order: write and sync a temporary
 * file, rename it, sync the folder. A lock lives exactly as long as the descriptor held by its
 * ReleaseLockFile.
 */
#include "fulmex/src/directory/mmap_directory.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "fulmex/src/directory/file_watcher.h"
#include "fulmex/src/directory/path_check.h"
#include "fulmex/src/directory/safe_file_writer.h"
#include "fulmex/src/error/debug_text.h"

namespace fulmex::directory {

namespace fs = std::filesystem;
using common::IoError;
using common::IoResult;
using ownedbytes::FileHandle;
using ownedbytes::OwnedBytes;
using ownedbytes::OwnedBytesHandle;

namespace {

spdlog::logger& logger() { return vorn::base::log::target("fulmex::directory::mmap_directory"); }

// Must be called straight after the failing call, since a later system call may change errno. Used
// in a return statement it still works beside an FdGuard: the error value is built before the
// guard's destructor runs close.
IoError last_os_error() { return IoError::from_errno(errno); }

// Closes a descriptor when the scope ends unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, which makes the destructor do nothing; the caller now has to close the
  // descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A read-only shared map of one whole file; unmapped with the last reader.
class MmapArc {
 public:
  MmapArc(void* addr, size_t len) : addr_(addr), len_(len) {}
  MmapArc(const MmapArc&) = delete;
  MmapArc& operator=(const MmapArc&) = delete;
  ~MmapArc() { ::munmap(addr_, len_); }
  // The span does not keep the map alive. It is valid only while this object exists, which is why
  // handle_over passes the owning pointer along with it.
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(addr_), len_}; }

 private:
  void* addr_;
  size_t len_;
};

// Gives a reader its own handle over a shared map. The handle's bytes carry the shared pointer, so
// the map is removed only after the last such reader lets go.
std::shared_ptr<const FileHandle> handle_over(const std::shared_ptr<const MmapArc>& map) {
  return std::make_shared<const OwnedBytesHandle>(OwnedBytes(map, map->bytes()));
}

// The lock of a HeldLock of this directory: closing the file frees the flock.
class ReleaseLockFile final : public LockHolder {
 public:
  ReleaseLockFile(int fd, fs::path lock_path) : fd_(fd), lock_path_(std::move(lock_path)) {}
  ~ReleaseLockFile() override {
    logger().debug("Releasing lock {}", path_debug(lock_path_));
    ::close(fd_);
  }

 private:
  int fd_;
  fs::path lock_path_;
};

// Builds ".tmp" plus six random characters. The alphabet has 62 characters and sizeof also counts
// the closing NUL, giving 63; the distribution includes its upper bound, so 63 - 2 = 61 is the
// last valid index. The generator is per thread, so concurrent writers need no lock. Names may
// still collide, and the caller has to handle that.
std::string random_tmp_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
  return name;
}

// Syncs the folder's own entries, which is what makes a rename inside it durable. Syncing a file
// does not cover the name that points to it.
IoResult<void> sync_folder(const fs::path& folder) {
  FdGuard fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_os_error();
  return sync_file_data(fd.get());
}

}  // namespace

class MmapDirectoryInner {
 public:
  // The parameter hides the member of the same name and has been moved from by the time the
  // watcher is built, hence this->root. It also relies on root being declared before watcher,
  // because members are initialised in declaration order.
  explicit MmapDirectoryInner(fs::path root)
      : root(std::move(root)), watcher(this->root / META_FILEPATH) {}

  const fs::path root;
  // Taken only exclusively; held across open and map so one file is never
  // mapped twice by racing readers.
  std::mutex cache_lock;
  bool cache_broken = false;  // guarded by cache_lock
  // Weak entries: the cache alone never keeps a map alive.
  std::unordered_map<std::string, std::weak_ptr<const MmapArc>> cache;  // guarded by cache_lock
  // Idle until the first watch; stopped when the last copy goes.
  FileWatcher watcher;
};

DirResult<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const fs::path& path) {
  struct stat st{};
  // Any failure to examine the path counts as absent, EACCES included.
  if (::stat(path.c_str(), &st) != 0) return OpenDirectoryError::does_not_exist(path);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return OpenDirectoryError::from_io(IoError::from_errno(ec.value()), path);
  // Examines the resolved path, so a link to a folder is accepted and a link to a plain file is
  // refused.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return OpenDirectoryError::not_a_directory(path);
  }
  return MmapDirectory(std::make_shared<MmapDirectoryInner>(std::move(canonical)));
}

const fs::path& MmapDirectory::root() const { return inner_->root; }

size_t MmapDirectory::num_mapped_files() const {
  std::lock_guard lock(inner_->cache_lock);
  size_t live = 0;
  // Entries whose map is gone stay until their name is read again, so the size of the cache may
  // exceed the number of live maps.
  for (const auto& [_, map] : inner_->cache) live += map.expired() ? 0 : 1;
  return live;
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::debug_string() const {
  return fmt::format("MmapDirectory({})", path_debug(inner_->root));
}

// Looks up the name, and on a miss opens, measures and maps the file, all under one lock. The
// lookup goes by path alone: while a reader still holds a map, later calls get that same map even
// if the file has since been replaced.
DirResult<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const fs::path& path) const {
  logger().debug("Open Read {}", path_debug(path));
  // Has to come before the join below: joining an absolute path with / discards the root, and ".."
  // would lead out of the folder.
  if (auto valid = check_file_name(path); !valid.ok()) {
    return OpenReadError::from_io(std::move(valid).error(), path);
  }
  // Taken outside the try block, so it is still held when the catch block sets cache_broken.
  std::lock_guard lock(inner_->cache_lock);
  if (inner_->cache_broken) {
    return OpenReadError::from_io(
        IoError(IoError::Kind::kOther,
                fmt::format("Failed to acquired write lock on mmap cache while reading {}",
                            path_debug(path))),
        path);
  }
  try {
    const fs::path full_path = inner_->root / path;
    const std::string key = full_path.native();
    if (auto it = inner_->cache.find(key); it != inner_->cache.end()) {
      // lock() tests and keeps the map in one step. Asking expired() first would leave a gap in
      // which the last reader could release it.
      if (std::shared_ptr<const MmapArc> live = it->second.lock()) return handle_over(live);
      inner_->cache.erase(it);
    }
    // The guard closes the descriptor on return; a mapping stays valid without it.
    FdGuard fd(::open(full_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ENOENT) return OpenReadError::file_does_not_exist(full_path);
      return OpenReadError::from_io(last_os_error(), full_path);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return OpenReadError::from_io(last_os_error(), full_path);
    if (st.st_size == 0) {
      // A map cannot have length 0.
      return std::shared_ptr<const FileHandle>(
          std::make_shared<const OwnedBytesHandle>(OwnedBytes::empty()));
    }
    const auto len = static_cast<size_t>(st.st_size);
    void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (addr == MAP_FAILED) return OpenReadError::from_io(last_os_error(), full_path);
    auto map = std::make_shared<const MmapArc>(addr, len);
    // Reached only after mapping succeeded, so failed opens leave no entry. The local pointer
    // keeps the map alive until the handle shares it.
    inner_->cache[key] = map;
    return handle_over(map);
  } catch (const std::exception& e) {
    // Whatever threw may have left the cache half-updated; refuse to trust
    // it from now on, as the other operations do not depend on it.
    inner_->cache_broken = true;
    return OpenReadError::from_io(
        IoError(IoError::Kind::kOther, fmt::format("mmap cache update failed: {}", e.what())),
        path);
  }
}

DirResult<void, DeleteError> MmapDirectory::delete_file(const fs::path& path) const {
  if (auto valid = check_file_name(path); !valid.ok()) {
    return DeleteError::from_io(std::move(valid).error(), path);
  }
  const fs::path full_path = inner_->root / path;
  // Removes only the name. The kernel keeps the content for as long as a map or descriptor refers
  // to it.
  if (::unlink(full_path.c_str()) != 0) {
    if (errno == ENOENT) return DeleteError::file_does_not_exist(path);
    return DeleteError::from_io(last_os_error(), path);
  }
  return {};
}

DirResult<bool, OpenReadError> MmapDirectory::exists(const fs::path& path) const {
  if (auto valid = check_file_name(path); !valid.ok()) {
    return OpenReadError::from_io(std::move(valid).error(), path);
  }
  const fs::path full_path = inner_->root / path;
  struct stat st{};
  if (::stat(full_path.c_str(), &st) == 0) return true;
  // Only ENOENT means absent. Other failures, such as a denied search of the folder, are errors,
  // so false is never a guess.
  if (errno == ENOENT) return false;
  return OpenReadError::from_io(last_os_error(), path);
}

DirResult<WriteHandle, OpenWriteError> MmapDirectory::open_write(const fs::path& path) const {
  logger().debug("Open Write {}", path_debug(path));
  if (auto valid = check_file_name(path); !valid.ok()) {
    return OpenWriteError::from_io(std::move(valid).error(), path);
  }
  const fs::path full_path = inner_->root / path;
  // O_EXCL makes the test for an existing file and the creation one step, so of two racing writers
  // only one gets the name.
  int fd = ::open(full_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return OpenWriteError::file_already_exists(path);
    return OpenWriteError::from_io(last_os_error(), path);
  }
  return WriteHandle(std::make_unique<SafeFileWriter>(fd));
}

DirResult<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    const fs::path& path) const {
  if (auto valid = check_file_name(path); !valid.ok()) {
    return OpenReadError::from_io(std::move(valid).error(), path);
  }
  const fs::path full_path = inner_->root / path;
  FdGuard fd(::open(full_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return OpenReadError::file_does_not_exist(path);
    return OpenReadError::from_io(last_os_error(), path);
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[16384];
  while (true) {
    // A read may return fewer bytes than asked, so only 0 means the end. A file of 20000 bytes can
    // arrive as 16384, then 3616, then 0.
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpenReadError::from_io(last_os_error(), path);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

IoResult<void> MmapDirectory::atomic_write(const fs::path& path,
                                           std::span<const uint8_t> bytes) const {
  logger().debug("Atomic Write {}", path_debug(path));
  VORN_RETURN_IF_ERROR(check_file_name(path));
  const fs::path full_path = inner_->root / path;
  const fs::path folder = full_path.parent_path();
  if (folder.empty() || folder == full_path) {
    return IoError(IoError::Kind::kInvalidInput,
                   fmt::format("Path {} does not have parent directory.", path_debug(full_path)));
  }

  constexpr int kMaxNameAttempts = 64;
  fs::path tmp_path;
  int tmp_fd = -1;
  for (int attempt = 0; attempt < kMaxNameAttempts && tmp_fd < 0; ++attempt) {
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    tmp_path = folder / random_tmp_name();
    tmp_fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name collision is worth another try; other errors would most likely repeat.
    if (tmp_fd < 0 && errno != EEXIST) return last_os_error();
  }
  if (tmp_fd < 0) {
    return IoError(IoError::Kind::kAlreadyExists, "too many temporary files exist");
  }

  // The error macros return from this lambda, not from atomic_write, so the failures in it all
  // reach the cleanup below.
  IoResult<void> written = [&]() -> IoResult<void> {
    {
      SafeFileWriter writer(tmp_fd);
      VORN_RETURN_IF_ERROR(writer.write_all(bytes));
      VORN_RETURN_IF_ERROR(writer.terminate_ref());
    }
    // Comes after the sync of the content, or a crash could leave the target's name on incomplete
    // data. Rename swaps the name in one step, so readers see the old file or the new one.
    if (::rename(tmp_path.c_str(), full_path.c_str()) != 0) return last_os_error();
    return {};
  }();
  if (!written.ok()) {
    ::unlink(tmp_path.c_str());
    return written;
  }
  // A rename is only durable once its folder is synced: without this a
  // crash could bring back the old file after the caller saw success.
  return sync_folder(folder);
}

IoResult<void> MmapDirectory::sync_directory() const { return sync_folder(inner_->root); }

DirResult<HeldLock, LockError> MmapDirectory::acquire_lock(const LockRequest& request) const {
  if (auto valid = check_file_name(request.lock_path); !valid.ok()) {
    return LockError::from_io(std::move(valid).error());
  }
  const fs::path full_path = inner_->root / request.lock_path;
  // There is no O_EXCL, since a lock file left from earlier use is normal. The flock, not the
  // file's existence, says whether the lock is held.
  FdGuard fd(::open(full_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return LockError::from_io(last_os_error());
  if (request.blocking) {
    // A signal can interrupt the wait, which is not a failure, so the call is repeated.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return LockError::from_io(last_os_error());
    }
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return LockError::lock_busy();
  }
  // Ownership of the descriptor moves to the holder. Without release() the guard would close it on
  // return and free the lock at once.
  return HeldLock(std::make_unique<ReleaseLockFile>(fd.release(), request.lock_path));
}

Result<WatchSubscription> MmapDirectory::watch(WatchCallback callback) const {
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace fulmex::directory
