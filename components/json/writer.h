// JSON writer: members and elements come out exactly in the order the caller
// gives them, in one of two layouts.
//
//   compact: {"a":1,"b":[1,2]}
//   pretty:  {
//              "a": 1,
//              "b": [
//                1,
//                2
//              ]
//            }
// Pretty output indents two spaces per level, writes an empty array as [] and
// an empty object as {}, and ends without a line feed (callers add one).
//
// Strings: `"` `\` LF CR TAB BS FF are escaped as \" \\ \n \r \t \b \f, other
// control characters as \u00xx (lowercase hex); "/" and non-ASCII text are
// written as they are. Integers are exact; doubles use `format_json_f64`
// (NaN and infinities become null).
//
//   Writer w(Style::kPretty);
//   w.begin_object().key("a").u64(1).key("b").begin_array().u64(1).u64(2).end_array().end_object();
//   std::string text = std::move(w).take();
//
// Preconditions (checked by assertions): calls nest properly, `key` comes
// only directly inside an object and is followed by exactly one value, and the
// document holds one top-level value when taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace vorn::json {

enum class Style { kCompact, kPretty };

class Writer {
 public:
  explicit Writer(Style style = Style::kCompact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The key of the next member; `name` must be valid UTF-8.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool b);
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  Writer& f64(double d);
  // `text` must be valid UTF-8.
  Writer& string(std::string_view text);
  // A whole tree, members in their stored order.
  Writer& value(const Value& v);

  // The text so far; the reference stays valid until the next call.
  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    std::size_t count;
  };
  // Separator and indentation before an element or a key.
  void before_item();
  void before_value();
  void newline_indent(std::size_t depth);
  Writer& close(bool object, char bracket);

  Style style_;
  std::string out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

// Appends `text` as a quoted JSON string with the escapes above.
void append_quoted(std::string& out, std::string_view text);

// A whole tree as one document.
std::string to_json(const Value& v, Style style = Style::kCompact);

}  // namespace vorn::json
