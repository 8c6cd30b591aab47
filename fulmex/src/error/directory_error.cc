#include "fulmex/src/error/directory_error.h"

#include <fmt/format.h>

#include "fulmex/src/error/debug_text.h"

namespace fulmex {

namespace {

std::string io_fields_debug(const common::IoError& io, std::string_view path_field,
                            const std::filesystem::path& path) {
  return fmt::format("IoError {{ io_error: {}, {}: {} }}", io.debug_string(), path_field,
                     path_debug(path));
}

std::string path_payload_debug(std::string_view kind, const std::filesystem::path& path) {
  return fmt::format("{}({})", kind, path_debug(path));
}

// A null shared error would turn every later print into a crash; the
// factories swap it for a stated placeholder instead.
SharedIoError non_null(SharedIoError io) {
  if (io) return io;
  return share_io_error(common::IoError(common::IoError::Kind::kOther, "unknown I/O error"));
}

}  // namespace

// ---- OpenDirectoryError ----

OpenDirectoryError OpenDirectoryError::does_not_exist(std::filesystem::path path) {
  return {Kind::kDoesNotExist, std::move(path), nullptr};
}
OpenDirectoryError OpenDirectoryError::not_a_directory(std::filesystem::path path) {
  return {Kind::kNotADirectory, std::move(path), nullptr};
}
OpenDirectoryError OpenDirectoryError::from_io(SharedIoError io_error,
                                               std::filesystem::path directory_path) {
  return {Kind::kIoError, std::move(directory_path), non_null(std::move(io_error))};
}
OpenDirectoryError OpenDirectoryError::from_io(common::IoError io_error,
                                               std::filesystem::path directory_path) {
  return from_io(share_io_error(std::move(io_error)), std::move(directory_path));
}

std::string OpenDirectoryError::to_string() const {
  switch (kind_) {
    case Kind::kDoesNotExist:
      return fmt::format("Directory does not exist: '{}'.", path_plain(path_));
    case Kind::kNotADirectory:
      return fmt::format("Path exists but is not a directory: '{}'.", path_plain(path_));
    case Kind::kIoError:
      return fmt::format("IoError '{}' while create directory in: '{}'.", io_->debug_string(),
                         path_debug(path_));
  }
  return {};
}

std::string OpenDirectoryError::debug_string() const {
  switch (kind_) {
    case Kind::kDoesNotExist: return path_payload_debug("DoesNotExist", path_);
    case Kind::kNotADirectory: return path_payload_debug("NotADirectory", path_);
    case Kind::kIoError: return io_fields_debug(*io_, "directory_path", path_);
  }
  return {};
}

// ---- OpenReadError ----

OpenReadError OpenReadError::file_does_not_exist(std::filesystem::path path) {
  return {Kind::kFileDoesNotExist, std::move(path), nullptr, std::nullopt};
}
OpenReadError OpenReadError::from_io(SharedIoError io_error, std::filesystem::path filepath) {
  return {Kind::kIoError, std::move(filepath), non_null(std::move(io_error)), std::nullopt};
}
OpenReadError OpenReadError::from_io(common::IoError io_error, std::filesystem::path filepath) {
  return from_io(share_io_error(std::move(io_error)), std::move(filepath));
}
OpenReadError OpenReadError::incompatible_index(Incompatibility incompatibility) {
  return {Kind::kIncompatibleIndex, {}, nullptr, std::move(incompatibility)};
}

std::string OpenReadError::to_string() const {
  switch (kind_) {
    case Kind::kFileDoesNotExist:
      return fmt::format("Files does not exist: {}", path_debug(path_));
    case Kind::kIoError:
      return fmt::format("IoError: '{}' happened while opening the following file for Read: {}.",
                         io_->debug_string(), path_plain(path_));
    case Kind::kIncompatibleIndex:
      return fmt::format("Index version unsupported: {}", incompatibility_->debug_string());
  }
  return {};
}

std::string OpenReadError::debug_string() const {
  switch (kind_) {
    case Kind::kFileDoesNotExist: return path_payload_debug("FileDoesNotExist", path_);
    case Kind::kIoError: return io_fields_debug(*io_, "filepath", path_);
    case Kind::kIncompatibleIndex:
      return fmt::format("IncompatibleIndex({})", incompatibility_->debug_string());
  }
  return {};
}

// ---- OpenWriteError ----

OpenWriteError OpenWriteError::file_already_exists(std::filesystem::path path) {
  return {Kind::kFileAlreadyExists, std::move(path), nullptr};
}
OpenWriteError OpenWriteError::from_io(SharedIoError io_error, std::filesystem::path filepath) {
  return {Kind::kIoError, std::move(filepath), non_null(std::move(io_error))};
}
OpenWriteError OpenWriteError::from_io(common::IoError io_error, std::filesystem::path filepath) {
  return from_io(share_io_error(std::move(io_error)), std::move(filepath));
}

std::string OpenWriteError::to_string() const {
  switch (kind_) {
    case Kind::kFileAlreadyExists:
      return fmt::format("File already exists: '{}'", path_plain(path_));
    case Kind::kIoError:
      return fmt::format("IoError '{}' while opening file for write: '{}'.", io_->debug_string(),
                         path_plain(path_));
  }
  return {};
}

std::string OpenWriteError::debug_string() const {
  switch (kind_) {
    case Kind::kFileAlreadyExists: return path_payload_debug("FileAlreadyExists", path_);
    case Kind::kIoError: return io_fields_debug(*io_, "filepath", path_);
  }
  return {};
}

// ---- DeleteError ----

DeleteError DeleteError::file_does_not_exist(std::filesystem::path path) {
  return {Kind::kFileDoesNotExist, std::move(path), nullptr};
}
DeleteError DeleteError::from_io(SharedIoError io_error, std::filesystem::path filepath) {
  return {Kind::kIoError, std::move(filepath), non_null(std::move(io_error))};
}
DeleteError DeleteError::from_io(common::IoError io_error, std::filesystem::path filepath) {
  return from_io(share_io_error(std::move(io_error)), std::move(filepath));
}

std::string DeleteError::debug_string() const {
  switch (kind_) {
    case Kind::kFileDoesNotExist: return path_payload_debug("FileDoesNotExist", path_);
    case Kind::kIoError: return io_fields_debug(*io_, "filepath", path_);
  }
  return {};
}

// ---- LockError ----

LockError LockError::lock_busy() { return {Kind::kLockBusy, nullptr}; }
LockError LockError::from_io(SharedIoError io_error) { return {Kind::kIoError, non_null(std::move(io_error))}; }
LockError LockError::from_io(common::IoError io_error) {
  return from_io(share_io_error(std::move(io_error)));
}

std::string LockError::debug_string() const {
  switch (kind_) {
    case Kind::kLockBusy: return "LockBusy";
    case Kind::kIoError: return fmt::format("IoError({})", io_->debug_string());
  }
  return {};
}

}  // namespace fulmex
