// Errors of the transducer library: the transducer's own error kinds, and
// the outer error that is either one of them or an I/O error of the writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "fulmex/common/io_error.h"

namespace fulmex::fst::raw {

// A key as a person reads it: the text when it is valid UTF-8, otherwise the
// decimal byte values in brackets ("[255, 0]").
std::string format_bytes(std::span<const uint8_t> bytes);

// One transducer error; its message is fixed at construction.
class Error {
 public:
  enum class Kind { kVersion, kFormat, kDuplicateKey, kOutOfOrder, kWrongType, kFromUtf8 };

  static Error version(uint64_t expected, uint64_t got);
  static Error format();
  static Error duplicate_key(std::span<const uint8_t> got);
  // `previous` is the last key inserted, `got` the offending one.
  static Error out_of_order(std::span<const uint8_t> previous, std::span<const uint8_t> got);
  static Error wrong_type(uint64_t expected, uint64_t got);
  // `cause` is the text of the UTF-8 decoding failure.
  static Error from_utf8(std::string cause);

  Kind kind() const { return kind_; }
  const std::string& to_string() const { return message_; }
  // The UTF-8 failure for kFromUtf8, empty for every other kind.
  const std::string& cause() const { return cause_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::string cause_;
};

// The library's outer error: a transducer error or an I/O error.
class FstError {
 public:
  FstError(Error e) : v_(std::move(e)) {}             // NOLINT
  FstError(common::IoError e) : v_(std::move(e)) {}   // NOLINT

  bool is_fst() const { return v_.index() == 0; }
  // Precondition: is_fst() (resp. !is_fst()).
  const Error& fst() const { return std::get<0>(v_); }
  const common::IoError& io() const { return std::get<1>(v_); }

  // The wrapped error's message.
  std::string to_string() const;
  // "Fst(<message>)" or "Io(<io debug form>)".
  std::string debug_string() const;

 private:
  std::variant<Error, common::IoError> v_;
};

template <typename T>
using FstResult = vorn::base::Result<T, FstError>;

}  // namespace fulmex::fst::raw
