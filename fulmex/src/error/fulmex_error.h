// The one error value of the index engine: every fallible engine operation
// returns `fulmex::Result<T>`, a value or a `FulmexError`.
//
// Callers outside the engine mostly print it, so its printed form
// (`to_string`) is its main interface; the texts embed the debug forms of the
// directory errors and records they carry. Every payload is cheap to copy
// (I/O errors are held shared).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/result.h"
#include "fulmex/common/io_error.h"
#include "fulmex/src/error/data_corruption.h"
#include "fulmex/src/error/deserialize_error.h"
#include "fulmex/src/error/directory_error.h"
#include "fulmex/src/error/incompatibility.h"

namespace fulmex {

// The cause of a FulmexError: the directory error that an open kind wraps.
// Borrows from the FulmexError it came from; valid while that error lives
// and is not assigned to.
class ErrorSource {
 public:
  explicit ErrorSource(const OpenDirectoryError& e) : e_(&e) {}
  explicit ErrorSource(const OpenReadError& e) : e_(&e) {}
  explicit ErrorSource(const OpenWriteError& e) : e_(&e) {}

  // The wrapped error's printed form.
  std::string to_string() const;
  std::string debug_string() const;

  // The wrapped error when it is of that type, null otherwise.
  const OpenDirectoryError* open_directory_error() const;
  const OpenReadError* open_read_error() const;
  const OpenWriteError* open_write_error() const;

 private:
  std::variant<const OpenDirectoryError*, const OpenReadError*, const OpenWriteError*> e_;
};

class FulmexError {
 public:
  // In declaration order.
  enum class Kind {
    kOpenDirectoryError,
    kOpenReadError,
    kOpenWriteError,
    kIndexAlreadyExists,
    kLockFailure,
    kIoError,
    kDataCorruption,
    kPoisoned,
    kFieldNotFound,
    kInvalidArgument,
    kErrorInThread,
    kIndexBuilderMissingArgument,
    kSchemaError,
    kSystemError,
    kIncompatibleIndex,
    kInternalError,
    kDeserializeError,
  };

  // Conversions: each gives the kind of the same name.
  FulmexError(OpenDirectoryError e);  // NOLINT(google-explicit-constructor)
  FulmexError(OpenReadError e);       // NOLINT(google-explicit-constructor)
  FulmexError(OpenWriteError e);      // NOLINT(google-explicit-constructor)
  FulmexError(common::IoError e);     // NOLINT(google-explicit-constructor)
  // A null error is replaced by an "unknown I/O error" of kind Other.
  FulmexError(SharedIoError e);       // NOLINT(google-explicit-constructor)
  FulmexError(DataCorruption e);      // NOLINT(google-explicit-constructor)
  FulmexError(DeserializeError e);    // NOLINT(google-explicit-constructor)

  static FulmexError index_already_exists();
  // The lock error together with what the caller was trying to do, if it says.
  static FulmexError lock_failure(LockError error, std::optional<std::string> explanation);
  static FulmexError poisoned();
  static FulmexError field_not_found(std::string field_name);
  static FulmexError invalid_argument(std::string text);
  static FulmexError error_in_thread(std::string text);
  static FulmexError index_builder_missing_argument(std::string_view argument_name);
  static FulmexError schema_error(std::string text);
  static FulmexError system_error(std::string text);
  static FulmexError incompatible_index(Incompatibility incompatibility);
  static FulmexError internal_error(std::string text);

  Kind kind() const { return kind_; }

  // Payload accessors: null (or empty) when the kind carries no such
  // payload. Pointers are valid while this error lives and is not assigned to.
  const OpenDirectoryError* open_directory_error() const { return get<OpenDirectoryError>(); }
  const OpenReadError* open_read_error() const { return get<OpenReadError>(); }
  const OpenWriteError* open_write_error() const { return get<OpenWriteError>(); }
  const LockError* lock_error() const;
  const std::optional<std::string>* lock_explanation() const;
  const common::IoError* io_error() const;
  const DataCorruption* data_corruption() const { return get<DataCorruption>(); }
  const Incompatibility* incompatibility() const { return get<Incompatibility>(); }
  const DeserializeError* deserialize_error() const { return get<DeserializeError>(); }
  // The text of FieldNotFound, InvalidArgument, ErrorInThread,
  // IndexBuilderMissingArgument, SchemaError, SystemError and InternalError;
  // empty for other kinds. Valid while this error lives.
  std::string_view text() const;

  // The printed form, e.g. "Failed to open file for read: 'FileDoesNotExist(\"meta.json\")'".
  std::string to_string() const;
  // The kind's name followed by its payload, e.g. LockFailure(LockBusy, None).
  std::string debug_string() const;
  // The wrapped directory error of the three open kinds; none for the others.
  std::optional<ErrorSource> source() const;

 private:
  struct LockFailurePayload {
    LockError error;
    std::optional<std::string> explanation;
  };
  using Payload = std::variant<std::monostate, std::string, OpenDirectoryError, OpenReadError,
                               OpenWriteError, LockFailurePayload, SharedIoError, DataCorruption,
                               Incompatibility, DeserializeError>;

  FulmexError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  template <typename T>
  const T* get() const { return std::get_if<T>(&payload_); }

  Kind kind_;
  Payload payload_;
};

// The kind's name as written in debug forms ("OpenReadError", "IoError", ...).
std::string_view fulmex_error_kind_name(FulmexError::Kind kind);

template <typename T>
using Result = vorn::base::Result<T, FulmexError>;

// Turns a byte-layer result into an engine result (an error becomes IoError).
template <typename T>
Result<T> lift_io(common::IoResult<T> result) {
  if (!result.ok()) return FulmexError(std::move(result).error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The error for callers outside the engine: one message, the printed form,
// with a kind that roughly classifies it (I/O, corruption, bad input, ...).
vorn::base::Error to_base_error(const FulmexError& error);

}  // namespace fulmex
