/*
 * Wraps another directory and keeps a set of the file names created through it, so that stale
 * files can later be found by name and deleted. Opening or atomically writing a file passes
 * through registration first, which saves a grown set before the wrapped directory creates
 * anything. Footed files are written through a proxy and handed back as a body slice once their
 * footer and format version pass. The set and its mutex live in one block that copies share, while
 * each copy has its own clone of the wrapped directory.
 */
#include "fulmex/src/directory/managed_directory.h"

#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "fulmex/common/panic.h"
#include "fulmex/src/directory/footer.h"
#include "fulmex/src/directory/footer_proxy.h"
#include "fulmex/src/directory/path_check.h"
#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/error/version.h"
#include "text/utf8.h"

namespace fulmex::directory {

namespace fs = std::filesystem;
using common::IoError;
using common::IoResult;
using ownedbytes::FileHandle;
using ownedbytes::FileSlice;

namespace {

spdlog::logger& logger() {
  return vorn::base::log::target("fulmex::directory::managed_directory");
}

// Empty names and names that are not valid UTF-8 count as managed although they cannot be
// recorded: that sends them on to the checks in registration, which refuse them. An unmanaged name
// is passed over with success instead, so ".tmpAbc123" is skipped but "" is an error.
bool is_managed(const fs::path& path) {
  const std::string& name = path.native();
  return name.empty() || name.front() != '.' || !vorn::system::text::is_valid_utf8(name);
}

// The body of a footed file, handed out where a whole handle is asked for.
class BodyHandle final : public FileHandle {
 public:
  explicit BodyHandle(FileSlice body) : body_(std::move(body)) {}
  uint64_t len() const override { return body_.len(); }
  std::string debug_string() const override { return body_.debug_string(); }
  common::IoResult<ownedbytes::OwnedBytes> read_bytes(ownedbytes::ByteRange range) const override {
    return body_.read_bytes_slice(range);
  }

 private:
  FileSlice body_;
};

}  // namespace

Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  if (!directory) common::panic("ManagedDirectory::wrap needs a directory");
  auto shared = std::make_shared<Shared>();
  DirResult<std::vector<uint8_t>, OpenReadError> bytes = directory->atomic_read(MANAGED_FILEPATH);
  if (bytes.ok()) {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    VORN_ASSIGN_OR_RETURN(shared->meta.managed_paths,
                          managed_directory::parse_managed_paths(text));
  } else {
    const OpenReadError& error = bytes.error();
    switch (error.kind()) {
      case OpenReadError::Kind::kFileDoesNotExist:
        // A folder used for the first time has no list yet; the set stays empty and the file
        // appears with the first recorded name.
        break;
      case OpenReadError::Kind::kIncompatibleIndex:
        return FulmexError::incompatible_index(*error.incompatibility());
      case OpenReadError::Kind::kIoError:
        return FulmexError(error);
    }
  }
  return ManagedDirectory(std::move(directory), std::move(shared));
}

// `other` must not be moved from, since its wrapped directory is dereferenced to be cloned.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& other)
    : directory_(other.directory_->box_clone()), shared_(other.shared_) {}

IoResult<void> ManagedDirectory::register_file_as_managed(const fs::path& path) const {
  return register_files_as_managed(std::span<const fs::path>(&path, 1));
}

// Works in two passes: the first checks names without the lock and returns at the first refusal,
// the second inserts. With {"s.store", "t/u.idx"} the second name fails before "s.store" has
// touched the set.
IoResult<void> ManagedDirectory::register_files_as_managed(std::span<const fs::path> names) const {
  bool any_managed = false;
  for (const fs::path& path : names) {
    if (!is_managed(path)) continue;
    VORN_RETURN_IF_ERROR(check_file_name(path));
    // Such a name could never be saved, and once in the set it would make
    // every later save fail too.
    if (!vorn::system::text::is_valid_utf8(path.native())) {
      return IoError(IoError::Kind::kInvalidData,
                     fmt::format("Path {} is not valid UTF-8 and cannot be recorded",
                                 path_debug(path)));
    }
    any_managed = true;
  }
  if (!any_managed) return {};
  // Held across the save as well as the insert. If it were released in between, two threads could
  // save in the opposite order and an older set would replace a newer one on disk.
  std::unique_lock lock(shared_->lock);
  ManagedPaths& paths = shared_->meta.managed_paths;
  const bool first = paths.empty();
  bool added = false;
  for (const fs::path& path : names) {
    if (is_managed(path) && paths.insert(path.native()).second) added = true;
  }
  // Names announced earlier cost no write here, so opening a file after prepare_writes does not
  // save the list again.
  if (!added) return {};
  VORN_RETURN_IF_ERROR(managed_directory::save_managed_paths(*directory_, paths));
  // Only the list's creation adds a folder entry; later saves replace it.
  if (first) VORN_RETURN_IF_ERROR(directory_->sync_directory());
  return {};
}

IoResult<void> ManagedDirectory::prepare_writes(std::span<const fs::path> paths) const {
  return register_files_as_managed(paths);
}

ManagedPaths ManagedDirectory::list_managed_files() const {
  std::shared_lock lock(shared_->lock);
  return shared_->meta.managed_paths;
}

