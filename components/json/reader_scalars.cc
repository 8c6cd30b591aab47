// Scalars of the reader: literals, strings with escapes and UTF-8 checks, numbers.
#include <charconv>
#include <cmath>
#include <limits>

#include "json/reader.h"
#include "text/utf8.h"

namespace vorn::json {

using base::Error;
using base::Result;
using base::Status;

namespace {

// Takes an int so that the -1 `peek()` gives at the end of input can be passed straight in and
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which `parse_hex4` turns
// into an error.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Whether a number text that std::from_chars found out of range is too large
// (true) or too small (false): the sign of its decimal exponent decides, since
// a double spans 10^-324 to 10^308.
bool magnitude_overflows(std::string_view text) {
  // The text has already passed the grammar in `parse_number`, so it is not empty. Example:
  // `-123.5e999` has three integer digits, giving 2, and adding 999 gives 1001, too large;
  // `1e-400` gives 0 - 400, too small.
  std::size_t i = text.front() == '-' ? 1 : 0;
  long long exponent = 0;  // decimal exponent of the first significant digit
  bool seen_significant = false;
  long long int_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    // The lone zero of a text such as `0.5` must not count as a digit, or its exponent would come
    // out as 0 instead of -1.
    if (text[i] != '0' || seen_significant) {
      seen_significant = true;
      ++int_digits;
    }
  }
  if (seen_significant) {
    exponent = int_digits - 1;
  } else {
    // In `0.001` two zeros follow the point, so the first significant digit stands at 10^-3.
    long long zeros = 0;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && text[i] == '0'; ++i) ++zeros;
    }
    exponent = -zeros - 1;
  }
  std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    // Indexing past the mark stays in bounds because the grammar demands a digit after it, with or
    // without a sign.
    bool negative = text[e + 1] == '-';
    long long value = 0;
    for (std::size_t j = e + 1; j < text.size(); ++j) {
      if (!is_digit(text[j])) continue;
      // Clamped: anything this far out is decided already.
      if (value < 1'000'000'000) value = value * 10 + (text[j] - '0');
    }
    exponent += negative ? -value : value;
  }
  return exponent >= 0;
}

}  // namespace

std::string Number::found() const {
  switch (kind) {
    case Kind::kU64: return found_integer(u);
    case Kind::kI64: return found_integer(i);
    case Kind::kF64: return found_float(f);
  }
  return {};
}

// Callers have merely peeked at the first letter, so matching starts with it. A byte is consumed
// before it is compared, which puts the error on the mismatch itself: `trux` fails at column 4.
// What follows a complete literal is left to the next step of the reader.
Status Reader::parse_literal(std::string_view literal) {
  for (char expected : literal) {
    if (pos_ >= end_) return error_at_last("EOF while parsing a value");
    char c = doc_[pos_++];
    if (c != expected) return error_at_last("expected ident");
  }
  return {};
}

Result<std::uint32_t> Reader::parse_hex4() {
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= end_) return error_at_last("EOF while parsing a string");
    int h = hex_value(static_cast<unsigned char>(doc_[pos_++]));
    if (h < 0) return error_at_last("invalid escape");
    value = value * 16 + static_cast<std::uint32_t>(h);
  }
  return value;
}

