// Structure of the reader: whitespace, positions, arrays, objects, skipping.
// Scalars (literals, strings, numbers) are in reader_scalars.cc.
#include "json/reader.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace vorn::json {

using base::Error;
using base::Result;
using base::Status;

Reader::Reader(std::string_view text, base::ErrorKind kind)
    : doc_(text), pos_(0), end_(text.size()), kind_(kind) {}

// Keeps the whole document and narrows only the range, so an error inside a captured value is
// still positioned within the full document.
Reader::Reader(const RawValue& raw, base::ErrorKind kind)
    : doc_(raw.document), pos_(raw.begin), end_(raw.end), kind_(kind) {}

void Reader::skip_whitespace() {
  while (pos_ < end_) {
    char c = doc_[pos_];
    // These four are the whitespace characters of JSON; isspace would also let vertical tab and
    // form feed through.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

Error Reader::error_at_index(std::size_t consumed, std::string message) const {
  // Positions are computed only when an error is made, so reading pays nothing
  // for them. `consumed` counts bytes from the start of the whole document.
  std::string_view before = doc_.substr(0, consumed);
  std::size_t last_nl = before.rfind('\n');
  std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  JsonError info;
  info.line = 1 + static_cast<std::size_t>(
                      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  info.column = consumed - line_start;
  info.message = std::move(message);
  Error err(kind_, info.text());
  // Moved only after info.text() has built the error, since the move empties the message.
  last_error_ = std::move(info);
  return err;
}

// Blames the last byte consumed, for complaints about something already read.
Error Reader::error_at_last(std::string message) const {
  return error_at_index(pos_, std::move(message));
}

// Blames the byte about to be read, whose 1-based position is pos_ + 1. At the end of input the
// minimum keeps the position from passing end_.
Error Reader::error_at_next(std::string message) const {
  return error_at_index(std::min(end_, pos_ + 1), std::move(message));
}

// Takes the colon that next_key left pending, then stops on the value's first byte without
// consuming it. Calling it again before the value is read moves nothing, which is why peek_kind
// can be followed by a read.
Result<int> Reader::value_start() {
  if (colon_pending_) {
    skip_whitespace();
    int c = peek();
    if (c == -1) return error_at_next("EOF while parsing an object");
    if (c != ':') return error_at_next("expected `:`");
    ++pos_;
    colon_pending_ = false;
  }
  skip_whitespace();
  int c = peek();
  if (c == -1) return error_at_next("EOF while parsing a value");
  return c;
}

Result<ValueKind> Reader::peek_kind() {
  VORN_ASSIGN_OR_RETURN(int c, value_start());
  switch (c) {
    case 'n': return ValueKind::kNull;
    case 't':
    case 'f': return ValueKind::kBool;
    case '"': return ValueKind::kString;
    case '[': return ValueKind::kArray;
    case '{': return ValueKind::kObject;
    default:
      // Only the first byte is examined, so the number may still prove malformed when it is
      // parsed.
      if (c == '-' || (c >= '0' && c <= '9')) return ValueKind::kNumber;
      return error_at_next("expected value");
  }
}

// Scalars are consumed in full, so the message can show their value and a malformed one reports
// its own syntax error instead. Arrays and objects are not entered; their opening bracket is
// blamed.
Error Reader::invalid_type(std::string_view expected) {
  auto start = value_start();
  if (!start.ok()) return std::move(start).error();
  int c = *start;
  std::string found;
  switch (c) {
    case 'n': {
      if (auto s = parse_literal("null"); !s.ok()) return std::move(s).error();
      found = "null";
      break;
    }
    case 't':
    case 'f': {
      if (auto s = parse_literal(c == 't' ? "true" : "false"); !s.ok()) return std::move(s).error();
      found = found_bool(c == 't');
      break;
    }
    case '"': {
      auto s = parse_string();
      if (!s.ok()) return std::move(s).error();
      found = found_string(*s);
      break;
    }
    case '[': return error_at_next(invalid_type_message("sequence", expected));
    case '{': return error_at_next(invalid_type_message("map", expected));
    default: {
      if (c != '-' && !(c >= '0' && c <= '9')) return error_at_next("expected value");
      auto n = parse_number(false);
      if (!n.ok()) return std::move(n).error();
      found = n->found();
    }
  }
  return error_at_last(invalid_type_message(found, expected));
}

// The caller has already seen the bracket at pos_. Checking the depth before the push allows at
// most kMaxDepth open frames, which also bounds the recursion of skip_value.
Status Reader::open(bool object) {
  if (frames_.size() >= kMaxDepth) return error_at_next("recursion limit exceeded");
  ++pos_;
  frames_.push_back(Frame{object, true});
  return {};
}

Status Reader::begin_array(std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(int c, value_start());
  if (c != '[') return invalid_type(expected);
  return open(false);
}

// Consumes separators and the closing bracket, never an element; the caller must read or skip the
// element after each true. For [1,2] it returns true, true, false, and the false has already
// popped the frame, so end_array must not follow.
Result<bool> Reader::next_element() {
  assert(!frames_.empty() && !frames_.back().object);
  Frame& frame = frames_.back();
  skip_whitespace();
  int c = peek();
  if (c == -1) return error_at_next("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    frames_.pop_back();
    return false;
  }
  // No comma precedes the first element, so the byte is left for the element's own read: in `[,1]`
  // that read meets the comma.
  if (frame.first) {
    frame.first = false;
    return true;
  }
  if (c != ',') return error_at_next("expected `,` or `]`");
  ++pos_;
  skip_whitespace();
  c = peek();
  if (c == ']') return error_at_next("trailing comma");
  if (c == -1) return error_at_next("EOF while parsing a value");
  return true;
}

Status Reader::end_array() {
  assert(!frames_.empty() && !frames_.back().object);
  skip_whitespace();
  int c = peek();
  if (c == -1) return error_at_next("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    frames_.pop_back();
    return {};
  }
  // A comma is an error either way; it is consumed to tell `[1,]`, a trailing comma, from `[1,2]`,
  // which is reported at the 2.
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (peek() == ']') return error_at_next("trailing comma");
  }
  return error_at_next("trailing characters");
}

Status Reader::begin_object(std::string_view expected) {
  VORN_ASSIGN_OR_RETURN(int c, value_start());
  if (c != '{') return invalid_type(expected);
  return open(true);
}

// An empty optional means the object has ended and its frame is popped. After a key, its value
// must be read or skipped before the next call, as the assertion on colon_pending_ demands.
Result<std::optional<std::string_view>> Reader::next_key() {
  assert(!frames_.empty() && frames_.back().object && !colon_pending_);
  Frame& frame = frames_.back();
  skip_whitespace();
  int c = peek();
  if (c == -1) return error_at_next("EOF while parsing an object");
  if (c == '}') {
    ++pos_;
    frames_.pop_back();
    return std::optional<std::string_view>();
  }
  if (!frame.first) {
    if (c != ',') return error_at_next("expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    c = peek();
    if (c == '}') return error_at_next("trailing comma");
    if (c == -1) return error_at_next("EOF while parsing a value");
  }
  frame.first = false;
  if (c != '"') return error_at_next("key must be a string");
  VORN_ASSIGN_OR_RETURN(std::string_view key, parse_string());
  // The colon is not checked here; a missing one is reported by value_start when the value is
  // read.
  colon_pending_ = true;
  return std::optional<std::string_view>(key);
}

// When it returns false, only whitespace has been consumed and the frame stays open, so the caller
// chooses the error or can go on with next_key.
Result<bool> Reader::try_end_object() {
  assert(!frames_.empty() && frames_.back().object && !colon_pending_);
  skip_whitespace();
  int c = peek();
  if (c == -1) return error_at_next("EOF while parsing an object");
  if (c != '}') return false;
  ++pos_;
  frames_.pop_back();
  return true;
}

// Walks the value through the same open, next_element and next_key steps as a normal read, so
// structural errors inside skipped data are still reported.
Status Reader::skip_value() {
  VORN_ASSIGN_OR_RETURN(int c, value_start());
  switch (c) {
    case 'n': return parse_literal("null");
    case 't': return parse_literal("true");
    case 'f': return parse_literal("false");
    case '"': {
      VORN_RETURN_IF_ERROR(parse_string());
      return {};
    }
    case '[': {
      VORN_RETURN_IF_ERROR(open(false));
      while (true) {
        VORN_ASSIGN_OR_RETURN(bool more, next_element());
        if (!more) return {};
        VORN_RETURN_IF_ERROR(skip_value());
      }
    }
    case '{': {
      VORN_RETURN_IF_ERROR(open(true));
      while (true) {
        VORN_ASSIGN_OR_RETURN(auto key, next_key());
        if (!key) return {};
        VORN_RETURN_IF_ERROR(skip_value());
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        VORN_RETURN_IF_ERROR(parse_number(true));
        return {};
      }
      return error_at_next("expected value");
  }
}

Result<RawValue> Reader::capture_value() {
  // Run first so that begin lies past the colon and whitespace. After the key of {"a": [1]}, begin
  // is 6 and the end is 9, one past the bracket.
  VORN_RETURN_IF_ERROR(value_start());
  std::size_t begin = pos_;
  VORN_RETURN_IF_ERROR(skip_value());
  return RawValue{doc_, begin, pos_};
}

// Call once every container is closed. The check stops at end_, so for a captured value the
// document text after it does not count as trailing.
Status Reader::finish() {
  assert(frames_.empty() && !colon_pending_);
  skip_whitespace();
  if (pos_ < end_) return error_at_next("trailing characters");
  return {};
}

}  // namespace vorn::json