// `living_files` runs while this thread holds the set's lock, so it must not register, list or
// print through this directory or a copy of it, which would take the same lock again.
Result<GarbageCollectionResult> ManagedDirectory::remove_stale_files(
    const std::function<std::set<fs::path>()>& living_files) const {
  logger().info("Garbage collect");
  std::vector<fs::path> stale;
  {
    // Registrations need this lock exclusively, so they wait until the stale names are picked. It
    // is kept while waiting for META_LOCK: code that holds META_LOCK must not register a managed
    // name, or the two would wait for each other.
    std::shared_lock read_lock(shared_->lock);
    DirResult<HeldLock, LockError> meta_lock = directory_->acquire_lock(directory_lock::META_LOCK);
    if (!meta_lock.ok()) {
      logger().error("Failed to acquire lock for GC");
      return FulmexError::lock_failure(meta_lock.error(), std::nullopt);
    }
    // Computed only now, under both locks: a file recorded later cannot be
    // taken for garbage, and a reader opening a commit cannot lose a file.
    const std::set<fs::path> living = living_files();
    for (const std::string& name : shared_->meta.managed_paths) {
      if (!living.contains(fs::path(name))) stale.emplace_back(name);
    }
  }
  GarbageCollectionResult result;
  for (const fs::path& path : stale) {
    DirResult<void, DeleteError> deleted = directory_->delete_file(path);
    if (deleted.ok()) {
      logger().info("Deleted {}", path_debug(path));
      result.deleted.push_back(path);
    } else if (deleted.error().kind() == DeleteError::Kind::kFileDoesNotExist) {
      // A name recorded for a file that was never created would otherwise be reported as failed
      // and stay in the list.
      result.deleted.push_back(path);
    } else {
      logger().error("Failed to delete {}", path_debug(path));
      result.failed.push_back(path);
    }
  }
  if (!result.deleted.empty()) {
    std::unique_lock write_lock(shared_->lock);
    ManagedPaths& paths = shared_->meta.managed_paths;
    // Erases name by name instead of storing a reduced copy: the lock was released during the
    // deletions, and names registered meanwhile must survive.
    for (const fs::path& path : result.deleted) paths.erase(path.native());
    // The deletions are synced before the shorter list is saved. In the other order a crash could
    // bring a deleted file back with no entry naming it, and collection looks only at recorded
    // names.
    if (IoResult<void> synced = directory_->sync_directory(); !synced.ok()) {
      return FulmexError(std::move(synced).error());
    }
    if (IoResult<void> saved = managed_directory::save_managed_paths(*directory_, paths);
        !saved.ok()) {
      return FulmexError(std::move(saved).error());
    }
  }
  return result;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::make_unique<ManagedDirectory>(*this);
}

std::string ManagedDirectory::debug_string() const {
  std::string set;
  {
    std::shared_lock lock(shared_->lock);
    for (const std::string& name : shared_->meta.managed_paths) {
      if (!set.empty()) set += ", ";
      set += debug_quoted(lossy_utf8(name));
    }
  }
  return fmt::format("ManagedDirectory {{ directory: {}, meta_informations: {{{}}} }}",
                     directory_->debug_string(), set);
}

DirResult<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const fs::path& path) const {
  VORN_ASSIGN_OR_RETURN(FileSlice body, open_read(path));
  return std::shared_ptr<const FileHandle>(std::make_shared<const BodyHandle>(std::move(body)));
}

DirResult<FileSlice, OpenReadError> ManagedDirectory::open_read(const fs::path& path) const {
  VORN_ASSIGN_OR_RETURN(FileSlice file, directory_->open_read(path));
  IoResult<std::pair<Footer, FileSlice>> split = Footer::extract_footer(file);
  if (!split.ok()) return OpenReadError::from_io(std::move(split).error(), path);
  auto& [footer, body] = *split;
  if (!is_readable_index_format(footer.version.index_format_version)) {
    return OpenReadError::incompatible_index(Incompatibility::version_mismatch(footer.version));
  }
  // `body` is a name bound into `split`, not a local variable, so without the move it would be
  // copied.
  return std::move(body);
}

DirResult<void, DeleteError> ManagedDirectory::delete_file(const fs::path& path) const {
  return directory_->delete_file(path);
}

DirResult<bool, OpenReadError> ManagedDirectory::exists(const fs::path& path) const {
  return directory_->exists(path);
}

DirResult<WriteHandle, OpenWriteError> ManagedDirectory::open_write(const fs::path& path) const {
  // Recording comes first: a crash between the two steps leaves a listed name without a file,
  // which collection clears, whereas the other order could leave a file that collection cannot
  // see.
  if (IoResult<void> registered = register_file_as_managed(path); !registered.ok()) {
    return OpenWriteError::from_io(std::move(registered).error(), path);
  }
  VORN_ASSIGN_OR_RETURN(WriteHandle handle, directory_->open_write(path));
  // A fresh handle has nothing buffered, so taking it apart writes nothing.
  IoResult<std::unique_ptr<common::TerminatingWrite>> file_writer = handle.into_inner();
  if (!file_writer.ok()) return OpenWriteError::from_io(std::move(file_writer).error(), path);
  // The new handle buffers above the footer proxy, so the body's bytes pass through the proxy on
  // their way to the file.
  return WriteHandle(std::make_unique<FooterProxy>(std::move(file_writer).value()));
}

DirResult<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const fs::path& path) const {
  return directory_->atomic_read(path);
}

IoResult<void> ManagedDirectory::atomic_write(const fs::path& path,
                                              std::span<const uint8_t> bytes) const {
  VORN_RETURN_IF_ERROR(register_file_as_managed(path));
  return directory_->atomic_write(path, bytes);
}

IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

DirResult<HeldLock, LockError> ManagedDirectory::acquire_lock(const LockRequest& request) const {
  return directory_->acquire_lock(request);
}

Result<WatchSubscription> ManagedDirectory::watch(WatchCallback callback) const {
  return directory_->watch(std::move(callback));
}

}  // namespace fulmex::directory
