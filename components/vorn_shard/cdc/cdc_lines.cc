#include "vorn_shard/cdc/cdc_lines.h"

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
  return system::text::trim_white_space(line).empty();
}

}  // namespace vorn::shard::cdc
