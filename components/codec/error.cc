/*
 * Builds the byte readers' errors as one variant behind a pointer, and answers questions about
 * them by checking which alternative it holds.
 */
#include "codec/error.h"

namespace vorn::codec {

Error Error::eof() { return io(IoKind::kUnexpectedEof, "Unexpected EOF"); }
Error Error::io(IoKind kind, std::string message) {
  return Error(ErrorInner{IoError{kind, std::move(message)}});
}
Error Error::data_padding() { return Error(ErrorInner{ErrorInner::DataPadding{}}); }
Error Error::key_missing() { return Error(ErrorInner{ErrorInner::KeyMissing{}}); }

bool Error::is_eof() const {
  const auto* io = std::get_if<IoError>(&inner_->v);
  return io && io->kind == IoKind::kUnexpectedEof;
}

std::string Error::to_string() const {
  if (const auto* io = std::get_if<IoError>(&inner_->v)) return "Io error: " + io->message;
  if (is_data_padding()) return "Data padding is incorrect";
  // With Io and padding ruled out, KeyMissing is all that remains; a further alternative would
  // also print this text.
  return "key not found";
}

}  // namespace vorn::codec
