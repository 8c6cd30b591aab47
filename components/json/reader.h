// Pull reader over one JSON document held in memory.
//
// The reader walks the text once, in document order, and the caller asks for
// the value it expects at each step ("a string here", "an object here"). The
// first fault met in document order therefore decides the error: a member of
// the wrong type is reported even if the text is malformed further on, as a
// careful streaming reader does. There is no DOM underneath (see value.h for
// one built on this reader).
//
// Input rules: RFC 8259 JSON; JSON whitespace is space, tab, LF and CR; strings
// must be valid UTF-8 with no raw control characters; \uXXXX escapes combine
// surrogate pairs; arrays and objects nest at most `kMaxDepth` levels, also
// inside skipped values; integers are read exactly as 64-bit values, and a
// number with a fraction or exponent (or an integer beyond 64 bits) as a
// correctly rounded double.
//
// Errors: a `base::Error` (kind chosen at construction, kInvalidInput by
// default) whose message ends with " at line L column C". Lines count from 1;
// the column is the number of bytes consumed on the current line, so it points
// at the last byte consumed:
//   - faults found while looking at the next byte (trailing characters,
//     expected value, unexpected character, trailing comma, recursion limit)
//     point at that byte;
//   - "missing field" (record.h) points at the record's closing brace, and
//     "duplicate field" at the closing quote of the repeated key;
//   - an invalid-type or invalid-value error on a scalar points at the
//     scalar's last byte, on an array or object at its opening bracket.
// The most recent error is also kept split apart in `last_error()`.
//
// Typical use:
//   Reader r(text);
//   VORN_RETURN_IF_ERROR(r.begin_object());
//   while (true) {
//     VORN_ASSIGN_OR_RETURN(auto key, r.next_key());
//     if (!key) break;                        // '}' consumed
//     if (*key == "n") { VORN_ASSIGN_OR_RETURN(n, r.read_int<std::uint32_t>()); }
//     else VORN_RETURN_IF_ERROR(r.skip_value());
//   }
//   VORN_RETURN_IF_ERROR(r.finish());
//
// A reader is single-threaded and borrows the text: the text must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "json/error.h"

namespace vorn::json {

enum class ValueKind { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON number as read: a non-negative integer is unsigned, a negative
// integer signed; anything with a fraction or exponent, an integer beyond
// 64 bits, and "-0" are doubles.
struct Number {
  enum class Kind { kU64, kI64, kF64 };
  Kind kind = Kind::kU64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  // What an invalid-type error calls it: "integer `5`", "floating point `1.5`".
  std::string found() const;
};

// One well-formed value of a document, captured by `Reader::capture_value` to be
// read later (for example once a sibling member has told how). Borrows the
// document text.
struct RawValue {
  std::string_view document;  // the whole document, so positions stay true
  std::size_t begin = 0;      // first byte of the value
  std::size_t end = 0;        // one past its last byte

  std::string_view text() const { return document.substr(begin, end - begin); }
};

// The width name an integer type goes by in errors: "u8", "i32", "u64", ...
template <typename T>
constexpr std::string_view int_type_name() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  explicit Reader(std::string_view text, base::ErrorKind kind = base::ErrorKind::kInvalidInput);
  // Reads a captured value again; positions are those of the original document.
  // Depth counts from the captured value (its nesting was checked when captured).
  explicit Reader(const RawValue& raw, base::ErrorKind kind = base::ErrorKind::kInvalidInput);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- Looking ahead. ---

  // The kind of the next value, without consuming it. Fails on end of input
  // ("EOF while parsing a value") or on a byte that starts no value ("expected value").
  base::Result<ValueKind> peek_kind();

  // --- Scalars. Each consumes one value; `expected` names what the caller
  // wanted, for the invalid-type error when something else is there. ---

  // Consumes a null.
  base::Status read_null(std::string_view expected = "unit");
  base::Result<bool> read_bool(std::string_view expected = "a boolean");
  // The returned view points into the document or into the reader's scratch
  // buffer; it stays valid until the next call on this reader.
  base::Result<std::string_view> read_str(std::string_view expected = "a string");
  base::Result<std::string> read_string(std::string_view expected = "a string");
  // Any JSON number.
  base::Result<Number> read_number(std::string_view expected = "a number");
  // A JSON number as a double (integers convert).
  base::Result<double> read_f64(std::string_view expected = "f64");
  // A JSON integer within T's range. A float fails as an invalid type, an
  // integer outside the range with "invalid value: integer `300`, expected u8".
  template <typename T>
  base::Result<T> read_int(std::string_view expected = int_type_name<T>());

