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

namespace directory_error_detail {

// `io`, or an "unknown I/O error" of kind Other in place of a null one.
SharedIoError non_null(SharedIoError io);

// What every directory error below is made of: a kind, the path the failed
// call was given (empty where a kind has none) and, for the kind kIoError,
// the I/O error in shared ownership (null for every other kind). `Derived`
// is the error class itself, so that the factories return it; it befriends
// this template, which builds it through its three-argument constructor.
template <typename Derived, typename KindEnum>
class PathErrorBase {
 public:
  using Kind = KindEnum;

  static Derived from_io(SharedIoError io_error, std::filesystem::path path) {
    return Derived(Kind::kIoError, std::move(path), non_null(std::move(io_error)));
  }
  static Derived from_io(common::IoError io_error, std::filesystem::path path) {
    return from_io(share_io_error(std::move(io_error)), std::move(path));
  }

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // The I/O error of kIoError, null otherwise; valid while this error lives.
  const common::IoError* io_error() const { return io_.get(); }
  const SharedIoError& shared_io_error() const { return io_; }

 protected:
  PathErrorBase(Kind kind, std::filesystem::path path, SharedIoError io)
      : kind_(kind), path_(std::move(path)), io_(std::move(io)) {}
  // An error of a kind that carries no I/O error.
  static Derived without_io(Kind kind, std::filesystem::path path) {
    return Derived(kind, std::move(path), nullptr);
  }

 private:
  Kind kind_;
  std::filesystem::path path_;
  SharedIoError io_;
};

}  // namespace directory_error_detail

enum class OpenDirectoryErrorKind { kDoesNotExist, kNotADirectory, kIoError };

// `path()` is the directory of every kind.
class OpenDirectoryError
    : public directory_error_detail::PathErrorBase<OpenDirectoryError, OpenDirectoryErrorKind> {
 public:
  static OpenDirectoryError does_not_exist(std::filesystem::path path);
  static OpenDirectoryError not_a_directory(std::filesystem::path path);

  std::string to_string() const;
  std::string debug_string() const;

 private:
  friend PathErrorBase;
  using PathErrorBase::PathErrorBase;
};

enum class OpenReadErrorKind { kFileDoesNotExist, kIoError, kIncompatibleIndex };

// `path()` is the file of kFileDoesNotExist and kIoError; empty for
// kIncompatibleIndex.
class OpenReadError : public directory_error_detail::PathErrorBase<OpenReadError, OpenReadErrorKind> {
 public:
  static OpenReadError file_does_not_exist(std::filesystem::path path);
  static OpenReadError incompatible_index(Incompatibility incompatibility);

  // The record of kIncompatibleIndex, null otherwise; valid while this error lives.
  const Incompatibility* incompatibility() const {
    return incompatibility_ ? &*incompatibility_ : nullptr;
  }

  std::string to_string() const;
  std::string debug_string() const;

 private:
  friend PathErrorBase;
  using PathErrorBase::PathErrorBase;
  std::optional<Incompatibility> incompatibility_;
};

enum class OpenWriteErrorKind { kFileAlreadyExists, kIoError };

class OpenWriteError : public directory_error_detail::PathErrorBase<OpenWriteError, OpenWriteErrorKind> {
 public:
  static OpenWriteError file_already_exists(std::filesystem::path path);

  std::string to_string() const;
  std::string debug_string() const;

 private:
  friend PathErrorBase;
  using PathErrorBase::PathErrorBase;
};

enum class DeleteErrorKind { kFileDoesNotExist, kIoError };

// Has no printed form of its own: callers show its debug form.
class DeleteError : public directory_error_detail::PathErrorBase<DeleteError, DeleteErrorKind> {
 public:
  static DeleteError file_does_not_exist(std::filesystem::path path);

  std::string debug_string() const;

 private:
  friend PathErrorBase;
  using PathErrorBase::PathErrorBase;
};

enum class LockErrorKind { kLockBusy, kIoError };

// Has no printed form of its own: callers show its debug form. An I/O
// failure of a lock carries no path, so this error has neither `path()` nor
// a `from_io` that takes one.
class LockError : public directory_error_detail::PathErrorBase<LockError, LockErrorKind> {
 public:
  static LockError lock_busy();
  static LockError from_io(SharedIoError io_error) { return PathErrorBase::from_io(std::move(io_error), {}); }
  static LockError from_io(common::IoError io_error) { return PathErrorBase::from_io(std::move(io_error), {}); }

  std::string debug_string() const;

 private:
  friend PathErrorBase;
  using PathErrorBase::PathErrorBase;
  using PathErrorBase::path;
};

}  // namespace fulmex
