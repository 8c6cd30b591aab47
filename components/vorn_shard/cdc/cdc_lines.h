// How a CDC object's text is cut into numbered lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::shard::cdc {

// Walks `text` line by line: a line ends at "\n", and one "\r" right before
// it goes too; a "\r" anywhere else stays in the line; text after the last
// "\n" is a last line when not empty. Every line is numbered from 0, blank
// ones included. Borrows `text`.
class LineCursor {
 public:
  struct Line {
    std::uint64_t number;
    std::string_view text;
  };

  explicit LineCursor(std::string_view text) : text_(text) {}

  // The next line, or nullopt at the end.
  std::optional<Line> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t number_ = 0;
};

// True when `line` holds nothing but Unicode white space (or nothing).
bool is_blank_line(std::string_view line);

}  // namespace vorn::shard::cdc