  // --- Arrays. ---

  // Consumes '['. Anything else fails as an invalid type naming `expected`.
  base::Status begin_array(std::string_view expected = "a sequence");
  // True when another element follows (the caller then reads exactly one
  // value); false when the array ended, the ']' consumed.
  base::Result<bool> next_element();
  // Closes an array whose remaining elements the caller does not take: ']' is
  // consumed; another element fails with "trailing characters" at it.
  base::Status end_array();

  // --- Objects. ---

  // Consumes '{'. Anything else fails as an invalid type naming `expected`.
  base::Status begin_object(std::string_view expected = "a map");
  // The next key (unescaped), or nullopt when the object ended, the '}'
  // consumed. After a key the caller reads (or skips) exactly one value. The
  // view stays valid until the next call on this reader.
  base::Result<std::optional<std::string_view>> next_key();
  // Consumes '}' when it is next and gives true; gives false, consuming
  // nothing, when something else is next.
  base::Result<bool> try_end_object();

  // --- Whole values. ---

  // Consumes one value, checking that it is well-formed (depth limit included).
  base::Status skip_value();
  // Consumes one value like `skip_value` and returns where it lies.
  base::Result<RawValue> capture_value();
  // Ends the document: only whitespace may follow ("trailing characters").
  base::Status finish();

  // --- Errors, for callers that check what they read. ---

  // An error at the last byte consumed (after a value: at its last byte).
  base::Error error_at_last(std::string message) const;
  // An error at the next byte (the end of input when there is none).
  base::Error error_at_next(std::string message) const;
  // The invalid-type error for whatever value comes next: a scalar is consumed
  // to describe it ("integer `5`", "string \"x\"", ...), an array or object is
  // not. If that value is malformed, its own error comes back instead.
  base::Error invalid_type(std::string_view expected);

  // The most recent error this reader produced, split apart.
  const std::optional<JsonError>& last_error() const { return last_error_; }
  // How many arrays and objects are open.
  std::size_t depth() const { return frames_.size(); }

 private:
  struct Frame {
    bool object;
    bool first;
  };

  int peek() const { return pos_ < end_ ? static_cast<unsigned char>(doc_[pos_]) : -1; }
  void skip_whitespace();
  // Consumes a pending ':' and whitespace; gives the first byte of the value.
  base::Result<int> value_start();
  base::Status open(bool object);
  base::Status parse_literal(std::string_view literal);
  base::Result<std::string_view> parse_string();
  base::Status parse_escape();
  base::Result<std::uint32_t> parse_hex4();
  // With `scan_only` the grammar is checked but no value is computed, so a
  // skipped 1e400 is fine.
  base::Result<Number> parse_number(bool scan_only);
  base::Result<std::uint64_t> checked_unsigned(std::uint64_t max, std::string_view expected);
  base::Result<std::int64_t> checked_signed(std::int64_t min, std::int64_t max,
                                            std::string_view expected);
  base::Error error_at_index(std::size_t consumed, std::string message) const;

  std::string_view doc_;
  std::size_t pos_;
  std::size_t end_;
  base::ErrorKind kind_;
  std::vector<Frame> frames_;
  bool colon_pending_ = false;
  std::string scratch_;
  mutable std::optional<JsonError> last_error_;
};

template <typename T>
base::Result<T> Reader::read_int(std::string_view expected) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_unsigned_v<T>) {
    VORN_ASSIGN_OR_RETURN(std::uint64_t v,
                          checked_unsigned(std::numeric_limits<T>::max(), expected));
    return static_cast<T>(v);
  } else {
    VORN_ASSIGN_OR_RETURN(std::int64_t v, checked_signed(std::numeric_limits<T>::min(),
                                                         std::numeric_limits<T>::max(), expected));
    return static_cast<T>(v);
  }
}

}  // namespace vorn::json
