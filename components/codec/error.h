// The one error type of the byte readers.
#pragma once

#include <memory>
#include <string>
#include <variant>

namespace vorn::codec {

// The kind of an I/O failure the readers report.
enum class IoKind { kUnexpectedEof, kInvalidData };

struct IoError {
  IoKind kind;
  std::string message;
};

// One of: Io (an I/O error), DataPadding, KeyMissing (made by no reader here).
struct ErrorInner {
  struct DataPadding {};
  struct KeyMissing {};
  std::variant<IoError, DataPadding, KeyMissing> v;
};

class Error {
 public:
  explicit Error(ErrorInner inner) : inner_(std::make_unique<ErrorInner>(std::move(inner))) {}
  Error(const Error& o) : inner_(std::make_unique<ErrorInner>(*o.inner_)) {}
  Error& operator=(const Error& o) {
    inner_ = std::make_unique<ErrorInner>(*o.inner_);
    return *this;
  }
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  // Io of kind kUnexpectedEof, "Unexpected EOF": every short input.
  static Error eof();
  static Error io(IoKind kind, std::string message);
  static Error data_padding();
  static Error key_missing();

  const ErrorInner& inner() const { return *inner_; }
  bool is_eof() const;
  bool is_data_padding() const { return std::holds_alternative<ErrorInner::DataPadding>(inner_->v); }

  // "Io error: {message}", "Data padding is incorrect" or "key not found".
  std::string to_string() const;

 private:
  std::unique_ptr<ErrorInner> inner_;
};

}  // namespace vorn::codec
