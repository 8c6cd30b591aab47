/*
 * Builds each kind of Error through a named factory and turns it back into text, a cause, a
 * warning record or a system error. The located errors share one path: from_codec and truncated
 * hand the caller's file and line to located, so the prefix names the check that failed. message()
 * is the common rendering that both to_warning and to_base_error carry.
 */
#include "zedo_query_datatype/error.h"

#include <fmt/format.h>

namespace zedo_query_datatype {

namespace {
// The path from "components/" on: short, and the same in every build folder.
std::string_view short_path(const char* file) {
  // The last "components/" wins, so a build root that has such a folder itself is cut off too:
  // "/w/components/x/components/y/a.cc" gives "components/y/a.cc".
  std::string_view p(file);
  size_t at = p.rfind("components/");
  return at == std::string_view::npos ? p : p.substr(at);
}
}  // namespace

Error Error::data_type(std::string text) { return Error(ErrorKind::kDataType, std::move(text)); }
Error Error::encoding(std::string cause) { return Error(ErrorKind::kEncoding, std::move(cause)); }
Error Error::offset(uint64_t index) {
  // The text stays empty because message() formats offset_ for this kind.
  Error e(ErrorKind::kOffset, "");
  e.offset_ = index;
  return e;
}
Error Error::eval(std::string text, int32_t code) {
  Error e(ErrorKind::kEval, std::move(text));
  e.code_ = code;
  return e;
}
Error Error::corruption(std::string text) { return Error(ErrorKind::kCorruption, std::move(text)); }
Error Error::other(std::string message) { return Error(ErrorKind::kOther, std::move(message)); }

Error Error::located(std::string_view message, const char* file, int line) {
  return Error(ErrorKind::kOther,
               fmt::format("[{}:{}]: {}", short_path(file), line, message));
}

Error Error::from_codec(const vorn::codec::Error& e, const char* file, int line) {
  // Passing file and line on is needed: left to their defaults, they would name this line.
  return located("Codec: " + e.to_string(), file, line);
}

Error Error::truncated(const char* file, int line) {
  return located("codec:Io(UnexpectedEof, \"eof\")", file, line);
}

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::kDataType: return "invalid data type: " + text_;
    case ErrorKind::kEncoding: return "encoding failed";
    case ErrorKind::kOffset: return fmt::format("illegal column offset: {}", offset_);
    case ErrorKind::kEval: return "evaluation failed: " + text_;
    case ErrorKind::kCorruption: return "corrupted data: " + text_;
    case ErrorKind::kOther: return text_;
  }
  return text_;
}

std::optional<std::string> Error::cause() const {
  if (kind_ == ErrorKind::kEncoding || kind_ == ErrorKind::kOther) return text_;
  return std::nullopt;
}

zedopb::protos::select::Error Error::to_warning() const {
  // Only eval errors set code_; in the others it is still 0, so kErrUnknown is reported instead.
  return {kind_ == ErrorKind::kEval ? code_ : kErrUnknown, message()};
}

vorn::base::Error Error::to_base_error() const {
  vorn::base::Error e(vorn::base::ErrorKind::kDataCorruption, message());
  return e;
}

}  // namespace zedo_query_datatype
