/*
 * Turns errno values into the engine's errors and renders errors as text. The OS code kept beside
 * the message decides which debug form is printed.
 */
#include "fulmex/common/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace fulmex::common {

namespace {

IoError::Kind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoError::Kind::kNotFound;
    case EACCES:
    case EPERM: return IoError::Kind::kPermissionDenied;
    case EEXIST: return IoError::Kind::kAlreadyExists;
    case EINVAL: return IoError::Kind::kInvalidInput;
    case EINTR: return IoError::Kind::kInterrupted;
    case ENOTSUP: return IoError::Kind::kUnsupported;
    default: return IoError::Kind::kOther;
  }
}

std::string strerror_text(int err) {
  char buf[256];
  // The returned pointer is used rather than buf, which the call may leave untouched; the string
  // copies the text before buf goes away.
  return strerror_r(err, buf, sizeof buf);  // GNU form: may return a static string
}

}  // namespace

IoError IoError::from_errno(int err) {
  IoError e(kind_of_errno(err), fmt::format("{} (os error {})", strerror_text(err), err));
  e.os_code_ = err;
  return e;
}

std::string IoError::debug_string() const {
  // The text is looked up again from the code, because message_ already ends in "(os error N)" and
  // the debug form shows the code on its own.
  if (os_code_ != 0) {
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_code_,
                       io_error_kind_name(kind_), strerror_text(os_code_));
  }
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", io_error_kind_name(kind_), message_);
}

std::string_view io_error_kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::kNotFound: return "NotFound";
    case IoError::Kind::kPermissionDenied: return "PermissionDenied";
    case IoError::Kind::kAlreadyExists: return "AlreadyExists";
    case IoError::Kind::kInvalidInput: return "InvalidInput";
    case IoError::Kind::kInvalidData: return "InvalidData";
    case IoError::Kind::kUnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::kWriteZero: return "WriteZero";
    case IoError::Kind::kInterrupted: return "Interrupted";
    case IoError::Kind::kUnsupported: return "Unsupported";
    case IoError::Kind::kOther: return "Other";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Other";
}

}  // namespace fulmex::common
