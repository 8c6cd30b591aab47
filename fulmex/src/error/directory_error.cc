/*
 * Builds the errors of the directory layer and turns them into text. The factories store a kind, a
 * path and, where it applies, an I/O error or incompatibility record in the shared base; printing
 * then switches on the kind and reads only the payload that belongs to it. That pairing is what
 * lets the printing code dereference payloads without checking. Two small helpers give the debug
 * forms one layout, while each printed sentence has its own wording and its own choice of plain or
 * quoted path.
 */
#include "fulmex/src/error/directory_error.h"

#include <fmt/format.h>

#include "fulmex/src/error/debug_text.h"

namespace fulmex {

namespace {

// The caller names the path field because the layouts differ: OpenDirectoryError prints
// "directory_path", while the read, write and delete errors print "filepath". The I/O error must
// be present, which holds for kIoError since from_io replaces a null one.
std::string io_fields_debug(const common::IoError& io, std::string_view path_field,
                            const std::filesystem::path& path) {
  // In a fmt format string "{{" and "}}" stand for single literal braces, so the result reads
  // IoError { io_error: ..., filepath: "a.idx" }.
  return fmt::format("IoError {{ io_error: {}, {}: {} }}", io.debug_string(), path_field,
                     path_debug(path));
}

std::string path_payload_debug(std::string_view kind, const std::filesystem::path& path) {
  return fmt::format("{}({})", kind, path_debug(path));
}

}  // namespace

// A null shared error would turn every later print into a crash; the
// factories swap it for a stated placeholder instead.
SharedIoError directory_error_detail::non_null(SharedIoError io) {
  if (io) return io;
  return share_io_error(common::IoError(common::IoError::Kind::kOther, "unknown I/O error"));
}

// ---- OpenDirectoryError ----

OpenDirectoryError OpenDirectoryError::does_not_exist(std::filesystem::path path) {
  // without_io leaves the shared I/O error null, so io_error() returns null for this kind.
  return without_io(Kind::kDoesNotExist, std::move(path));
}
OpenDirectoryError OpenDirectoryError::not_a_directory(std::filesystem::path path) {
  return without_io(Kind::kNotADirectory, std::move(path));
}

std::string OpenDirectoryError::to_string() const {
  switch (kind()) {
    case Kind::kDoesNotExist:
      return fmt::format("Directory does not exist: '{}'.", path_plain(path()));
    case Kind::kNotADirectory:
      return fmt::format("Path exists but is not a directory: '{}'.", path_plain(path()));
    // Both payloads appear in debug form here, so the path gets double quotes inside the single
    // ones: "/idx" prints as '"/idx"'. The two kinds above print the plain path.
    case Kind::kIoError:
      return fmt::format("IoError '{}' while create directory in: '{}'.", io_error()->debug_string(),
                         path_debug(path()));
  }
  // Each declared kind returns inside the switch; only a value outside the enum gets here, and it
  // yields an empty text.
  return {};
}

std::string OpenDirectoryError::debug_string() const {
  switch (kind()) {
    case Kind::kDoesNotExist: return path_payload_debug("DoesNotExist", path());
    case Kind::kNotADirectory: return path_payload_debug("NotADirectory", path());
    case Kind::kIoError: return io_fields_debug(*io_error(), "directory_path", path());
  }
  return {};
}

// ---- OpenReadError ----

OpenReadError OpenReadError::file_does_not_exist(std::filesystem::path path) {
  return without_io(Kind::kFileDoesNotExist, std::move(path));
}
// The inherited constructor takes only kind, path and I/O error, so the record is stored in a
// second step. Both texts dereference the record for this kind, so it has to be set before the
// error is returned. The path stays empty.
OpenReadError OpenReadError::incompatible_index(Incompatibility incompatibility) {
  OpenReadError error = without_io(Kind::kIncompatibleIndex, {});
  error.incompatibility_ = std::move(incompatibility);
  return error;
}

std::string OpenReadError::to_string() const {
  switch (kind()) {
    case Kind::kFileDoesNotExist:
      return fmt::format("Files does not exist: {}", path_debug(path()));
    case Kind::kIoError:
      return fmt::format("IoError: '{}' happened while opening the following file for Read: {}.",
                         io_error()->debug_string(), path_plain(path()));
    case Kind::kIncompatibleIndex:
      // The record has no separate printed form in use here; its debug text is already a full
      // sentence and serves both this text and debug_string().
      return fmt::format("Index version unsupported: {}", incompatibility_->debug_string());
  }
  return {};
}

std::string OpenReadError::debug_string() const {
  switch (kind()) {
    case Kind::kFileDoesNotExist: return path_payload_debug("FileDoesNotExist", path());
    case Kind::kIoError: return io_fields_debug(*io_error(), "filepath", path());
    case Kind::kIncompatibleIndex:
      return fmt::format("IncompatibleIndex({})", incompatibility_->debug_string());
  }
  return {};
}

// ---- OpenWriteError ----

OpenWriteError OpenWriteError::file_already_exists(std::filesystem::path path) {
  return without_io(Kind::kFileAlreadyExists, std::move(path));
}

std::string OpenWriteError::to_string() const {
  switch (kind()) {
    case Kind::kFileAlreadyExists:
      return fmt::format("File already exists: '{}'", path_plain(path()));
    case Kind::kIoError:
      return fmt::format("IoError '{}' while opening file for write: '{}'.", io_error()->debug_string(),
                         path_plain(path()));
  }
  return {};
}

std::string OpenWriteError::debug_string() const {
  switch (kind()) {
    case Kind::kFileAlreadyExists: return path_payload_debug("FileAlreadyExists", path());
    case Kind::kIoError: return io_fields_debug(*io_error(), "filepath", path());
  }
  return {};
}

// ---- DeleteError ----

DeleteError DeleteError::file_does_not_exist(std::filesystem::path path) {
  return without_io(Kind::kFileDoesNotExist, std::move(path));
}

std::string DeleteError::debug_string() const {
  switch (kind()) {
    case Kind::kFileDoesNotExist: return path_payload_debug("FileDoesNotExist", path());
    case Kind::kIoError: return io_fields_debug(*io_error(), "filepath", path());
  }
  return {};
}

// ---- LockError ----

LockError LockError::lock_busy() { return without_io(Kind::kLockBusy, {}); }

// A busy lock has no payload, so its bare name is the whole text. The I/O kind puts the error in
// parentheses rather than in named fields, because a lock error has no path to show beside it.
std::string LockError::debug_string() const {
  switch (kind()) {
    case Kind::kLockBusy: return "LockBusy";
    case Kind::kIoError: return fmt::format("IoError({})", io_error()->debug_string());
  }
  return {};
}

}  // namespace fulmex
