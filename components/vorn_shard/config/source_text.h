// A configuration text split into lines, to turn the TOML reader's positions
// (1-based line, column counted in characters) into byte offsets and back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace vorn::shard::config {

class SourceText {
 public:
  // Precondition: `text` is valid UTF-8 and outlives this object and every
  // view it returns.
  explicit SourceText(std::string_view text);

  std::string_view text() const { return text_; }

  // Lines are separated by "\n"; a "\r" before it is not part of the line.
  // The file "a\n" has two lines, the second empty. Never zero.
  std::size_t line_count() const { return line_starts_.size(); }

  // The text of a 1-based line, without its terminator; empty for a line
  // number outside the text. A view into the text.
  std::string_view line(std::size_t line) const;

  // Byte offset in the whole text where a 1-based line starts; text().size()
  // for a line number past the end.
  std::size_t line_start(std::size_t line) const;

  // Byte offset of a 1-based (line, column) position with the column counted
  // in characters. A column past the end of the line gives the line's end.
  std::size_t offset(std::size_t line, std::size_t column) const;

  // The 1-based line and character column of a byte offset (clamped to the
  // text); the inverse of `offset` for offsets on character boundaries.
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position(std::size_t offset) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> line_starts_;
};

}  // namespace vorn::shard::config
