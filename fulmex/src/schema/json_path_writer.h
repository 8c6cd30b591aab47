// `JsonPathWriter`: builds the path of a value inside a JSON object, the
// object keys from the outermost inwards joined by the byte 0x01. The same
// text names JSON terms (after the field) and JSON fast-field columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fulmex::schema {

class JsonPathWriter {
 public:
  JsonPathWriter() = default;

  // With `expand_dots` set, a '.' inside a segment pushed from then on also
  // separates segments (it becomes 0x01).
  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  bool expand_dots() const { return expand_dots_; }

  // Appends a segment, preceded by 0x01 unless it is the first one.
  void push(std::string_view segment);
  // Removes the whole last push, separator included; nothing when empty.
  void pop();
  // Empty path, no segments, `expand_dots` cleared.
  void clear();

  // The path text; valid until the next change.
  std::string_view as_str() const { return path_; }
  std::size_t num_segments() const { return stack_.size(); }

 private:
  std::string path_;
  // The length of `path_` before each push, to undo it in one step.
  std::vector<std::size_t> stack_;
  bool expand_dots_ = false;
};

}  // namespace fulmex::schema