// Runs just after the backslash and appends the decoded character to `scratch_`, where
// `parse_string` has already put the text before it.
Status Reader::parse_escape() {
  if (pos_ >= end_) return error_at_last("EOF while parsing a string");
  char c = doc_[pos_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return error_at_last("invalid escape");
  }
  VORN_ASSIGN_OR_RETURN(std::uint32_t cp, parse_hex4());
  // The second half of a surrogate pair cannot come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at_last("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= end_) return error_at_last("EOF while parsing a string");
    if (doc_[pos_] != '\\') return error_at_last("unexpected end of hex escape");
    ++pos_;
    if (pos_ >= end_) return error_at_last("EOF while parsing a string");
    if (doc_[pos_] != 'u') return error_at_last("unexpected end of hex escape");
    ++pos_;
    VORN_ASSIGN_OR_RETURN(std::uint32_t low, parse_hex4());
    if (low < 0xDC00 || low > 0xDFFF) return error_at_last("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  system::text::append_utf8(scratch_, static_cast<char32_t>(cp));
  return {};
}

// Expects `pos_` at the opening quote. Bytes are checked in place, and `run_start` marks the first
// one not yet copied to `scratch_`. For `a\nb` the run `a` is copied, the line feed is appended,
// and the closing quote adds the run `b`.
Result<std::string_view> Reader::parse_string() {
  ++pos_;  // the opening quote
  std::size_t run_start = pos_;
  bool escaped = false;
  // Clearing here ends the life of a view returned for an earlier escaped string.
  scratch_.clear();
  while (true) {
    if (pos_ >= end_) return error_at_last("EOF while parsing a string");
    auto c = static_cast<unsigned char>(doc_[pos_]);
    if (c == '"') {
      std::string_view run = doc_.substr(run_start, pos_ - run_start);
      ++pos_;
      if (!escaped) return run;  // no escape: the text is the document's own bytes
      scratch_.append(run);
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      // The pending run must go in before the escape is decoded, since `parse_escape` appends to
      // the same buffer.
      scratch_.append(doc_.substr(run_start, pos_ - run_start));
      escaped = true;
      ++pos_;
      VORN_RETURN_IF_ERROR(parse_escape());
      run_start = pos_;
      continue;
    }
    if (c < 0x20) {
      // Consuming the byte first makes the error point at it. For a raw line feed that means
      // column 0 of the next line.
      ++pos_;
      return error_at_last("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // The view is cut at `end_` so that decoding cannot draw on bytes past this reader's range,
    // while `pos_` remains an index into the whole document.
    const auto ch = vorn::system::text::decode_utf8(doc_.substr(0, end_), pos_);
    if (!ch.valid) {
      // Steps over one byte, whatever the length of the bad sequence, so the error points at its
      // first byte.
      ++pos_;
      return error_at_last("invalid unicode code point");
    }
    pos_ += ch.length;
  }
}

// Checks the grammar first and converts afterwards, so a malformed number is reported before its
// size matters. Expects `pos_` at a minus sign or a digit.
Result<Number> Reader::parse_number(bool scan_only) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_required = [&]() -> Error {
    return peek() == -1 ? error_at_next("EOF while parsing a value") : error_at_next("invalid number");
  };
  if (peek() == '0') {
    ++pos_;
    // A zero may not be followed by another digit: `01` fails at column 2.
    if (is_digit(peek())) return error_at_next("invalid number");
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++pos_;
  } else {
    return digit_required();
  }
  bool is_float = false;
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) return digit_required();
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!is_digit(peek())) return digit_required();
    while (is_digit(peek())) ++pos_;
    is_float = true;
  }
  Number out;
  if (scan_only) return out;

  std::string_view text = doc_.substr(start, pos_ - start);
  if (!is_float) {
    // The minus sign is cut off because `std::from_chars` does not accept one for an unsigned
    // type. A magnitude beyond 64 bits fails here and is read again below as a double.
    std::string_view digits = text.substr(negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc()) {
      if (!negative) {
        out.kind = Number::Kind::kU64;
        out.u = magnitude;
        return out;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        out.kind = Number::Kind::kI64;
        // 2^63 has no positive counterpart in a signed 64-bit integer, so the minimum is given
        // directly instead of by negation.
        out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
        return out;
      }
      // -0 and integers below i64::MIN fall through to a double.
    }
  }
  double value = 0.0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // `std::from_chars` reports too large and too small with the same code and leaves `value`
  // unchanged, so the text has to tell them apart.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_overflows(text)) return error_at_last("number out of range");
    // Underflow is no error and keeps its sign: `-1e-400` becomes -0.0.
    value = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc() || !std::isfinite(value)) {
    return error_at_last("number out of range");
  }
  out.kind = Number::Kind::kF64;
  out.f = value;
  return out;
}

Status Reader::read_null(std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(int c, value_start());
  // The value has been peeked at but not consumed, so `invalid_type` can still read and describe
  // it.
  if (c != 'n') return invalid_type(expected);
  return parse_literal("null");
}

Result<bool> Reader::read_bool(std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(int c, value_start());
  if (c == 't') {
    VORN_RETURN_IF_ERROR(parse_literal("true"));
    return true;
  }
  if (c == 'f') {
    VORN_RETURN_IF_ERROR(parse_literal("false"));
    return false;
  }
  return invalid_type(expected);
}

Result<std::string_view> Reader::read_str(std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(int c, value_start());
  if (c != '"') return invalid_type(expected);
  return parse_string();
}

// Copies the text, so the result outlives the next call, unlike the view from `read_str`.
Result<std::string> Reader::read_string(std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(std::string_view s, read_str(expected));
  return std::string(s);
}

Result<Number> Reader::read_number(std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(int c, value_start());
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  return parse_number(false);
}

// Integers beyond 2^53 may be rounded by the conversion.
Result<double> Reader::read_f64(std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(Number n, read_number(expected));
  switch (n.kind) {
    case Number::Kind::kU64: return static_cast<double>(n.u);
    case Number::Kind::kI64: return static_cast<double>(n.i);
    case Number::Kind::kF64: return n.f;
  }
  return n.f;
}

// The number is consumed before its range is checked, so errors point at its last byte: `300` with
// a maximum of 255 fails at column 3.
Result<std::uint64_t> Reader::checked_unsigned(std::uint64_t max, std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(Number n, read_number(expected));
  switch (n.kind) {
    case Number::Kind::kF64: return error_at_last(invalid_type_message(n.found(), expected));
    // This kind is always negative, so it never fits and needs no comparison.
    case Number::Kind::kI64: return error_at_last(invalid_value_message(n.found(), expected));
    case Number::Kind::kU64:
      if (n.u > max) return error_at_last(invalid_value_message(n.found(), expected));
      return n.u;
  }
  return n.u;
}

Result<std::int64_t> Reader::checked_signed(std::int64_t min, std::int64_t max,
                                            std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(Number n, read_number(expected));
  switch (n.kind) {
    case Number::Kind::kF64: return error_at_last(invalid_type_message(n.found(), expected));
    case Number::Kind::kI64:
      if (n.i < min || n.i > max) return error_at_last(invalid_value_message(n.found(), expected));
      return n.i;
    case Number::Kind::kU64:
      // Compared as unsigned, because 2^63 or more would turn negative if cast to signed first.
      // `read_int` passes a `min` of zero or below, so the lower bound needs no check here.
      if (n.u > static_cast<std::uint64_t>(max)) {
        return error_at_last(invalid_value_message(n.found(), expected));
      }
      return static_cast<std::int64_t>(n.u);
  }
  return n.i;
}

}  // namespace vorn::json
