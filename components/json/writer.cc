/*
 * Builds JSON text by appending to one string, while a stack of frames records the kind and item
 * count of each open container. A value first passes through `before_value`, which either uses up
 * the flag set by `key` or writes the comma and indentation itself. Beginning a container pushes a
 * frame and closing it pops one. Trees are written through the same calls, so they get the same
 * layout as hand-written sequences.
 */
#include "json/writer.h"

#include <cassert>
#include <charconv>

#include "json/number_format.h"

namespace vorn::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default:
        // This continues the `for` loop: a plain byte stays in the pending run and is copied later
        // with its neighbours.
        if (c >= 0x20) continue;
    }
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // If the text ended in an escape, `run` equals its size and this appends nothing.
  out.append(text.substr(run));
  out.push_back('"');
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_item() {
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (f.count > 0) out_.push_back(',');
  ++f.count;
  // The container's own frame is already on the stack, so items sit one level deeper than its
  // brackets: two spaces inside a top-level object.
  if (style_ == Style::kPretty) newline_indent(frames_.size());
}

void Writer::before_value() {
  // `key` has already written the separator and counted this member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  assert((frames_.empty() && out_.empty()) || (!frames_.empty() && !frames_.back().object));
  before_item();
}

Writer& Writer::key(std::string_view name) {
  assert(!frames_.empty() && frames_.back().object && !after_key_);
  before_item();
  append_quoted(out_, name);
  out_ += style_ == Style::kPretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  // Must come before the push, so that the comma and the count go to the parent.
  before_value();
  out_.push_back('{');
  frames_.push_back(Frame{true, 0});
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  frames_.push_back(Frame{false, 0});
  return *this;
}

Writer& Writer::close(bool object, char bracket) {
  assert(!frames_.empty() && frames_.back().object == object && !after_key_);
  (void)object;
  std::size_t count = frames_.back().count;
  frames_.pop_back();
  // After the pop the depth is the parent's, which lines the bracket up with the line that opened
  // the container.
  if (style_ == Style::kPretty && count > 0) newline_indent(frames_.size());
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::end_object() { return close(true, '}'); }
Writer& Writer::end_array() { return close(false, ']'); }

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  // The longest values, 2^64-1 and -2^63, take 20 characters, so the conversion cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::f64(double d) {
  before_value();
  out_ += format_json_f64(d);
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return null();
    case Value::Type::kBool: return boolean(*v.as_bool());
    case Value::Type::kU64: return u64(*v.as_u64());
    case Value::Type::kI64: return i64(*v.as_i64());
    case Value::Type::kF64: return f64(*v.as_f64());
    case Value::Type::kString: return string(*v.as_string());
    case Value::Type::kArray:
      begin_array();
      // Recurses once per nesting level, so stack use grows with the depth of the tree.
      for (const Value& e : *v.as_array()) value(e);
      return end_array();
    case Value::Type::kObject:
      begin_object();
      for (const auto& [name, member] : *v.as_object()) {
        key(name);
        value(member);
      }
      return end_object();
  }
  return *this;
}

std::string to_json(const Value& v, Style style) {
  Writer w(style);
  w.value(v);
  return std::move(w).take();
}

}  // namespace vorn::json
