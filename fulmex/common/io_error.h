// The engine's I/O error: what a byte reader or writer, a file or the
// operating system reported. Engine code above the byte layer wraps it into
// FulmexError::IoError; the byte layer itself returns it directly.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace fulmex::common {

class IoError {
 public:
  // A coarse classification, enough for callers that branch on it (a missing
  // file, an existing file, bytes that do not follow their format, ...).
  enum class Kind {
    kNotFound,
    kPermissionDenied,
    kAlreadyExists,
    kInvalidInput,
    kInvalidData,
    kUnexpectedEof,
    kWriteZero,
    kInterrupted,
    kUnsupported,
    kOther,
  };

  IoError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // From an errno value: the kind it maps to, and the text
  // "<strerror> (os error N)" the operating system gives.
  static IoError from_errno(int err);

  Kind kind() const { return kind_; }
  // The OS error number, or 0 when the error did not come from the OS.
  int os_code() const { return os_code_; }
  // The plain text: the message ("Reach end of buffer while reading VInt",
  // "No such file or directory (os error 2)").
  const std::string& to_string() const { return message_; }
  // The debug form, e.g. Custom { kind: InvalidData, error: "..." } or
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }.
  std::string debug_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  Kind kind_;
  std::string message_;
  int os_code_ = 0;
};

std::string_view io_error_kind_name(IoError::Kind kind);

template <typename T>
using IoResult = vorn::base::Result<T, IoError>;

}  // namespace fulmex::common
