// The errors of the directory layer: opening a folder, opening a file for
// reading or writing, deleting a file, taking a lock file.
//
// Each error holds its I/O error in shared ownership, so every value can be
// copied cheaply. Debug forms are the kind's name followed by the payload,
// a single payload in parentheses, named fields in braces
// ("IoError { io_error: ..., filepath: \"...\" }"); the engine's own error
// texts embed them. Paths are kept as given (relative or absolute, as the
// reporting operation decides). A null shared I/O error given to any
// `from_io` is replaced by an "unknown I/O error" of kind Other.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fulmex/common/io_error.h"
#include "fulmex/src/error/incompatibility.h"

namespace fulmex {

using SharedIoError = std::shared_ptr<const common::IoError>;

// Wraps `error` for shared holding.
inline SharedIoError share_io_error(common::IoError error) {
  return std::make_shared<const common::IoError>(std::move(error));
}

class OpenDirectoryError {
 public:
  enum class Kind { kDoesNotExist, kNotADirectory, kIoError };

  static OpenDirectoryError does_not_exist(std::filesystem::path path);
  static OpenDirectoryError not_a_directory(std::filesystem::path path);
  static OpenDirectoryError from_io(SharedIoError io_error, std::filesystem::path directory_path);
  static OpenDirectoryError from_io(common::IoError io_error, std::filesystem::path directory_path);

  Kind kind() const { return kind_; }
  // The path of every kind (`directory_path` for kIoError).
  const std::filesystem::path& path() const { return path_; }
  // The I/O error of kIoError, null otherwise; valid while this error lives.
  const common::IoError* io_error() const { return io_.get(); }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  OpenDirectoryError(Kind kind, std::filesystem::path path, SharedIoError io)
      : kind_(kind), path_(std::move(path)), io_(std::move(io)) {}
  Kind kind_;
  std::filesystem::path path_;
  SharedIoError io_;
};

class OpenReadError {
 public:
  enum class Kind { kFileDoesNotExist, kIoError, kIncompatibleIndex };

  static OpenReadError file_does_not_exist(std::filesystem::path path);
  static OpenReadError from_io(SharedIoError io_error, std::filesystem::path filepath);
  static OpenReadError from_io(common::IoError io_error, std::filesystem::path filepath);
  static OpenReadError incompatible_index(Incompatibility incompatibility);

  Kind kind() const { return kind_; }
  // The file of kFileDoesNotExist and kIoError; empty for kIncompatibleIndex.
  const std::filesystem::path& path() const { return path_; }
  // The I/O error of kIoError, null otherwise; valid while this error lives.
  const common::IoError* io_error() const { return io_.get(); }
  const SharedIoError& shared_io_error() const { return io_; }
  // The record of kIncompatibleIndex, null otherwise; valid while this error lives.
  const Incompatibility* incompatibility() const {
    return incompatibility_ ? &*incompatibility_ : nullptr;
  }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  OpenReadError(Kind kind, std::filesystem::path path, SharedIoError io,
                std::optional<Incompatibility> incompatibility)
      : kind_(kind), path_(std::move(path)), io_(std::move(io)),
        incompatibility_(std::move(incompatibility)) {}
  Kind kind_;
  std::filesystem::path path_;
  SharedIoError io_;
  std::optional<Incompatibility> incompatibility_;
};

class OpenWriteError {
 public:
  enum class Kind { kFileAlreadyExists, kIoError };

  static OpenWriteError file_already_exists(std::filesystem::path path);
  static OpenWriteError from_io(SharedIoError io_error, std::filesystem::path filepath);
  static OpenWriteError from_io(common::IoError io_error, std::filesystem::path filepath);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The I/O error of kIoError, null otherwise; valid while this error lives.
  const common::IoError* io_error() const { return io_.get(); }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  OpenWriteError(Kind kind, std::filesystem::path path, SharedIoError io)
      : kind_(kind), path_(std::move(path)), io_(std::move(io)) {}
  Kind kind_;
  std::filesystem::path path_;
  SharedIoError io_;
};

// Has no printed form of its own: callers show its debug form.
class DeleteError {
 public:
  enum class Kind { kFileDoesNotExist, kIoError };

  static DeleteError file_does_not_exist(std::filesystem::path path);
  static DeleteError from_io(SharedIoError io_error, std::filesystem::path filepath);
  static DeleteError from_io(common::IoError io_error, std::filesystem::path filepath);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The I/O error of kIoError, null otherwise; valid while this error lives.
  const common::IoError* io_error() const { return io_.get(); }

  std::string debug_string() const;

 private:
  DeleteError(Kind kind, std::filesystem::path path, SharedIoError io)
      : kind_(kind), path_(std::move(path)), io_(std::move(io)) {}
  Kind kind_;
  std::filesystem::path path_;
  SharedIoError io_;
};

// Has no printed form of its own: callers show its debug form. An I/O
// failure of a lock carries no path.
class LockError {
 public:
  enum class Kind { kLockBusy, kIoError };

  static LockError lock_busy();
  static LockError from_io(SharedIoError io_error);
  static LockError from_io(common::IoError io_error);

  Kind kind() const { return kind_; }
  // The I/O error of kIoError, null otherwise; valid while this error lives.
  const common::IoError* io_error() const { return io_.get(); }

  std::string debug_string() const;

 private:
  LockError(Kind kind, SharedIoError io) : kind_(kind), io_(std::move(io)) {}
  Kind kind_;
  SharedIoError io_;
};

}  // namespace fulmex
