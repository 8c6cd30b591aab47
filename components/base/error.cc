/*
 * Gives error kinds their names, turns errno values into errors of kind Io, and joins an error's
 * context chain into one line.
 */
#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

namespace vorn::base {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "Other";
    case ErrorKind::kIo: return "Io";
    case ErrorKind::kInvalidInput: return "InvalidInput";
    case ErrorKind::kDataCorruption: return "DataCorruption";
    case ErrorKind::kNotFound: return "NotFound";
    case ErrorKind::kRemote: return "Remote";
    case ErrorKind::kCancelled: return "Cancelled";
    case ErrorKind::kInternal: return "Internal";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Other";
}

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(ErrorKind::kIo, fmt::format("{} (os error {})", text, err));
}

std::string Error::to_string() const {
  std::string out;
  for (const auto& m : chain_) {
    // The separator goes in front of each message but the first, so "open config" and "no such
    // file" become "open config: no such file".
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace vorn::base
