// Test support: a directory in front of a memory-mapped folder that logs the
// creation ("open .ext") and the completion ("finish .ext") of every segment
// file, and can refuse to create files of one extension.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fulmex/src/directory/directory.h"
#include "fulmex/src/directory/mmap_directory.h"
#include "fulmex/src/directory/write_handle.h"

namespace fulmex::indexer::segment_writer::testing {

// Shared state between a test and the directories and writers it observes. Events are appended in
// call order under the mutex, so writers on several threads can report to one log.
// `refuse_extension` is read by `open_write` without the mutex, so set it before other threads
// start opening files.
struct FileEventLog {
  std::mutex mu;
  std::vector<std::string> events;
  // Compared for equality with the result of `segment_extension`, so the leading dot is part of
  // the value: "store" would match no file.
  std::string refuse_extension;  // e.g. ".fieldnorm"; empty: refuse nothing

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Swaps an empty list in while holding the lock, so no event is lost or returned twice: a second
  // call gives just what was added since the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

// "<32 hex digits>.store" -> ".store"; other names -> "".
inline std::string segment_extension(const std::filesystem::path& path) {
  // The prefix takes 32 characters and the dot one, so more than 33 means at least one character
  // follows the dot. 32 digits plus ".store" make 38 characters, and `substr(32)` gives ".store";
  // "meta.json" has 9 and gives "". The 32 characters are not checked to be hex digits.
  const std::string name = path.filename().string();
  return name.size() > 33 && name[32] == '.' ? name.substr(32) : "";
}

// Passes the bytes of one segment file through unchanged and reports its end to the log. It owns
// the writer below and shares the log, which therefore outlives the directory if a file is still
// open.
class RecordingWrite final : public common::TerminatingWrite {
 public:
  RecordingWrite(std::unique_ptr<common::TerminatingWrite> below, std::string ext,
                 std::shared_ptr<FileEventLog> log)
      : below_(std::move(below)), ext_(std::move(ext)), log_(std::move(log)) {}
  common::IoResult<size_t> write(std::span<const uint8_t> bytes) override { return below_->write(bytes); }
  common::IoResult<void> flush() override { return below_->flush(); }
  common::IoResult<void> terminate_ref() override {
    // Logged before the call below, so the list shows the order in which files begin to finish,
    // and an entry appears even when that call returns an error.
    log_->add("finish " + ext_);
    return below_->terminate_ref();
  }

 private:
  std::unique_ptr<common::TerminatingWrite> below_;
  std::string ext_;
  std::shared_ptr<FileEventLog> log_;
};

class RecordingDirectory final : public directory::Directory {
 public:
  RecordingDirectory(std::unique_ptr<directory::Directory> inner, std::shared_ptr<FileEventLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  // Over the folder at `path` (which must exist).
  static std::unique_ptr<directory::Directory> open(const std::filesystem::path& path,
                                                    std::shared_ptr<FileEventLog> log) {
    auto mmap = directory::MmapDirectory::open(path);
    // A folder that cannot be opened gives a null pointer and the error itself is dropped, so
    // callers must check the result.
    if (!mmap.ok()) return nullptr;
    return std::make_unique<RecordingDirectory>(std::make_unique<directory::MmapDirectory>(std::move(*mmap)),
                                                std::move(log));
  }

  std::unique_ptr<directory::Directory> box_clone() const override {
    // The clone gets its own inner directory but the same log, so files opened through any clone
    // land in one event list and obey the same refusal.
    return std::make_unique<RecordingDirectory>(inner_->box_clone(), log_);
  }
  std::string debug_string() const override { return "Recording(" + inner_->debug_string() + ")"; }
  directory::DirResult<std::shared_ptr<const ownedbytes::FileHandle>, OpenReadError> get_file_handle(
      const std::filesystem::path& path) const override {
    return inner_->get_file_handle(path);
  }
  directory::DirResult<void, DeleteError> delete_file(const std::filesystem::path& path) const override {
    return inner_->delete_file(path);
  }
  directory::DirResult<bool, OpenReadError> exists(const std::filesystem::path& path) const override {
    return inner_->exists(path);
  }
  directory::DirResult<directory::WriteHandle, OpenWriteError> open_write(
      const std::filesystem::path& path) const override {
    const std::string ext = segment_extension(path);
    // Refusing before the inner directory is asked means that no file is created and no "open"
    // event is logged.
    if (!ext.empty() && ext == log_->refuse_extension) {
      return OpenWriteError::from_io(common::IoError(common::IoError::Kind::kPermissionDenied, "refused"), path);
    }
    auto handle = inner_->open_write(path);
    // Names without a segment extension keep the plain handle, so their writes leave no events.
    if (!handle.ok() || ext.empty()) return handle;
    // The handle is unwrapped so that a `RecordingWrite` can sit between the inner writer and a
    // new `WriteHandle`; termination then passes through the log.
    auto below = handle->into_inner();
    if (!below.ok()) return OpenWriteError::from_io(std::move(below).error(), path);
    log_->add("open " + ext);
    return directory::WriteHandle(std::make_unique<RecordingWrite>(std::move(*below), ext, log_));
  }
  directory::DirResult<std::vector<uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override {
    return inner_->atomic_read(path);
  }
  common::IoResult<void> atomic_write(const std::filesystem::path& path,
                                      std::span<const uint8_t> bytes) const override {
    return inner_->atomic_write(path, bytes);
  }
  common::IoResult<void> sync_directory() const override { return inner_->sync_directory(); }
  directory::DirResult<directory::HeldLock, LockError> acquire_lock(
      const directory::LockRequest& request) const override {
    return inner_->acquire_lock(request);
  }
  Result<directory::WatchSubscription> watch(directory::WatchCallback callback) const override {
    return inner_->watch(std::move(callback));
  }

 private:
  std::unique_ptr<directory::Directory> inner_;
  std::shared_ptr<FileEventLog> log_;
};

}  // namespace fulmex::indexer::segment_writer::testing
