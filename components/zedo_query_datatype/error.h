// The one error type of the row and datum codec, and the warning records
// time conversions leave in an evaluation context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "codec/error.h"

namespace zedopb::protos::select {
// A warning as the database reports it: its numeric code and text.
struct Error {
  int32_t code = 0;
  std::string msg;
};
}  // namespace zedopb::protos::select

namespace zedo_query_datatype {

enum class ErrorKind { kDataType, kEncoding, kOffset, kEval, kCorruption, kOther };

// Error codes that evaluation errors carry.
inline constexpr int32_t kErrTruncatedWrongValue = 1292;
inline constexpr int32_t kErrDataTruncated = 1265;
// Code of every other kind in a warning record.
inline constexpr int32_t kErrUnknown = 1105;

class Error {
 public:
  // "invalid data type: {text}".
  static Error data_type(std::string text);
  // "encoding failed"; `cause` says what the UTF-8 check found.
  static Error encoding(std::string cause);
  // "illegal column offset: {index}".
  static Error offset(uint64_t index);
  // "evaluation failed: {text}", carrying the database's error code.
  static Error eval(std::string text, int32_t code);
  static Error corruption(std::string text);
  // An `OtherError` whose message is `message` as it stands.
  static Error other(std::string message);
  // An `OtherError` whose message is "[file:line]: " + `message`, the line
  // being the caller's: the prefix says which check refused the bytes.
  // (The compiler built-ins stand in for std::source_location, which clang
  // 14 cannot give with this standard library.)
  static Error located(std::string_view message,
                       const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // A byte-reader error: located "Codec: " + its message.
  static Error from_codec(const vorn::codec::Error& e,
                          const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Truncated input met by the row-format and decimal readers: located
  // "codec:" + the rendering of an unexpected-end-of-file I/O error "eof".
  static Error truncated(const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Truncated input reported the byte readers' way (located "Codec: Io
  // error: Unexpected EOF").
  static Error eof(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return from_codec(vorn::codec::Error::eof(), file, line);
  }

  ErrorKind kind() const { return kind_; }
  // The text of the kind's message table, e.g. "invalid data type: x".
  std::string message() const;
  // For kEncoding the UTF-8 failure, for kOther the wrapped message; else none.
  std::optional<std::string> cause() const;
  // The carried text (data type, eval, corruption, other), without the kind's words.
  const std::string& text() const { return text_; }
  int32_t code() const { return code_; }
  uint64_t column_offset() const { return offset_; }

  // The warning record of this error: the eval code, or 1105 for the rest.
  zedopb::protos::select::Error to_warning() const;
  // A system error (kind kDataCorruption) carrying `message()`, for callers
  // outside the codec.
  vorn::base::Error to_base_error() const;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind_;
  std::string text_;
  int32_t code_ = 0;
  uint64_t offset_ = 0;
};

template <typename T>
using Result = vorn::base::Result<T, Error>;
using Status = vorn::base::Result<void, Error>;

// Bytes the codec reads; views of the caller's buffer.
using Bytes = std::span<const uint8_t>;

// Returns the codec error of a byte-reader Result, converted and located at
// the caller; otherwise binds its value.
#define ZEDO_TRY_CODEC(lhs, expr) ZEDO_TRY_CODEC_IMPL_(VORN_CONCAT_(zedo_codec_, __LINE__), lhs, expr)
#define ZEDO_TRY_CODEC_IMPL_(tmp, lhs, expr)                                       \
  auto tmp = (expr);                                                               \
  if (!tmp.ok()) return ::zedo_query_datatype::Error::from_codec(tmp.error());     \
  lhs = std::move(tmp).value()

}  // namespace zedo_query_datatype
