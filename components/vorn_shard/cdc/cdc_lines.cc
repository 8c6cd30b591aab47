#include "vorn_shard/cdc/cdc_lines.h"

#include "text/utf8.h"
#include "text/white_space.h"

namespace vorn::shard::cdc {

std::optional<LineCursor::Line> LineCursor::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t nl = text_.find('\n', pos_);
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    line = text_.substr(pos_, nl - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = nl + 1;
  }
  return Line{number_++, line};
}

bool is_blank_line(std::string_view line) {
  // Stops at the first character that is not white space: for a record line
  // that is its first byte, so the common case costs one comparison.
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto c = system::text::decode_utf8(line, pos);
    if (!c.valid || !system::text::is_white_space(c.code_point)) return false;
    pos += c.length;
  }
  return true;
}

}  // namespace vorn::shard::cdc
